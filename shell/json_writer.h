#pragma once
// JSON strings for the files the launcher writes, as the JSON library writes them: quotation mark,
// backslash, \b \t \n \f \r, other control characters as \u00xx, everything else as UTF-8
// (invalid UTF-8 as U+FFFD).
#include <string>
#include <string_view>

namespace velkor::json {

void append_quoted(std::string& out, std::string_view text);
std::string quoted(std::string_view text);

}  // namespace velkor::json
