// Process start with a Windows command line. This test program is also its own child: started
// with VELKOR_TEST_ECHO set, it writes the arguments and the working folder it sees to that file
// and ends, before any test runs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/host.h"
#include "platform/winpath.h"
#include "support/temp_prefix.h"

namespace velkor {
namespace {

namespace fs = std::filesystem;

const bool echo_child = [] {
    const char* out = std::getenv("VELKOR_TEST_ECHO");
    if (!out || !*out) return false;
    std::string text;
    for (const std::string& arg : host().command_line_args()) text += "[" + arg + "]\n";
    std::error_code ec;
    text += "cwd " + fs::current_path(ec).string() + "\n";
    // Written beside and renamed, so the reader never sees half of it.
    std::string temporary = std::string(out) + ".tmp";
    std::ofstream(temporary) << text;
    fs::rename(temporary, out, ec);
    host().exit_process(0);
    return true;
}();

std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Waits for a file that a detached process writes; gives up after a generous while.
std::string wait_for_file(const std::string& path) {
    for (int i = 0; i < 300 && !fs::exists(path); ++i)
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
    void SetUp() override {
        echo_file_ = prefix_.root() + "/echo.txt";
        ::setenv("VELKOR_TEST_ECHO", echo_file_.c_str(), 1);
    }
    void TearDown() override { ::unsetenv("VELKOR_TEST_ECHO"); }

    test::TempPrefix prefix_;
    std::string echo_file_;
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
        fs::remove(echo_file_);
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
    ASSERT_TRUE(host().create_dir_all("C:\\Games\\My Game"));
    EXPECT_EQ(run(self(), quote_arg(self()), "C:\\Games\\My Game"), 0u);
    EXPECT_NE(read_text(echo_file_).find("cwd " + prefix_.host_path("C:\\Games\\My Game") + "\n"),
              std::string::npos);
    auto missing = host().spawn({self(), quote_arg(self()), "C:\\none", 0});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "The directory name is invalid. (os error 267)");
}

TEST_F(Spawn, StartErrors) {
    ASSERT_TRUE(host().create_dir_all("C:\\bin"));
    ASSERT_TRUE(host().write_file("C:\\bin\\notes.txt", "not a program"));
    ASSERT_TRUE(host().write_file("C:\\bin\\broken.exe", "not a program either"));
    const std::string not_found = "The system cannot find the file specified. (os error 2)";
    const std::string no_path = "The system cannot find the path specified. (os error 3)";
    const std::string no_program = "%1 is not a valid Win32 application. (os error 193)";
    struct Case {
        const char* program;
        std::string text;
    };
    const Case cases[] = {
        {"C:\\bin\\none.exe", not_found},    {"no-such-program", not_found},
        {"C:\\nowhere\\x.exe", no_path},     {"Q:\\x.exe", no_path},
        {"C:\\bin\\notes.txt", no_program},   // no execute permission on this host
        {"C:\\bin\\broken.exe", no_program},  // executable but no program inside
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
    EXPECT_EQ(run("C:\\windows\\system32\\cmd.exe", "cmd /c bogus-command 2>nul"), 1u);
}

// What a started cmd writes to this process's standard streams, which it may inherit.
std::string streams_seen_by(uint32_t flags) {
    const std::string capture =
        fs::temp_directory_path() / ("velkor-streams-" + std::to_string(::getpid()));
    std::fflush(stdout);
    std::fflush(stderr);
    int saved_out = ::dup(1);
    int saved_err = ::dup(2);
    int file = ::open(capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(file, 1);
    ::dup2(file, 2);
    ::close(file);
    auto process =
        host().spawn({"cmd", "cmd /c echo shown & rmdir C:\\Games", std::nullopt, flags});
    if (process) (void)(*process)->wait();
    ::dup2(saved_out, 1);
    ::dup2(saved_err, 2);
    ::close(saved_out);
    ::close(saved_err);
    EXPECT_TRUE(process);
    std::string seen = read_text(capture);
    fs::remove(capture);
    return seen;
}

TEST_F(Spawn, AProcessWithoutAWindowWritesNothingToOurStreams) {
    ASSERT_TRUE(host().create_dir_all("C:\\Games"));
    ASSERT_TRUE(host().write_file("C:\\Games\\left.txt", "x"));
    const std::string shown = streams_seen_by(0);
    EXPECT_NE(shown.find("shown"), std::string::npos) << shown;
    EXPECT_NE(shown.find("The directory is not empty.\n"), std::string::npos) << shown;
    EXPECT_EQ(streams_seen_by(CREATE_NO_WINDOW), "");
}

TEST_F(Spawn, StaleInheritedCommandLineIsIgnored) {
    ::setenv("VELKOR_CMDLINE", "other.exe /unrelated", 1);
    std::vector<std::string> args = host().command_line_args();
    ::unsetenv("VELKOR_CMDLINE");
    ASSERT_FALSE(args.empty());
    EXPECT_EQ(args[0], self());
    for (const std::string& a : args) EXPECT_NE(a, "/unrelated");
}

TEST_F(Spawn, CmdStartRunsDetachedInTheGivenFolder) {
    ASSERT_TRUE(host().create_dir_all("C:\\Games\\My Game"));
    // As the launcher does for a program that needs elevation: cmd /c start "" /D folder program.
    std::string line = "cmd /c start " + quote_arg("") + " /D " + quote_arg("C:\\Games\\My Game") +
                       " " + quote_arg(self()) + " extra";
    EXPECT_EQ(run("cmd", line), 0u);
    std::string seen = wait_for_file(echo_file_);
    EXPECT_NE(seen.find("[extra]\n"), std::string::npos) << seen;
    EXPECT_NE(seen.find("cwd " + prefix_.host_path("C:\\Games\\My Game") + "\n"), std::string::npos)
        << seen;
}

TEST_F(Spawn, LetGoChildOutlivesItsHandle) {
    {
        auto process = host().spawn({self(), quote_arg(self()) + " detached", std::nullopt, 0});
        ASSERT_TRUE(process);
    }  // released without waiting
    EXPECT_NE(wait_for_file(echo_file_).find("[detached]"), std::string::npos);
}

// The states of this process's children, one letter each ("Z" for ended but never reaped). A
// reaped child leaves the list; a running one may still end and be reaped, so only an empty list
// is a result that cannot change.
std::string child_states() {
    std::string states;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        std::string stat = read_text(entry.path().string() + "/stat");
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

// A bare name is looked for in the launcher's folder before the current folder. Two programs of
// one name, each writing where it lives.
TEST_F(Spawn, BareNameIsFoundInTheLaunchersFolderFirst) {
    const std::string name = "velkor-pick-" + std::to_string(::getpid());
    const std::string answer = prefix_.root() + "/picked.txt";
    const auto program = [&](const std::string& where) {
        return "#!/bin/sh\necho " + where + " > '" + answer + "'\n";
    };
    const std::string beside = winpath::join(*winpath::parent(self()), name + ".exe");
    const std::string current = "C:\\Work\\" + name + ".exe";
    ASSERT_TRUE(host().create_dir_all("C:\\Work"));
    ASSERT_TRUE(host().write_file(beside, program("launcher")));
    ASSERT_TRUE(host().write_file(current, program("current")));
    const fs::path before = fs::current_path();
    fs::current_path(prefix_.host_path("C:\\Work"));

    EXPECT_EQ(run(name, name), 0u);
    EXPECT_EQ(read_text(answer), "launcher\n");
    ASSERT_TRUE(host().remove_file(beside));
    EXPECT_EQ(run(name, name), 0u);
    EXPECT_EQ(read_text(answer), "current\n");

    fs::current_path(before);
}

}  // namespace
}  // namespace velkor
