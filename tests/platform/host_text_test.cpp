// Error texts, command-line quoting and splitting, UTF-16 helpers: pure functions of host.h.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/host.h"

namespace velkor {
namespace {

TEST(OsErrorText, MessageAndCode) {
    EXPECT_EQ(os_error(ENOENT).text(), "No such file or directory (os error 2)");
    EXPECT_EQ(os_error(ENOSPC).text(), "No space left on device (os error 28)");
    EXPECT_EQ(os_error(kErrorElevationRequired).text(),
              "The requested operation requires elevation. (os error 740)");
    EXPECT_EQ(os_error(193).text(), "%1 is not a valid Win32 application. (os error 193)");
    OsError e = os_error(EACCES);
    EXPECT_EQ(e.code, EACCES);
    EXPECT_FALSE(e.message.empty());
    EXPECT_NE(e.message.back(), ' ');
}

TEST(CommandLine, QuoteArg) {
    struct Case {
        const char* arg;
        const char* quoted;
    };
    const Case cases[] = {
        {"", "\"\""},
        {"plain", "plain"},
        {"two words", "\"two words\""},
        {"tab\there", "\"tab\there\""},
        {"C:\\Games\\Velkor", "C:\\Games\\Velkor"},
        {"C:\\Program Files\\", "\"C:\\Program Files\\\\\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"a\\\"b", "a\\\\\\\"b"},
        {"trail\\", "trail\\"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arg);
        EXPECT_EQ(quote_arg(c.arg), c.quoted);
        // Quoting then splitting gives the argument back.
        std::vector<std::string> back = split_command_line(std::string("prog ") + quote_arg(c.arg));
        ASSERT_EQ(back.size(), 2u);
        EXPECT_EQ(back[1], c.arg);
    }
}

TEST(CommandLine, Split) {
    struct Case {
        const char* line;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"", {}},
        {"prog", {"prog"}},
        {"prog  a   b", {"prog", "a", "b"}},
        {"prog a\tb ", {"prog", "a", "b"}},
        {"\"C:\\Program Files\\x.exe\" a", {"C:\\Program Files\\x.exe", "a"}},
        // The program name takes backslashes and quotes literally.
        {"C:\\a\\\"b c", {"C:\\a\\\"b", "c"}},
        {"prog \"a b\" c", {"prog", "a b", "c"}},
        {"prog \"\"", {"prog", ""}},
        {"prog \"\" \"\"", {"prog", "", ""}},
        {"prog a\"b c\"d", {"prog", "ab cd"}},
        {"prog \\\\\"a b\"", {"prog", "\\a b"}},
        {"prog \\\"a", {"prog", "\"a"}},
        {"prog a\\\\b", {"prog", "a\\\\b"}},
        {"prog a\\\\\\\"b", {"prog", "a\\\"b"}},
        {"prog \"a\"\"b\"", {"prog", "a\"b"}},
        {"prog \"unterminated", {"prog", "unterminated"}},
        {"prog \"", {"prog", ""}},
        {"cmd /c start \"\" /D \"C:\\Games\\My Game\" \"C:\\Games\\My Game\\game.exe\"",
         {"cmd", "/c", "start", "", "/D", "C:\\Games\\My Game", "C:\\Games\\My Game\\game.exe"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(split_command_line(c.line), c.args);
    }
}

TEST(Utf16, RoundTrip) {
    struct Case {
        std::string utf8;
        std::vector<uint8_t> utf16;
    };
    const Case cases[] = {
        {"", {0, 0}},
        {"A", {'A', 0, 0, 0}},
        {"\xC3\xA9", {0xE9, 0, 0, 0}},
        {"\xE2\x82\xAC", {0xAC, 0x20, 0, 0}},
        {"\xF0\x9F\x98\x80", {0x3D, 0xD8, 0x00, 0xDE, 0, 0}},
    };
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

TEST(Utf16, InvalidInputBecomesReplacement) {
    const std::string fffd = "\xEF\xBF\xBD";
    EXPECT_EQ(utf8_from_utf16le({0x00, 0xD8}), fffd);                // lone high surrogate
    EXPECT_EQ(utf8_from_utf16le({0x00, 0xDC, 'A', 0}), fffd + "A");  // lone low surrogate
    EXPECT_EQ(utf8_from_utf16le({'A', 0, 'B'}), "A" + fffd);         // odd length
    EXPECT_EQ(utf16le_with_nul("\xFF"), (std::vector<uint8_t>{0xFD, 0xFF, 0, 0}));
    EXPECT_EQ(utf16le_with_nul("\xC3"), (std::vector<uint8_t>{0xFD, 0xFF, 0, 0}));
}

}  // namespace
}  // namespace velkor
