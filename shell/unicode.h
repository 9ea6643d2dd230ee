#pragma once
// Unicode properties of UTF-8 text: White_Space trimming, lower-casing.
#include <string>
#include <string_view>

namespace velkor::unicode {

// The Unicode White_Space property.
bool is_white_space(char32_t c);
// Removes leading and trailing White_Space characters.
std::string trim_white_space(std::string_view utf8);
// Unicode lower-casing of every code point (context-free mapping, multi-code-point results
// included). Invalid UTF-8 becomes U+FFFD.
std::string to_lower(std::string_view utf8);

}  // namespace velkor::unicode
