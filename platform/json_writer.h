#pragma once
// JSON text as the launcher writes it, in files and to the page: quotation mark, backslash,
// \b \t \n \f \r, other control characters as \u00xx, everything else as UTF-8 (invalid UTF-8 as
// U+FFFD, never a failure).
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace velkor::json {

void append_quoted(std::string& out, std::string_view text);
std::string quoted(std::string_view text);

// Without any whitespace.
template <class Json>
std::string compact(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Indented by two spaces, for the files a player may read.
template <class Json>
std::string indented(const Json& value) {
    return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

}  // namespace velkor::json
