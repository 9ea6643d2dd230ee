#pragma once
// URLs as the HTTP client takes, sends and shows them: parsed and serialised the way browsers do
// (the WHATWG URL rules), so the text in an error is the text that went out.
#include <optional>
#include <string>

namespace velkor::http {

struct ParsedUrl {
    std::string scheme;  // lower case
    std::string text;    // the serialisation
};

// Tabs and newlines dropped, surrounding controls and spaces trimmed; scheme and host lower case,
// an international host in its "xn--" form, a default port left out, "/" for an empty path, and
// path, query and fragment percent-encoded where a browser would. None when the text is not a URL.
std::optional<ParsedUrl> parse_url(const std::string& raw);

// A reference (a redirect's Location) taken from `base`, a URL as parse_url writes it, the way a
// browser resolves a link; none when it does not lead to a URL. Only bases of the schemes with
// hosts take relative references.
std::optional<ParsedUrl> resolve_url(const std::string& base, const std::string& reference);

}  // namespace velkor::http
