#pragma once
// Unicode helpers for UTF-8 text: White_Space trimming, lower-casing, UTF-16 conversion.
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
// The display form of a path text: valid UTF-8, anything else replaced by U+FFFD.
std::string display_text(std::string_view utf8);
// UTF-16 code units of the text, invalid UTF-8 replaced by U+FFFD.
std::u16string to_utf16(std::string_view utf8);

}  // namespace velkor::unicode
