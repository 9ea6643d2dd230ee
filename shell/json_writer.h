#pragma once
// JSON text for the files the launcher writes: strings escaped the standard way (quotation mark,
// backslash, \b \t \n \f \r, other control characters as \u00XX), everything else as UTF-8.
#include <string>
#include <string_view>

namespace velkor::json {

void append_quoted(std::string& out, std::string_view text);
std::string quoted(std::string_view text);

}  // namespace velkor::json
