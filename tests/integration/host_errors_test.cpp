// Windows' path rules and system messages as the player meets them, through the headless driver.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "platform/host.h"
#include "platform/winpath.h"
#include "shell/shortcut.h"
#include "support/invoke_session.h"
#include "support/left_running.h"
#include "support/redirected_streams.h"
#include "support/system_text.h"
#include "support/temp_dir.h"
#include "support/temp_prefix.h"

namespace velkor {
namespace {

namespace fs = std::filesystem;
using test::InvokeSession;

constexpr const char* kGame = "C:\\Games\\Velkor";
constexpr const char* kInstalled = "C:\\Games\\Velkor\\Velkor.exe";
// kBadPath is the expected answer for the UNC-shaped cases, and kBadName for reserved device names
// and forbidden characters.
const std::string kBadPath =
    "Cannot create the folder: " + test::system_text(161, "The specified path is invalid.");
const std::string kBadName =
    "Cannot create the folder: " +
    test::system_text(123, "The filename, directory name, or volume label syntax is incorrect.");

class HostErrors : public ::testing::Test {
  protected:
    // If the query fails, std::filesystem::space sets every field to the largest uintmax_t, so a
    // failed query counts as enough space and the test runs.
    bool enough_space() {
        std::error_code ec;
        return fs::space(prefix_.root(), ec).available >= 8589934592ULL;
    }
    // The driver placed where an installed launcher lives, beside its "launcher.json".
    std::string place_installed_driver() {
        EXPECT_TRUE(host().create_dir_all(kGame));
        // The host path of the copy is returned so sessions can start it as the installed
        // launcher.
        const std::string program = prefix_.host_path(kInstalled);
        fs::copy_file(VELKOR_BUILD_DIR "/velkor-invoke" VELKOR_EXE_SUFFIX, program,
                      fs::copy_options::overwrite_existing);
        // Each backslash is escaped twice, once for C++ and once for JSON, so the file holds valid
        // JSON naming C:\Games\Velkor.
        EXPECT_TRUE(host().write_file("C:\\Games\\Velkor\\launcher.json",
                                      "{\n  \"game_dir\": \"C:\\\\Games\\\\Velkor\"\n}"));
        return program;
    }
    // Runs install in a fresh session without a desktop shortcut. It returns the value as JSON
    // text ("null" when there is none) or the error, so tests compare one string.
    std::string install_answer(const std::string& path) {
        InvokeSession s;
        auto r = s.call("install", {{"path", path}, {"desktop", false}});
        EXPECT_TRUE(r.answered);
        EXPECT_EQ(s.wait_exit(), 0);
        return r.ok ? r.value.dump() : r.error;
    }

    test::TempPrefix prefix_;
};

TEST_F(HostErrors, InstallPathsWindowsRefuses) {
    struct Case {
        const char* path;
        std::string answer;
    };
    // The first three are UNC-shaped paths with no usable server and share. The rest put a
    // reserved device name or a forbidden character (" or |) in the last component.
    const Case cases[] = {
        {"\\\\\\Games", kBadPath},        {"\\\\", kBadPath},
        {"\\\\server", kBadPath},         {"C:\\Games\\CON", kBadName},
        {"C:\\Games\\nul.txt", kBadName}, {"C:\\Games\\a\"b", kBadName},
        {"C:\\Games\\a|b", kBadName},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(install_answer(c.path), c.answer);
    }
    // Nothing was made in their place, neither on the current drive nor under C:\Games.
    EXPECT_FALSE(fs::exists(prefix_.host_path("C:\\Games")));
    EXPECT_FALSE(fs::exists(prefix_.host_path("C:\\Games\\Velkor.exe")));
}

// Windows drops a trailing dot from a name, so the folder is created as x. launcher.json still
// records the path as it was typed, with the dot.
TEST_F(HostErrors, InstallIntoANameWithATrailingDotUsesTheNormalisedFolder) {
    if (!enough_space()) GTEST_SKIP() << "the installation needs 8 GiB free on " << prefix_.root();
    EXPECT_EQ(install_answer("C:\\Games\\x."), "null");
    EXPECT_TRUE(fs::is_regular_file(prefix_.host_path("C:\\Games\\x\\Velkor.exe")));
    // One folder, and its name has no dot (on Windows a path to "x." names "x" as well).
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(prefix_.host_path("C:\\Games")))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"x"});
    EXPECT_EQ(host().read_file("C:\\Games\\x\\launcher.json").value_or(""),
              "{\n  \"game_dir\": \"C:\\\\Games\\\\x.\"\n}");
}

TEST_F(HostErrors, ARemovedProgramsFolderStaysRemoved) {
    if (!enough_space()) GTEST_SKIP() << "the installation needs 8 GiB free on " << prefix_.root();
    // The link's parent folder is moved aside, so install cannot place the link. The expected
    // answer carries the io: prefix and the path-not-found message.
    auto link = start_menu_link();
    ASSERT_TRUE(link);
    // Moved away for the test and put back after it: on Windows it is the machine's own folder.
    const fs::path programs = prefix_.host_path(*winpath::parent(*link));
    fs::path aside = programs;
    aside += ".velkor-test";
    fs::rename(programs, aside);
    // The destructor runs on any exit, even a failed assertion. It removes whatever install made
    // at the original place, then renames the saved folder back, and both calls ignore errors.
    struct PutBack {
        fs::path from, to;
        ~PutBack() {
            std::error_code ec;
            fs::remove_all(to, ec);
            fs::rename(from, to, ec);
        }
    } put_back{aside, programs};
    EXPECT_EQ(install_answer(kGame),
              "io:" + test::system_text(3, "The system cannot find the path specified."));
}

TEST_F(HostErrors, PlayAnswersWithWindowsMessages) {
    const std::string program = place_installed_driver();
    struct Case {
        const char* what;
        bool system_folder;
        std::string answer;
    };
    // The cases depend on their order and share one folder. The first runs with system missing,
    // and the second creates it so that the missing game file is what fails.
    const Case cases[] = {
        // The working folder, system, is missing too: Windows checks that first.
        {"no system folder", false,
         "cannot start the game: " + test::system_text(267, "The directory name is invalid.")},
        {"no game file", true,
         "cannot start the game: " +
             test::system_text(2, "The system cannot find the file specified.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.system_folder) {
            ASSERT_TRUE(host().create_dir_all("C:\\Games\\Velkor\\system"));
        }
        // Each round starts a fresh session of the installed copy, and a failed play must leave it
        // running, as the empty exit_line shows.
        InvokeSession s({.program = program});
        auto r = s.call("play");
        ASSERT_TRUE(r.answered);
        EXPECT_EQ(r.error, c.answer);
        EXPECT_EQ(s.wait_exit(), 0);
        EXPECT_EQ(s.exit_line(), std::nullopt) << "the launcher stays open";
    }
}

TEST_F(HostErrors, InstallOverARunningCopyIsASharingViolation) {
    const std::string program = place_installed_driver();
    // This session keeps the installed Velkor.exe running while a second install tries to copy
    // over it.
    InvokeSession running({.program = program});
    ASSERT_TRUE(running.call("setup_info").ok);
    EXPECT_EQ(install_answer(kGame),
              "Cannot copy the launcher: " +
                  test::system_text(32,
                                    "The process cannot access the file because it is being used "
                                    "by another process."));
    EXPECT_EQ(running.wait_exit(), 0);
}

TEST_F(HostErrors, AFolderThatCannotBeWrittenIsAccessDenied) {
    // The probe file's name is taken by a folder: Windows refuses to open it as a file.
    ASSERT_TRUE(host().create_dir_all("C:\\Games\\Velkor\\.velkor-write-test"));
    // The probe's failure is reported as a write failure with the access-denied message.
    EXPECT_EQ(install_answer(kGame),
              "Cannot write to the folder: " + test::system_text(5, "Access is denied."));
}

// Uninstall leaves a cmd process running after the driver exits. Its output goes to this test's
// standard error, so that stream is captured in a file and the test waits up to 60 seconds for
// what the driver left running.
TEST_F(HostErrors, TheHiddenSelfRemovalWritesNothingToTheLaunchersStreams) {
    const std::string program = place_installed_driver();
    ASSERT_TRUE(host().write_file("C:\\Games\\Velkor\\saved.dat", "the player's"));

    // The driver's standard error is this test's: catch what reaches it until cmd is done.
    const std::string capture = prefix_.root() + "/streams.txt";
    bool ok = false;
    std::string error;
    int exit_code = -1;
    bool cmd_ended = false;
    {
        test::RedirectedStreams redirected(capture);
        test::LeftRunning left;
        InvokeSession s({.args = {"--uninstall"}, .program = program});
        auto r = s.call("uninstall");
        ok = r.ok;
        error = r.error;
        exit_code = s.wait_exit();
        cmd_ended = left.wait_for_programs_of(s.process_id(), std::chrono::seconds(60));
    }
    EXPECT_TRUE(ok) << error;
    EXPECT_EQ(exit_code, 0);
    EXPECT_TRUE(cmd_ended) << "cmd still runs";

    EXPECT_FALSE(fs::exists(program));
    // The launcher is removed but saved.dat stays, so uninstall leaves other files in the folder
    // alone.
    EXPECT_TRUE(fs::exists(prefix_.host_path("C:\\Games\\Velkor\\saved.dat")));
    const std::string seen = test::read_file(capture);
    // The text of os_error(145) must not appear anywhere in the captured output.
    EXPECT_EQ(seen.find(os_error(145).message), std::string::npos) << seen;
}

}  // namespace
}  // namespace velkor
