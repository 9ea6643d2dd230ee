// The tests' own whole-file reads (support/temp_dir.h): a file that cannot be read fails with the
// path and the system's error, and never reads as empty.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "support/system_text.h"
#include "support/temp_dir.h"
#ifdef _WIN32
#include <windows.h>
#endif

namespace velkor {
namespace {

namespace fs = std::filesystem;

// The text of read_file's failure, or "" when it read.
std::string failure_of(const std::function<void()>& read) {
    try {
        read();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

// What each host says for a failure: Linux's errno text, Windows' code and message.
std::string error_text(const char* linux_text, int windows_code, const char* windows_english) {
#ifdef _WIN32
    (void)linux_text;
    return test::system_text(windows_code, windows_english);
#else
    (void)windows_code;
    (void)windows_english;
    return linux_text;
#endif
}

TEST(ReadFile, GivesTheBytesAsWritten) {
    test::TempDir dir;
    for (const std::string& bytes :
         {std::string(), std::string("a\r\nb\0c\n", 7), std::string(200000, 'x') + "end"}) {
        test::write_file(dir.path / "f.bin", bytes);
        EXPECT_TRUE(test::read_file(dir.path / "f.bin") == bytes) << bytes.size();
        EXPECT_TRUE(test::read_file_if_exists(dir.path / "f.bin") == bytes) << bytes.size();
    }
}

TEST(ReadFile, AFileThatCannotBeReadFailsWithThePathAndTheError) {
    test::TempDir dir;
    fs::create_directories(dir.path / "folder");
    struct Case {
        fs::path path;
        std::string error;
        bool absent;  // read_file_if_exists gives nothing instead
    };
    const Case cases[] = {
        {dir.path / "none.txt",
         error_text("No such file or directory (errno 2)", 2,
                    "The system cannot find the file specified."),
         true},
        {dir.path / "no folder" / "none.txt",
         error_text("No such file or directory (errno 2)", 3,
                    "The system cannot find the path specified."),
         true},
        {dir.path / "folder", error_text("Is a directory (errno 21)", 5, "Access is denied."),
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.string());
        const std::string expected = "cannot read " + c.path.string() + ": " + c.error;
        EXPECT_EQ(failure_of([&] { test::read_file(c.path); }), expected);
        if (c.absent) {
            EXPECT_EQ(test::read_file_if_exists(c.path), std::nullopt);
        } else {
            EXPECT_EQ(failure_of([&] { test::read_file_if_exists(c.path); }), expected);
        }
    }
}

#ifdef _WIN32
// A file that another process has just renamed stays open in it with delete access for a moment
// (the rename's own handle). A reader that does not share deletion, as std::ifstream does not, is
// refused then: that is a failure, not an empty file.
TEST(ReadFile, AFileHeldOpenForDeletionIsASharingViolation) {
    test::TempDir dir;
    const fs::path record = dir.path / "played.txt";
    test::write_file(record, "C:\\Games\\Velkor\\bin");
    HANDLE renamer = CreateFileW(record.c_str(), DELETE | SYNCHRONIZE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(renamer, INVALID_HANDLE_VALUE) << GetLastError();
    const std::string expected =
        "cannot read " + record.string() + ": " +
        test::system_text(32,
                          "The process cannot access the file because it is being used by another "
                          "process.");
    EXPECT_EQ(failure_of([&] { test::read_file(record); }), expected);
    EXPECT_EQ(failure_of([&] { test::read_file_if_exists(record); }), expected);
    CloseHandle(renamer);
    EXPECT_EQ(test::read_file(record), "C:\\Games\\Velkor\\bin");
}
#endif

}  // namespace
}  // namespace velkor
