// Error texts, command-line quoting and splitting: pure functions of host.h.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/host.h"
#include "support/scratch_folder.h"
#include "support/system_text.h"
#ifndef _WIN32
#include "platform/posix/host_error.h"
#endif

namespace velkor {
namespace {

#ifndef _WIN32
// The emulation maps each errno value to the Win32 code of the same failure.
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
#endif

TEST(OsErrorText, LauncherCodesKeepTheirMeaning) {
    struct Case {
        int code;
        const char* message;  // Windows' English
    };
    const Case cases[] = {
        {kErrorFileNotFound, "The system cannot find the file specified."},
        {kErrorInvalidName, "The filename, directory name, or volume label syntax is incorrect."},
        {kErrorBadExeFormat, "%1 is not a valid Win32 application."},
        {kErrorElevationRequired, "The requested operation requires elevation."},
        {80, "The file exists."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(os_error(c.code).text(), test::system_text(c.code, c.message));
        EXPECT_EQ(os_error(c.code).code, c.code);
    }
    // A code the system has no message for.
    EXPECT_EQ(os_error(9999).text(),
              "OS Error 9999 (FormatMessageW() returned error 317) (os error 9999)");
}

TEST(OsErrorText, AMissingFolderOnTheWayIsAMissingPath) {
    test::ScratchFolder scratch;
    ASSERT_TRUE(host().create_dir_all(scratch / "Games"));
    ASSERT_TRUE(host().write_file(scratch / "Games\\file", "x"));
    struct Case {
        std::string path;
        int code;
    };
    const Case cases[] = {
        {scratch / "Games\\missing.txt", kErrorFileNotFound},
        {scratch / "Games\\missing\\x.txt", kErrorPathNotFound},
        {scratch / "Games\\file\\x.txt", kErrorPathNotFound},
        // A drive that does not exist.
        {"Q:\\x.txt", test::running_under_wine() ? kErrorFileNotFound : kErrorPathNotFound},
        {scratch / "Games", kErrorAccessDenied},  // a folder read as a file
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
