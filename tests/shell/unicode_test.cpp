/*
 * Tests trim_white_space, is_white_space and to_lower on UTF-8 text. Trimming removes White_Space
 * code points only at the two ends and leaves inner text and invalid bytes alone. The predicate is
 * checked against members of the property and their near neighbours. Lowercasing maps each code
 * point with no context rules, can make text longer, and replaces malformed input with U+FFFD.
 */
#include "shell/unicode.h"

#include <gtest/gtest.h>

namespace velkor::unicode {
namespace {

struct TrimCase {
    const char* input;
    const char* expected;
};

TEST(UnicodeTrim, RemovesEveryWhiteSpaceCharacterAtBothEnds) {
    const TrimCase cases[] = {
        {"  C:\\Games\\Velkor  ", "C:\\Games\\Velkor"},
        {"\t\n\v\f\r C:\\x \r\n", "C:\\x"},
        {"\u0085\u00A0\u1680C:\\x\u2000\u2005\u200A", "C:\\x"},
        {"\u2028\u2029\u202F\u205F\u3000C:\\x\u3000", "C:\\x"},
        {"C:\\My  Games\\x", "C:\\My  Games\\x"},  // inner blanks stay
        {"   ", ""},
        {"", ""},
        // Not White_Space: zero-width space, BOM, information separators.
        {"\u200BC:\\x\uFEFF", "\u200BC:\\x\uFEFF"},
        {"\x1C"
         "C:\\x\x1F",
         "\x1C"
         "C:\\x\x1F"},
    };
    // A failure prints the input case.
    for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.input), c.expected) << c.input;
}

TEST(UnicodeTrim, KeepsInvalidBytesThatAreNotAtTheEdges) {
    // An invalid byte between other characters is kept as it is; only the edge spaces go.
    EXPECT_EQ(trim_white_space(" a\xFF"
                               "b "),
              "a\xFF"
              "b");
    // A lone lead byte at the end stays; only the space after it is removed.
    EXPECT_EQ(trim_white_space("\xC3 "), "\xC3");
}

TEST(UnicodeWhiteSpace, MatchesThePropertyExactly) {
    // Members include the ASCII controls and space, both ends and the middle of the 0x2000–0x200A
    // range, and the scattered single members.
    const char32_t yes[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,  0x1680,
                            0x2000, 0x2006, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
    // Neighbours just outside each range, plus code points often taken for spaces, all fall
    // outside the property.
    const char32_t no[] = {0x00, 0x08,   0x0E,   0x1C,   0x1F,   0x21,   0x84,  0x86,
                           0x9F, 0x200B, 0x180E, 0x2060, 0xFEFF, 0x1FFF, 0x2030};
    for (char32_t c : yes) EXPECT_TRUE(is_white_space(c)) << std::hex << static_cast<int>(c);
    for (char32_t c : no) EXPECT_FALSE(is_white_space(c)) << std::hex << static_cast<int>(c);
}

struct LowerCase {
    const char* input;
    const char* expected;
};

TEST(UnicodeLower, MapsEveryScript) {
    const LowerCase cases[] = {
        {"C:\\PROGRAM FILES (X86)\\Velkor", "c:\\program files (x86)\\velkor"},
        {"ÀÉÎÕÜÝÞ", "àéîõüýþ"},                            // Latin-1
        {"ĀĂĄĆŒŠŸŽ", "āăąćœšÿž"},                          // Latin Extended-A, Ÿ goes below 0x100
        {"ǄǅǇǊ", "ǆǆǉǌ"},                                  // titlecase digraphs
        {"ΑΒΓΔΆΈΩ", "αβγδάέω"},                            // Greek
        {"ΣΊΣ", "σίσ"},                                    // no final-sigma context
        {"ПРИВЕТ ЁЖ Ѐ", "привет ёж ѐ"},                    // Cyrillic
        {"ԱԲ", "աբ"},                                      // Armenian
        {"ႠᲐ", "ⴀა"},                                  // Georgian
        {"ＡＢＣ", "ａｂｃ"},                              // fullwidth
        {"\U00010400\U00010427", "\U00010428\U0001044F"},  // Deseret, four-byte UTF-8
        {"İ", "i\u0307"},                                  // one code point to two
        {"ı ß ǈ", "ı ß ǉ"},                                // already lower or titlecase
        {"Kelvin \u212A Ohm \u2126", "kelvin k ohm ω"},
        {"123 \\/:", "123 \\/:"},
    };
    // A failure prints the input case.
    for (const auto& c : cases) EXPECT_EQ(to_lower(c.input), c.expected) << c.input;
}

TEST(UnicodeLower, ReplacesInvalidUtf8) {
    // A truncated prefix collapses to one U+FFFD, while bytes that cannot start any valid sequence
    // each get their own.
    EXPECT_EQ(to_lower("A\xFF"
                       "B"),
              "a\uFFFD"
              "b");
    EXPECT_EQ(to_lower("\xE2\x82"), "\uFFFD");                  // truncated sequence
    EXPECT_EQ(to_lower("\xED\xA0\x80"), "\uFFFD\uFFFD\uFFFD");  // encoded surrogate
    EXPECT_EQ(to_lower("\xC0\xAF"), "\uFFFD\uFFFD");            // overlong
}

}  // namespace
}  // namespace velkor::unicode
