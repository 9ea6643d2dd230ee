#pragma once
// URLs as the HTTP client takes and shows them.
#include <optional>
#include <string>

namespace velkor::http {

struct ParsedUrl {
    std::string scheme;  // lower case
    std::string text;    // WHATWG serialisation
};

// Scheme and host lower case, a default port left out, "/" for an empty path; none when the text
// is not a URL.
std::optional<ParsedUrl> parse_url(const std::string& raw);

}  // namespace velkor::http
