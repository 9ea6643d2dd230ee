// Process start with a Windows command line, on either host: on Linux in a temporary prefix with
// the emulation's cmd, on Windows with Windows' own. This test program is also its own child:
// started with VELKOR_TEST_ECHO naming a file (a Windows path), it writes the arguments, the
// working folder and the program file it sees there and ends, before any test runs.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <thread>

#include "platform/host.h"
#include "platform/winpath.h"
#include "support/environment.h"
#include "support/redirected_streams.h"
#include "support/scratch_folder.h"
#include "support/system_text.h"
#ifndef _WIN32
#include <unistd.h>

#include <fstream>
#include <sstream>
#endif

namespace velkor {
namespace {

namespace fs = std::filesystem;

const bool echo_child = [] {
    const char* out = std::getenv("VELKOR_TEST_ECHO");
    if (!out || !*out) return false;
    std::string text;
    for (const std::string& arg : host().command_line_args()) text += "[" + arg + "]\n";
    std::error_code ec;
    const std::u8string cwd = fs::current_path(ec).u8string();
    text += "cwd " + std::string(cwd.begin(), cwd.end()) + "\n";
    text += "exe " + host().current_exe().value_or("?") + "\n";
    // Written beside and renamed, so the reader never sees half of it.
    const std::string temporary = std::string(out) + ".tmp";
    if (host().write_file(temporary, text)) (void)host().rename(temporary, out);
    host().exit_process(0);
    return true;
}();

// The file's text through the host; a failed read throws with the host's error.
std::string read_text(const std::string& path) {
    auto text = host().read_file(path);
    if (!text) throw std::runtime_error("cannot read " + path + ": " + text.error().text());
    return *text;
}

// Waits for a file that a detached process writes; gives up after a generous while.
std::string wait_for_file(const std::string& path) {
    for (int i = 0; i < 300 && !host().metadata(path); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return read_text(path);
}

std::string self() {
    return host().current_exe().value();
}

uint32_t run(const std::string& program, const std::string& command_line,
             std::optional<std::string> working_dir = std::nullopt) {
    auto process = host().spawn({program, command_line, working_dir, CREATE_NO_WINDOW});
    EXPECT_TRUE(process) << process.error().text();
    if (!process) return 9999;
    auto code = (*process)->wait();
    EXPECT_TRUE(code);
    return code ? *code : 9999;
}

class Spawn : public ::testing::Test {
  protected:
    test::ScratchFolder scratch_;
    const std::string echo_file_ = scratch_ / "echo.txt";
    test::ScopedEnv echo_{"VELKOR_TEST_ECHO", echo_file_};
};

TEST_F(Spawn, ChildSeesTheWindowsSplitOfItsCommandLine) {
    struct Case {
        std::string tail;  // after the program
        std::string seen;  // arguments after the program, as the child lists them
    };
    const Case cases[] = {
        {"", ""},
        {"a b", "[a]\n[b]\n"},
        {"\"two words\" \"\"", "[two words]\n[]\n"},
        {"C:\\Games\\ \"C:\\My Games\\\\\"", "[C:\\Games\\]\n[C:\\My Games\\]\n"},
        {"say\\\"hi\\\" a\\\\\\\"b", "[say\"hi\"]\n[a\\\"b]\n"},
        {"a\"b c\"d \"x\"\"y\"", "[ab cd]\n[x\"y]\n"},
        {"--uninstall", "[--uninstall]\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tail);
        (void)host().remove_file(echo_file_);
        std::string line = quote_arg(self()) + (c.tail.empty() ? "" : " " + c.tail);
        EXPECT_EQ(run(self(), line), 0u);
        std::string seen = read_text(echo_file_);
        std::string expected_program = "[" + self() + "]\n";
        ASSERT_TRUE(seen.starts_with(expected_program)) << seen;
        seen = seen.substr(expected_program.size());
        EXPECT_EQ(seen.substr(0, seen.find("cwd ")), c.seen);
    }
}

TEST_F(Spawn, WorkingFolderIsMapped) {
    const std::string folder = scratch_ / "Games\\My Game";
    ASSERT_TRUE(host().create_dir_all(folder));
    EXPECT_EQ(run(self(), quote_arg(self()), folder), 0u);
    EXPECT_NE(read_text(echo_file_).find("cwd " + scratch_.host_path(folder) + "\n"),
              std::string::npos)
        << read_text(echo_file_);
    auto missing = host().spawn({self(), quote_arg(self()), scratch_ / "none", 0});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), test::system_text(267, "The directory name is invalid."));
}

TEST_F(Spawn, StartErrors) {
    ASSERT_TRUE(host().create_dir_all(scratch_ / "bin"));
    ASSERT_TRUE(host().write_file(scratch_ / "bin\\notes.txt", "not a program"));
    ASSERT_TRUE(host().write_file(scratch_ / "bin\\broken.exe", "not a program either"));
    const std::string not_found =
        test::system_text(2, "The system cannot find the file specified.");
    const std::string no_path = test::system_text(3, "The system cannot find the path specified.");
    const std::string no_program = test::system_text(193, "%1 is not a valid Win32 application.");
    struct Case {
        std::string program;
        std::string text;
    };
    const Case cases[] = {
        {scratch_ / "bin\\none.exe", not_found},
        {"velkor-no-such-program", not_found},
        {scratch_ / "nowhere\\x.exe", no_path},
        {"Q:\\x.exe", test::running_under_wine() ? not_found : no_path},  // no such drive
        {scratch_ / "bin\\notes.txt", no_program},                        // not named as a program
        {scratch_ / "bin\\broken.exe", no_program},  // named as one, but no program inside
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        auto process = host().spawn({c.program, quote_arg(c.program), std::nullopt, 0});
        ASSERT_FALSE(process);
        EXPECT_EQ(process.error().text(), c.text);
    }
}

TEST_F(Spawn, ProgramSearchFindsCmdAndGivesExitCodes) {
    EXPECT_EQ(run("cmd", "cmd /c exit 7"), 7u);
    EXPECT_EQ(run("cmd.exe", "cmd.exe /c exit 0"), 0u);
    // The code for a command cmd cannot find: Windows' cmd gives 9009; the emulation's gives 1, as
    // a POSIX exit status holds only 8 bits.
#ifdef _WIN32
    constexpr uint32_t kNotFound = 9009;
#else
    constexpr uint32_t kNotFound = 1;
#endif
    EXPECT_EQ(run("C:\\windows\\system32\\cmd.exe", "cmd /c velkor-bogus-command 2>nul"),
              kNotFound);
}

// What a started cmd writes to this process's standard streams, which it may inherit.
std::string streams_seen_by(const test::ScratchFolder& scratch, uint32_t flags) {
    const std::string capture = scratch / "streams.txt";
    std::optional<OsResult<std::unique_ptr<Process>>> process;
    {
        test::RedirectedStreams redirected(scratch.host_path(capture));
        process = host().spawn({"cmd", "cmd /c echo shown & rmdir " + quote_arg(scratch / "Games"),
                                std::nullopt, flags});
        if (*process) (void)(**process)->wait();
    }
    EXPECT_TRUE(*process);
    const std::string seen = read_text(capture);
    (void)host().remove_file(capture);
    return seen;
}

TEST_F(Spawn, AProcessWithoutAWindowWritesNothingToOurStreams) {
    ASSERT_TRUE(host().create_dir_all(scratch_ / "Games"));
    ASSERT_TRUE(host().write_file(scratch_ / "Games\\left.txt", "x"));
    const std::string shown = streams_seen_by(scratch_, 0);
    EXPECT_NE(shown.find("shown"), std::string::npos) << shown;
    // rmdir's complaint, on the standard error, in the system's words.
    EXPECT_NE(shown.find(os_error(145).message), std::string::npos) << shown;
    EXPECT_EQ(streams_seen_by(scratch_, CREATE_NO_WINDOW), "");
}

#ifndef _WIN32
// The emulation hands a child its Windows command line in VELKOR_CMDLINE: a value inherited from
// further up, which does not describe this process, is not taken for its own.
TEST_F(Spawn, StaleInheritedCommandLineIsIgnored) {
    test::ScopedEnv stale("VELKOR_CMDLINE", "other.exe /unrelated");
    std::vector<std::string> args = host().command_line_args();
    ASSERT_FALSE(args.empty());
    EXPECT_EQ(args[0], self());
    for (const std::string& a : args) EXPECT_NE(a, "/unrelated");
}
#endif

TEST_F(Spawn, CmdStartRunsDetachedInTheGivenFolder) {
    const std::string folder = scratch_ / "Games\\My Game";
    ASSERT_TRUE(host().create_dir_all(folder));
    // As the launcher does for a program that needs elevation: cmd /c start "" /D folder program.
    std::string line = "cmd /c start " + quote_arg("") + " /D " + quote_arg(folder) + " " +
                       quote_arg(self()) + " extra";
    EXPECT_EQ(run("cmd", line), 0u);
    std::string seen = wait_for_file(echo_file_);
    EXPECT_NE(seen.find("[extra]\n"), std::string::npos) << seen;
    EXPECT_NE(seen.find("cwd " + scratch_.host_path(folder) + "\n"), std::string::npos) << seen;
}

TEST_F(Spawn, LetGoChildOutlivesItsHandle) {
    {
        auto process = host().spawn({self(), quote_arg(self()) + " detached", std::nullopt, 0});
        ASSERT_TRUE(process);
    }  // released without waiting
    EXPECT_NE(wait_for_file(echo_file_).find("[detached]"), std::string::npos);
}

#ifndef _WIN32
// The states of this process's children, one letter each ("Z" for ended but never reaped). A
// reaped child leaves the list; a running one may still end and be reaped, so only an empty list
// is a result that cannot change.
std::string child_states() {
    std::string states;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        std::ifstream in(entry.path().string() + "/stat");
        std::stringstream s;
        s << in.rdbuf();
        const std::string stat = s.str();
        size_t close = stat.rfind(')');
        if (close == std::string::npos || close + 4 >= stat.size()) continue;
        std::istringstream fields(stat.substr(close + 2));
        char state = 0;
        long parent = 0;
        fields >> state >> parent;
        if (parent == ::getpid()) states += state;
    }
    return states;
}

// A POSIX child that ends stays as a zombie until it is reaped; a Windows process leaves nothing
// behind but its handle, which letting go closes.
TEST_F(Spawn, ReleasedChildrenAreReaped) {
    for (int i = 0; i < 3; ++i) {
        auto process = host().spawn({"cmd", "cmd /c exit 0", std::nullopt, CREATE_NO_WINDOW});
        ASSERT_TRUE(process);
    }
    // Each child ends at once; it is gone only when it has also been reaped.
    for (int i = 0; i < 200 && !child_states().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_EQ(child_states(), "");
}
#endif

// A bare name is looked for in the launcher's folder before the current folder. Two copies of this
// program under one name, each telling where it lives.
TEST_F(Spawn, BareNameIsFoundInTheLaunchersFolderFirst) {
    const std::string name = "velkor-pick-" + std::to_string(std::random_device()());
    const std::string beside = winpath::join(*winpath::parent(self()), name + ".exe");
    const std::string current = scratch_ / ("Work\\" + name + ".exe");
    ASSERT_TRUE(host().create_dir_all(scratch_ / "Work"));
    ASSERT_TRUE(host().copy_file(self(), beside));
    ASSERT_TRUE(host().copy_file(self(), current));
    const fs::path before = fs::current_path();
    const std::string work = scratch_.host_path(scratch_ / "Work");
    fs::current_path(fs::path(std::u8string(work.begin(), work.end())));

    EXPECT_EQ(run(name, name), 0u);
    EXPECT_NE(read_text(echo_file_).find("exe " + beside + "\n"), std::string::npos)
        << read_text(echo_file_);
    const bool removed = host().remove_file(beside).has_value();
    EXPECT_TRUE(removed);
    EXPECT_EQ(run(name, name), 0u);
    EXPECT_NE(read_text(echo_file_).find("exe " + current + "\n"), std::string::npos)
        << read_text(echo_file_);

    fs::current_path(before);
    if (!removed) (void)host().remove_file(beside);
}

}  // namespace
}  // namespace velkor
