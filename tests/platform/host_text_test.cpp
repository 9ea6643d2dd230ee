// Error texts, command-line quoting and splitting: pure functions of host.h.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/host.h"
#include "platform/posix/host_error.h"
#include "support/temp_prefix.h"

namespace velkor {
namespace {

TEST(OsErrorText, HostErrorsAreWindowsCodesAndMessages) {
    struct Case {
        int errno_value;
        const char* text;
    };
    const Case cases[] = {
        {ENOENT, "The system cannot find the file specified. (os error 2)"},
        {ENOTDIR, "The system cannot find the path specified. (os error 3)"},
        {EACCES, "Access is denied. (os error 5)"},
        {EPERM, "Access is denied. (os error 5)"},
        {EISDIR, "Access is denied. (os error 5)"},
        {ETXTBSY,
         "The process cannot access the file because it is being used by another process. (os "
         "error 32)"},
        {ENOSPC, "There is not enough space on the disk. (os error 112)"},
        {EDQUOT, "There is not enough space on the disk. (os error 112)"},
        {ENOTEMPTY, "The directory is not empty. (os error 145)"},
        {EEXIST, "Cannot create a file when that file already exists. (os error 183)"},
        {ENAMETOOLONG, "The filename or extension is too long. (os error 206)"},
        {ENOEXEC, "%1 is not a valid Win32 application. (os error 193)"},
        {EROFS, "The media is write protected. (os error 19)"},
        {EIO, "The request could not be performed because of an I/O device error. (os error 1117)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.errno_value);
        EXPECT_EQ(posix::host_error(c.errno_value).text(), c.text);
    }
}

TEST(OsErrorText, LauncherCodesKeepTheirMeaning) {
    struct Case {
        int code;
        const char* text;
    };
    const Case cases[] = {
        {kErrorFileNotFound, "The system cannot find the file specified. (os error 2)"},
        {kErrorInvalidName,
         "The filename, directory name, or volume label syntax is incorrect. (os error 123)"},
        {kErrorBadExeFormat, "%1 is not a valid Win32 application. (os error 193)"},
        {kErrorElevationRequired, "The requested operation requires elevation. (os error 740)"},
        {80, "The file exists. (os error 80)"},
        {9999, "OS Error 9999 (FormatMessageW() returned error 317) (os error 9999)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(os_error(c.code).text(), c.text);
        EXPECT_EQ(os_error(c.code).code, c.code);
    }
}

TEST(OsErrorText, AMissingFolderOnTheWayIsAMissingPath) {
    test::TempPrefix prefix;
    ASSERT_TRUE(host().create_dir_all("C:\\Games"));
    ASSERT_TRUE(host().write_file("C:\\Games\\file", "x"));
    struct Case {
        const char* path;
        int code;
    };
    const Case cases[] = {
        {"C:\\Games\\missing.txt", kErrorFileNotFound},
        {"C:\\Games\\missing\\x.txt", kErrorPathNotFound},
        {"C:\\Games\\file\\x.txt", kErrorPathNotFound},
        {"Q:\\x.txt", kErrorPathNotFound},
        {"C:\\Games", kErrorAccessDenied},  // a folder read as a file
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        auto read = host().read_file(c.path);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().code, c.code) << read.error().text();
    }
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
}  // namespace
}  // namespace velkor
