// The UTF-8 and UTF-16 codecs, the debug form of strings and the number texts.
#include "platform/text.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>
#include <vector>

namespace velkor::text {
namespace {

// One row per input: the code points the decoder gives, one by one, with the bytes each takes.
TEST(Utf8Decoder, GivesCodePointsAndReplacesMaximalInvalidParts) {
    // Each Step is one decode_utf8 call: the code point it returns and how far it moves pos, so a
    // replacement's length shows how many bytes it covered.
    struct Step {
        char32_t cp;
        size_t length;
    };
    // The steps must use up the whole input in order, and valid is what valid_utf8 must say of the
    // input as a whole.
    struct Case {
        std::string input;
        std::vector<Step> steps;
        bool valid;
    };
    const Case cases[] = {
        {"A", {{'A', 1}}, true},
        {"\xC3\xA9", {{0xE9, 2}}, true},
        {"\xE2\x82\xAC", {{0x20AC, 3}}, true},
        {"\xF0\x9F\x98\x80", {{0x1F600, 4}}, true},
        {"\xEF\xBF\xBD", {{0xFFFD, 3}}, true},  // U+FFFD itself
        {"\xF4\x8F\xBF\xBF", {{0x10FFFF, 4}}, true},
        {"\xFF", {{0xFFFD, 1}}, false},
        {"\x80"
         "A",
         {{0xFFFD, 1}, {'A', 1}},
         false},                                 // lone continuation byte
        {"\xC3", {{0xFFFD, 1}}, false},          // cut short
        {"\xE2\x82", {{0xFFFD, 2}}, false},      // cut short after two bytes
        {"\xF0\x9F\x98", {{0xFFFD, 3}}, false},  // cut short after three bytes
        {"\xF0\x9F\x98"
         "A",
         {{0xFFFD, 3}, {'A', 1}},
         false},
        {"\xC0\xAF", {{0xFFFD, 1}, {0xFFFD, 1}}, false},                   // overlong
        {"\xE0\x80\xAF", {{0xFFFD, 1}, {0xFFFD, 1}, {0xFFFD, 1}}, false},  // overlong
        {"\xED\xA0\x80", {{0xFFFD, 1}, {0xFFFD, 1}, {0xFFFD, 1}}, false},  // surrogate
        {"\xF4\x90\x80\x80", {{0xFFFD, 1}, {0xFFFD, 1}, {0xFFFD, 1}, {0xFFFD, 1}}, false},
        {"\xF5\x80", {{0xFFFD, 1}, {0xFFFD, 1}}, false},
    };
    // Each case is decoded step by step from one shared pos, so a step that takes too many or too
    // few bytes shifts all the later steps and they fail too.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.input));
        size_t pos = 0;
        for (const Step& step : c.steps) {
            // Stops the case before decode_utf8 is called at or past the end, when an earlier step
            // went further than the table says.
            ASSERT_LT(pos, c.input.size());
            const size_t start = pos;
            EXPECT_EQ(decode_utf8(c.input, pos), step.cp);
            EXPECT_EQ(pos - start, step.length);
        }
        // No bytes may be left over once the listed steps are done.
        EXPECT_EQ(pos, c.input.size());
        EXPECT_EQ(valid_utf8(c.input), c.valid);
        // valid_utf8_text must give exactly the listed code points re-encoded. So a cut-short
        // sequence such as "\xE2\x82" becomes one U+FFFD covering two bytes, while the overlong
        // "\xC0\xAF" becomes two, one for each byte.
        std::string expected;
        for (const Step& step : c.steps) append_utf8(expected, step.cp);
        EXPECT_EQ(valid_utf8_text(c.input), expected);
    }
}

// A 4-byte UTF-8 sequence must come out as a surrogate pair, and a stray byte must come out as
// U+FFFD. The last check shows that repair leaves the backslashes around the bad byte in place.
TEST(Utf16, EncodesSurrogatePairsAndReplacements) {
    EXPECT_EQ(to_utf16("Velkor"), u"Velkor");
    EXPECT_EQ(to_utf16("Spiele ä\U0001F600"), u"Spiele ä\U0001F600");
    EXPECT_EQ(to_utf16("a\xFF"), u"a\uFFFD");
    EXPECT_EQ(valid_utf8_text("C:\\a\xFF\\b"), "C:\\a\uFFFD\\b");
}

TEST(Utf16, RoundTrip) {
    struct Case {
        std::string utf8;
        std::vector<uint8_t> utf16;
    };
    // The UTF-16LE bytes always end in a two-byte NUL, so the empty string gives {0, 0}, and a
    // code point above U+FFFF takes four bytes before it.
    const Case cases[] = {
        {"", {0, 0}},
        {"A", {'A', 0, 0, 0}},
        {"\xC3\xA9", {0xE9, 0, 0, 0}},
        {"\xE2\x82\xAC", {0xAC, 0x20, 0, 0}},
        {"\xF0\x9F\x98\x80", {0x3D, 0xD8, 0x00, 0xDE, 0, 0}},
    };
    // utf8_from_utf16le turns the closing NUL into a trailing '\0' character, which is checked and
    // dropped before comparing with the input.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.utf8);
        EXPECT_EQ(utf16le_with_nul(c.utf8), c.utf16);
        std::string back = utf8_from_utf16le(c.utf16);
        ASSERT_FALSE(back.empty());
        EXPECT_EQ(back.back(), '\0');
        back.pop_back();
        EXPECT_EQ(back, c.utf8);
    }
}

// Each lone surrogate and a leftover odd byte become one U+FFFD. An invalid or cut-short UTF-8
// byte is encoded as U+FFFD, followed by the NUL.
TEST(Utf16, InvalidInputBecomesReplacement) {
    const std::string fffd = "\xEF\xBF\xBD";
    EXPECT_EQ(utf8_from_utf16le({0x00, 0xD8}), fffd);                // lone high surrogate
    EXPECT_EQ(utf8_from_utf16le({0x00, 0xDC, 'A', 0}), fffd + "A");  // lone low surrogate
    EXPECT_EQ(utf8_from_utf16le({'A', 0, 'B'}), "A" + fffd);         // odd length
    EXPECT_EQ(utf16le_with_nul("\xFF"), (std::vector<uint8_t>{0xFD, 0xFF, 0, 0}));
    EXPECT_EQ(utf16le_with_nul("\xC3"), (std::vector<uint8_t>{0xFD, 0xFF, 0, 0}));
}

TEST(Utf16, CodeUnitsToUtf8) {
    const std::string fffd = "\xEF\xBF\xBD";
    // In the last row the first high surrogate has no low one after it, so it is replaced, and the
    // second pairs with the low one that follows it.
    const std::pair<std::u16string, std::string> rows[] = {
        {u"", ""},
        {u"C:\\Spiele \u00E4", "C:\\Spiele \xC3\xA4"},
        {u"\U0001F600", "\xF0\x9F\x98\x80"},
        {std::u16string(1, u'\0') + u"x", std::string(1, '\0') + "x"},  // NUL is a character
        {std::u16string{0xD83D}, fffd},                                 // lone high surrogate
        {std::u16string{0xDE00, u'a'}, fffd + "a"},                     // lone low surrogate
        {std::u16string{0xD83D, 0xD83D, 0xDE00}, fffd + "\xF0\x9F\x98\x80"},
    };
    // Only rows without a replacement round-trip, since U+FFFD does not keep the code unit it
    // replaced.
    for (const auto& [utf16, utf8] : rows) {
        EXPECT_EQ(from_utf16(utf16), utf8);
        // Valid text survives the way back.
        if (utf8.find(fffd) == std::string::npos) {
            EXPECT_EQ(to_utf16(utf8), utf16);
        }
    }
}

TEST(DebugQuoted, EscapesControlsAndInvisibleCharacters) {
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"plain", "\"plain\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {std::string("\0\t\r\n", 4), "\"\\0\\t\\r\\n\""},
        {"\x01\x7F", "\"\\u{1}\\u{7f}\""},
        {"e\xCC\x81", "\"e\\u{301}\""},  // combining mark
        {"\xE2\x80\x8B\xEF\xBB\xBF", "\"\\u{200b}\\u{feff}\""},
        {"\xC3\xA9\xF0\x9F\x98\x80", "\"\xC3\xA9\xF0\x9F\x98\x80\""},
    };
    for (const auto& [input, quoted] : rows) EXPECT_EQ(debug_quoted(input), quoted) << quoted;
}

// Whole values keep ".0" and negative zero keeps its sign. 1e16 and 1e-7 switch to an exponent
// with no '+' and no padding, while 1000.0 and 0.001 stay positional.
TEST(FloatTexts, ShortestDigits) {
    struct Row {
        double value;
        const char* text;
    };
    const Row rows[] = {
        {1.5, "1.5"},           {1000.0, "1000.0"},
        {-0.0, "-0.0"},         {0.0, "0.0"},
        {1e16, "1e16"},         {1e-7, "1e-7"},
        {0.001, "0.001"},       {1.8446744073709552e19, "1.8446744073709552e19"},
        {-2.5e-10, "-2.5e-10"},
    };
    for (const Row& row : rows) EXPECT_EQ(float_text(row.value), row.text);
}

// Rounded like printf's "%.1f" (to the nearest exact value), and with a point under a comma locale.
TEST(NumberTexts, FixedDecimalsIgnoreTheLocale) {
    struct Row {
        double value;
        int decimals;
        const char* text;
    };
    // The rows use the exact binary value: 0.25 and -1.25 are exact ties, so they round to the
    // even digit ("0.2", "-1.2"), while the double nearest 0.05 lies just above it, so it gives
    // "0.1". With 0 decimals there is no point ("3").
    const Row rows[] = {
        {5.04, 1, "5.0"},   {8.589934592, 1, "8.6"}, {0.05, 1, "0.1"},
        {0.25, 1, "0.2"},   {0.0, 1, "0.0"},         {1234567.89, 2, "1234567.89"},
        {-1.25, 1, "-1.2"}, {11.649, 1, "11.6"},     {3.0, 0, "3"},
    };
    const auto check_rows = [&] {
        for (const Row& row : rows)
            EXPECT_EQ(fixed_text(row.value, row.decimals), row.text) << row.value;
    };
    check_rows();
    // The locale name is copied into a std::string, because the next setlocale call may overwrite
    // the buffer it returned, and it is needed to restore the locale at the end.
    const std::string before = std::setlocale(LC_ALL, nullptr);
    if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr)
        GTEST_SKIP() << "de_DE.UTF-8 is not generated on this machine (scripts/setup does it)";
    // Makes sure the switch really took effect, so the second pass runs under a comma decimal
    // point.
    ASSERT_STREQ(std::localeconv()->decimal_point, ",");
    check_rows();
    std::setlocale(LC_ALL, before.c_str());
}

// append_decimal adds to text already in out, and zero and the largest uint64_t value are the two
// ends of its range.
TEST(NumberTexts, DecimalDigits) {
    std::string out = "n=";
    append_decimal(out, 0);
    out += ',';
    append_decimal(out, 18446744073709551615ULL);
    EXPECT_EQ(out, "n=0,18446744073709551615");
}

}  // namespace
}  // namespace velkor::text
