// The command surface through the headless driver: dispatcher texts, tasks, setup commands.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/host.h"
#include "support/invoke_session.h"
#include "support/temp_prefix.h"
#include "support/test_game.h"

namespace velkor {
namespace {

using test::InvokeSession;
using json = nlohmann::json;

// Each test gets its own test::TempPrefix, built before the test body runs; InstalledDriver
// derives from this fixture and uses prefix_ to turn Windows paths into host paths.
class InvokeCommands : public ::testing::Test {
  protected:
    test::TempPrefix prefix_;
};

// Names are matched exactly: a change of case, a blank before or after, a tab, a hyphen for the
// underscore, an empty name and a name one letter longer than a command are all unknown.
TEST_F(InvokeCommands, NamesThatAreNotCommandsAreRejected) {
    InvokeSession s;
    for (const char* name : {"Play", "SETUP_INFO", "play ", " play", "Setup_Info", "free-space",
                             "install\t", "", "updates"}) {
        auto r = s.call(name);
        ASSERT_TRUE(r.answered) << name;
        EXPECT_FALSE(r.ok) << name;
        // The error text holds the name as sent, so the empty name gives "Command  not found" with
        // two blanks.
        EXPECT_EQ(r.error, std::string("Command ") + name + " not found");
    }
    // Unknown names end nothing: the driver still exits with 0 once its input ends.
    EXPECT_EQ(s.wait_exit(), 0);
}

// One rejected call: the command, its arguments object and the exact error text the driver must
// answer with.
struct ArgCase {
    const char* cmd;
    json args;
    const char* error;
};

// Each error has the form "invalid args `key` for command `cmd`: detail", where the detail names
// either a missing required key or the JSON type found; an array in place of the arguments object
// is reported as the missing key, not as a type error.
TEST_F(InvokeCommands, ArgumentsAreCheckedWithTheDispatchersTexts) {
    const ArgCase cases[] = {
        {"install",
         {{"path", "C:\\Games\\Velkor"}},
         "invalid args `desktop` for command `install`: command install missing required key "
         "desktop"},
        {"install",
         {{"path", 7}, {"desktop", true}},
         "invalid args `path` for command `install`: invalid type: integer `7`, expected a string"},
        {"free_space", json::object(),
         "invalid args `path` for command `free_space`: command free_space missing required key "
         "path"},
        {"free_space", json::array({"C:\\"}),
         "invalid args `path` for command `free_space`: command free_space missing required key "
         "path"},
        {"free_space",
         {{"path", nullptr}},
         "invalid args `path` for command `free_space`: invalid type: null, expected a string"},
        {"free_space",
         {{"path", 1.5}},
         "invalid args `path` for command `free_space`: invalid type: floating point `1.5`, "
         "expected a string"},
        // Read by the task, after the dispatcher has returned.
        {"site",
         {{"path", 5}},
         "invalid args `path` for command `site`: invalid type: integer `5`, expected a string"},
        {"site", json::object(),
         "invalid args `path` for command `site`: command site missing required key path"},
        {"check",
         {{"full", "true"}},
         "invalid args `full` for command `check`: invalid type: string \"true\", expected a "
         "boolean"},
        {"check",
         {{"full", nullptr}},
         "invalid args `full` for command `check`: invalid type: null, expected a boolean"},
    };
    // One session serves every case, so a rejected call must leave the driver ready for the next
    // one.
    InvokeSession s;
    for (const auto& c : cases) {
        auto r = s.call(c.cmd, c.args);
        // The command and arguments are printed so a case that gets no answer can be found.
        ASSERT_TRUE(r.answered) << c.cmd << " " << c.args;
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, c.error);
    }
    // A line without "args" is a call with an empty arguments object.
    auto r = s.wait_answer(s.send_without_args("free_space"));
    EXPECT_EQ(r.error,
              "invalid args `path` for command `free_space`: command free_space missing required "
              "key path");
    EXPECT_EQ(s.wait_exit(), 0);
}

// Four malformed lines come first: text that is not JSON, an object without "cmd", a "cmd" that is
// not a string, and an array in place of an object.
TEST_F(InvokeCommands, MalformedLinesAreReportedAndSkipped) {
    InvokeSession s;
    s.send_raw("not json");
    s.send_raw("{\"args\": {}}");
    s.send_raw("{\"cmd\": 5}");
    s.send_raw("[\"setup_info\"]");
    // Lines ended by CR LF: a blank one is skipped, a call is a call.
    s.send_raw("\r");
    // The trailing CR is dropped before the line is parsed, so this is an ordinary setup_info
    // call.
    auto r = s.wait_answer(s.send_raw("{\"cmd\": \"setup_info\"}\r", true));
    ASSERT_TRUE(r.ok) << r.error;
    r = s.call("setup_info");
    ASSERT_TRUE(r.ok) << r.error;
    const auto lines = s.lines();
    // Six lines: one report for each malformed line, nothing for the blank CR line, then the two
    // answers.
    ASSERT_EQ(lines.size(), 6u);
    for (size_t i = 0; i < 4; ++i) EXPECT_TRUE(lines[i].contains("error")) << lines[i];
    // The raw call is answered as id 1 and the next call as id 2.
    EXPECT_EQ(lines[4]["id"], 1);
    EXPECT_EQ(lines[5]["id"], 2);
    EXPECT_EQ(s.wait_exit(), 0);
}

// The driver's command-line arguments and whether setup_info must report uninstall as true.
struct UninstallCase {
    std::vector<std::string> args;
    bool uninstall;
};

// Only the exact argument "--uninstall" counts, in any position among the arguments; a different
// case, prefix, "=value" suffix or surrounding blank does not.
TEST_F(InvokeCommands, SetupInfoLooksForTheExactUninstallSwitch) {
    const UninstallCase cases[] = {
        {{}, false},
        {{"--uninstall"}, true},
        {{"--Uninstall"}, false},
        {{"/uninstall"}, false},
        {{"--uninstall=yes"}, false},
        {{"-uninstall"}, false},
        {{" --uninstall"}, false},
        {{"--uninstall "}, false},
        {{"x", "--uninstall", "y"}, true},
        {{"--site-base", "https://127.0.0.1:1", "--uninstall"}, true},
    };
    for (const auto& c : cases) {
        // A new driver is started for each case, because the switch is a process argument.
        InvokeSession s({.args = c.args});
        auto r = s.call("setup_info");
        ASSERT_TRUE(r.ok) << r.error;
        // Compact, keys in the record's order.
        EXPECT_EQ(
            s.raw_lines().back(),
            std::string(
                "{\"id\":1,\"ok\":{\"game_dir\":null,\"default_dir\":\"C:\\\\Games\\\\Velkor\",") +
                "\"need_bytes\":8589934592,\"uninstall\":" + (c.uninstall ? "true" : "false") +
                ",\"version\":\"0.3.1\"}}")
            << testing::PrintToString(c.args);
        // Each driver exits with 0 once its session ends.
        EXPECT_EQ(s.wait_exit(), 0);
    }
}

// The driver copied to where an installed launcher lives, beside its "launcher.json".
class InstalledDriver : public InvokeCommands {
  protected:
    // The folder is created through host() first, because copy_file does not create the missing
    // parent folders.
    void SetUp() override {
        ASSERT_TRUE(host().create_dir_all("C:\\Games\\Velkor"));
        // host_path maps the Windows path to where it lies on the host under the prefix.
        program_ = prefix_.host_path("C:\\Games\\Velkor\\Velkor.exe");
        std::filesystem::copy_file(VELKOR_BUILD_DIR "/velkor-invoke" VELKOR_EXE_SUFFIX, program_);
    }
    // Host path of the copied driver; tests start it through Options::program.
    std::string program_;
};

// Contents to write to launcher.json before a call, or none to remove the file, and the game_dir
// that setup_info must then report.
struct ConfigCase {
    std::optional<std::string> bytes;  // none: no file
    json game_dir;
};

// One session serves every case, and the file is rewritten between calls, so each answer shows a
// fresh read. Only a string game_dir in a well-formed object, or a string first element of an
// array, is reported; the empty string is kept as "". A number, a duplicate key, trailing text,
// leading bytes before the brace and the other malformed files all give null.
TEST_F(InstalledDriver, SetupInfoReadsLauncherJsonAnewOnEveryCall) {
    const ConfigCase cases[] = {
        {std::nullopt, nullptr},
        {R"({"game_dir": null})", nullptr},
        {R"({})", nullptr},
        {R"({"other": "D:\\Games"})", nullptr},
        {R"(["D:\\Games"])", "D:\\Games"},
        {"{\n  \"game_dir\": \"C:\\\\Games\\\\Velkor\"\n}", "C:\\Games\\Velkor"},
        {R"({"game_dir": ""})", ""},
        {R"({"game_dir": 5})", nullptr},
        {R"({"game_dir": "a", "game_dir": "b"})", nullptr},
        {R"({"game_dir": "C:\\Games"} x)", nullptr},
        {"\xEF\xBB\xBF{\"game_dir\": \"C:\\\\Games\"}", nullptr},
        {"{\"game_dir\": \"\xC3\x28\"}", nullptr},
        {R"([])", nullptr},
    };
    InvokeSession s({.program = program_});
    for (const auto& c : cases) {
        const std::string file = "C:\\Games\\Velkor\\launcher.json";
        if (c.bytes) {
            ASSERT_TRUE(host().write_file(file, *c.bytes));
        } else {
            (void)host().remove_file(file);
        }
        auto r = s.call("setup_info");
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.value["game_dir"], c.game_dir) << c.bytes.value_or("(no file)");
        // This driver was started without --uninstall, so the flag stays false whatever the file
        // holds.
        EXPECT_EQ(r.value["uninstall"], false);
    }
    EXPECT_EQ(s.wait_exit(), 0);
}

TEST_F(InstalledDriver, AnExitRequestEndsTheDriverOnceTheCommandHasAnswered) {
    // A game_dir and a test game at system\Vathe.exe, so that play answers ok.
    ASSERT_TRUE(host().write_file("C:\\Games\\Velkor\\launcher.json",
                                  "{\"game_dir\": \"C:\\\\Games\\\\Velkor\"}"));
    ASSERT_TRUE(host().create_dir_all("C:\\Games\\Velkor\\system"));
    ASSERT_TRUE(host().write_file("C:\\Games\\Velkor\\system\\Vathe.exe", test::test_game()));
    InvokeSession s({.program = program_});
    // send only writes the call and returns its id; setup_info follows right away, before play is
    // answered.
    const int play = s.send("play");
    s.send("setup_info");
    EXPECT_EQ(s.wait_exit(), 0);
    const auto lines = s.raw_lines();
    // Exactly two lines: the answer to play, then the exit line; the setup_info sent after play
    // gets no answer.
    ASSERT_EQ(lines.size(), 2u) << testing::PrintToString(lines);
    EXPECT_EQ(lines[0], "{\"id\":" + std::to_string(play) + ",\"ok\":null}");
    EXPECT_EQ(lines[1], "{\"exit\":0}");
    EXPECT_EQ(s.exit_line(), 0);
    test::remove_when_ended(prefix_.host_path("C:\\Games\\Velkor\\system\\Vathe.exe"));
}

// The drive is taken from the front of the path; a drive letter the prefix lacks gives "no such
// drive".
TEST_F(InvokeCommands, FreeSpaceReportsTheDriveOrNoSuchDrive) {
    InvokeSession s;
    auto r = s.call("free_space", {{"path", "C:\\Games\\Velkor"}});
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_TRUE(r.value.is_object());
    // The drive root is asked directly; free space can change between the two readings, so only
    // total is compared exactly.
    const auto expected = host().disk_space("C:\\");
    ASSERT_TRUE(expected);
    EXPECT_EQ(r.value["drive"], "C:");
    EXPECT_EQ(r.value["total"], expected->total);
    EXPECT_LE(r.value["free"].get<uint64_t>(), r.value["total"].get<uint64_t>());
    // Compact, keys in the record's order.
    EXPECT_EQ(s.raw_lines().back(), "{\"id\":1,\"ok\":{\"free\":" + r.value["free"].dump() +
                                        ",\"total\":" + r.value["total"].dump() +
                                        ",\"drive\":\"C:\"}}");

    r = s.call("free_space", {{"path", "X:\\Games\\Velkor"}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "no such drive");
    // The path is taken exactly as sent.
    r = s.call("free_space", {{"path", " C:\\Games"}});
    EXPECT_EQ(r.error, "no such drive");
    EXPECT_EQ(s.wait_exit(), 0);
}

TEST_F(InvokeCommands, TasksInFlightAreAllAnswered) {
    // Both bases point at port 9 on loopback.
    InvokeSession s({.args = {"--site-base", "https://127.0.0.1:9", "--download-base",
                              "https://127.0.0.1:9/"}});
    const int a = s.send("site", {{"path", "/api/status"}});
    // "/nope" is refused with "not allowed", while "/api/status" is let through to the connection
    // and fails there.
    const int b = s.send("site", {{"path", "/nope"}});
    // Wrong types for check are reported as answers to these ids, not at the time of sending.
    const int c = s.send("check", {{"full", "no"}});
    const int d = s.send("check", {{"full", 0}});
    // An inline call is answered while the tasks run.
    auto info = s.call("setup_info");
    EXPECT_TRUE(info.ok);
    for (int id : {a, b, c, d}) EXPECT_TRUE(s.wait_answer(id).answered) << id;
    EXPECT_FALSE(s.wait_answer(a).ok);  // nothing listens on the site's port
    EXPECT_EQ(s.wait_answer(b).error, "not allowed");
    EXPECT_EQ(
        s.wait_answer(c).error,
        "invalid args `full` for command `check`: invalid type: string \"no\", expected a boolean");
    EXPECT_EQ(
        s.wait_answer(d).error,
        "invalid args `full` for command `check`: invalid type: integer `0`, expected a boolean");
    EXPECT_EQ(s.wait_exit(), 0);
}

// Closing input while tasks are running: the driver writes their answers before it exits, so
// answer_now finds both after the exit.
TEST_F(InvokeCommands, EndOfInputWaitsForTheTasksAnswers) {
    InvokeSession s({.args = {"--site-base", "https://127.0.0.1:9"}});
    const int a = s.send("site", {{"path", "/api/status"}});
    // An integer is a wrong type for full, so this task answers with an error.
    const int b = s.send("check", {{"full", 1}});
    s.close_input();
    EXPECT_EQ(s.wait_exit(), 0);
    EXPECT_TRUE(s.answer_now(a).has_value());
    EXPECT_TRUE(s.answer_now(b).has_value());
}

// VELKOR_TEST_FAULT=site makes each site task fault without an answer; inline calls and other
// tasks still answer, and the exit is not held back by the missing answers.
TEST_F(InvokeCommands, ATaskThatFaultsSendsNoAnswerAndTheNextCallsAreAnswered) {
    InvokeSession s(
        {.args = {"--site-base", "https://127.0.0.1:9"}, .env = {{"VELKOR_TEST_FAULT", "site"}}});
    const int faulty = s.send("site", {{"path", "/api/status"}});
    // Even a path of the wrong type gets no answer, because the task reads its arguments itself.
    const int faulty_too = s.send("site", {{"path", 5}});
    auto info = s.call("setup_info");
    EXPECT_TRUE(info.ok) << info.error;
    auto check = s.call("check", {{"full", "x"}});
    EXPECT_TRUE(check.answered);
    auto space = s.call("free_space", {{"path", "X:\\"}});
    EXPECT_EQ(space.error, "no such drive");
    // The driver does not wait for answers that will never come.
    EXPECT_EQ(s.wait_exit(), 0);
    EXPECT_FALSE(s.answer_now(faulty).has_value());
    EXPECT_FALSE(s.answer_now(faulty_too).has_value());
}

// An unreadable --roots file ends the driver at start with exit code 2, before any call.
TEST_F(InvokeCommands, AnUnreadableRootListIsRefusedAtStart) {
    InvokeSession s({.args = {"--roots", "/nonexistent/roots.pem"}});
    EXPECT_EQ(s.wait_exit(), 2);
}

}  // namespace
}  // namespace velkor
