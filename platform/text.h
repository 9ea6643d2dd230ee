#pragma once
// Text encodings and number texts: the UTF-8 and UTF-16 codecs, the debug form of a string and the
// layouts of floating-point and integer values in the texts the launcher writes.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::text {

inline constexpr char32_t kReplacement = 0xFFFD;

// Decodes the code point at pos and moves pos past it. Invalid input gives U+FFFD and skips the
// maximal invalid subpart (the longest start of a well-formed sequence, at least one byte), as
// Windows' and the Unicode standard's converters do.
char32_t decode_utf8(std::string_view utf8, size_t& pos);
// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF, nothing cut short.
bool valid_utf8(std::string_view bytes);
// The text with every invalid part replaced by U+FFFD.
std::string valid_utf8_text(std::string_view utf8);

void append_utf8(std::string& out, char32_t cp);

// UTF-16 code units, invalid UTF-8 replaced by U+FFFD.
std::u16string to_utf16(std::string_view utf8);
// UTF-16LE bytes with a terminating NUL unit, as the registry stores strings.
std::vector<uint8_t> utf16le_with_nul(std::string_view utf8);
// UTF-8 from UTF-16 code units; lone surrogates become U+FFFD.
std::string from_utf16(std::u16string_view utf16);
// UTF-8 from UTF-16LE bytes; lone surrogates and an odd last byte become U+FFFD.
std::string utf8_from_utf16le(const std::vector<uint8_t>& data);

// The debug form of a string in refusal texts: quoted, with \0 \t \r \n \" \\ and \u{..} for
// control, invisible format and combining characters. The text is valid UTF-8.
std::string debug_quoted(std::string_view utf8);

// Shortest round-trip digits of a finite double, with ".0" for integral values below 1e16 and an
// exponent outside 1e-5 <= |v| < 1e16: "1.5", "1000.0", "1e16", "1e-7", "-0.0".
std::string float_text(double value);
// A finite double rounded to a fixed number of decimals, always with a decimal point whatever the
// process locale: fixed_text(5.04, 1) is "5.0".
std::string fixed_text(double value, int decimals);

// Decimal digits of an unsigned integer.
void append_decimal(std::string& out, uint64_t value);

}  // namespace velkor::text
