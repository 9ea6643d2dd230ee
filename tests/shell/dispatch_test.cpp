#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "app/dispatch/dispatch_command.h"
#include "platform/webview/bridge.h"
#include "support/temp_prefix.h"
#include "update/app.h"

namespace velkor {
namespace {

using namespace std::chrono_literals;

class NullApp final : public AppHandle {
  public:
    std::optional<int> exit_code;
    void request_exit(int code) override { exit_code = code; }
    bool exit_requested() const override { return exit_code.has_value(); }
    bool emit(std::string_view, std::string) override { return true; }
};

// Collects the one answer of a call, from whatever thread sends it.
struct Answers {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<Answer> got;

    std::function<void(Answer)> respond() {
        return [this](Answer a) {
            std::lock_guard lock(mutex);
            got.push_back(std::move(a));
            cv.notify_all();
        };
    }
    std::optional<Answer> wait() {
        std::unique_lock lock(mutex);
        if (!cv.wait_for(lock, 60s, [&] { return !got.empty(); })) return std::nullopt;
        return got.front();
    }
};

class Dispatch : public ::testing::Test {
  protected:
    Call make(std::string name, nlohmann::json args, Answers& answers) {
        Call c;
        c.name = std::move(name);
        c.args = std::move(args);
        c.respond = answers.respond();
        c.app = app_;
        return c;
    }

    test::TempPrefix prefix_;
    std::shared_ptr<NullApp> app_ = std::make_shared<NullApp>();
    std::shared_ptr<SharedApp> state_ = std::make_shared<SharedApp>();
};

TEST_F(Dispatch, OnlyTheNineExactNamesAreCommands) {
    for (const char* name : {"Play", "SETUP_INFO", "play ", " play", "setup-info", "", "checks",
                             "chec", "site\n", "plugin:dialog|open"}) {
        Answers answers;
        EXPECT_FALSE(dispatch_command(make(name, nlohmann::json::object(), answers), state_))
            << name;
        EXPECT_TRUE(answers.got.empty()) << name;
    }
    EXPECT_EQ(command_not_found("play "), "Command play  not found");
    EXPECT_EQ(command_not_found("SETUP_INFO"), "Command SETUP_INFO not found");
}

TEST_F(Dispatch, InlineCommandsAnswerBeforeReturning) {
    Answers answers;
    ASSERT_TRUE(dispatch_command(make("setup_info", nlohmann::json::object(), answers), state_));
    ASSERT_EQ(answers.got.size(), 1u);
    ASSERT_TRUE(answers.got[0].ok);
    auto info = nlohmann::json::parse(answers.got[0].value);
    EXPECT_EQ(info["default_dir"], "C:\\Games\\Velkor");
    EXPECT_EQ(info["need_bytes"], 8589934592ULL);
    EXPECT_EQ(info["version"], "0.3.1");
    // Compact, keys in the record's order.
    EXPECT_TRUE(answers.got[0].value.starts_with("{\"game_dir\":")) << answers.got[0].value;
    EXPECT_NE(answers.got[0].value.find("\"need_bytes\":8589934592,\"uninstall\":"),
              std::string::npos);
}

struct ArgCase {
    const char* name;
    const char* args;
    const char* error;
};

TEST_F(Dispatch, InlineArgumentsAreReadInOrderBeforeTheBodyRuns) {
    const ArgCase cases[] = {
        {"free_space", R"({})",
         "invalid args `path` for command `free_space`: command free_space missing required key "
         "path"},
        {"free_space", R"({"path": 5})",
         "invalid args `path` for command `free_space`: invalid type: integer `5`, expected a "
         "string"},
        {"install", R"({"path": "C:\\Games\\Velkor"})",
         "invalid args `desktop` for command `install`: command install missing required key "
         "desktop"},
        {"install", R"({"desktop": true})",
         "invalid args `path` for command `install`: command install missing required key path"},
        {"install", R"({"path": null, "desktop": "yes"})",
         "invalid args `path` for command `install`: invalid type: null, expected a string"},
        {"install", R"({"path": "C:\\Games\\Velkor", "desktop": "yes"})",
         "invalid args `desktop` for command `install`: invalid type: string \"yes\", expected a "
         "boolean"},
    };
    for (const auto& c : cases) {
        Answers answers;
        ASSERT_TRUE(dispatch_command(make(c.name, nlohmann::json::parse(c.args), answers), state_));
        ASSERT_EQ(answers.got.size(), 1u) << c.args;
        EXPECT_FALSE(answers.got[0].ok);
        EXPECT_EQ(answers.got[0].value, c.error);
    }
    EXPECT_FALSE(app_->exit_code);
}

TEST_F(Dispatch, TaskCommandsAreHandledAndAnsweredLater) {
    // The task reads its own argument: a mistyped one is answered from the task.
    const ArgCase cases[] = {
        {"site", R"({"path": 5})",
         "invalid args `path` for command `site`: invalid type: integer `5`, expected a string"},
        {"check", R"({"full": "yes"})",
         "invalid args `full` for command `check`: invalid type: string \"yes\", expected a "
         "boolean"},
        {"check", R"({})",
         "invalid args `full` for command `check`: command check missing required key full"},
        {"site", R"({"path": "/nope"})", "not allowed"},
    };
    for (const auto& c : cases) {
        Answers answers;
        ASSERT_TRUE(dispatch_command(make(c.name, nlohmann::json::parse(c.args), answers), state_));
        auto answer = answers.wait();
        ASSERT_TRUE(answer) << c.name << " " << c.args;
        EXPECT_FALSE(answer->ok);
        EXPECT_EQ(answer->value, c.error);
    }
}

TEST_F(Dispatch, AFaultInAnInlineCommandEndsOnlyThatCall) {
    Call c;
    c.name = "setup_info";
    c.respond = [](Answer) { throw std::runtime_error("broken answer channel"); };
    EXPECT_TRUE(dispatch_command(std::move(c), state_));
    // Without an application handle the body cannot run: the call ends unanswered.
    Answers answers;
    Call bare = make("uninstall", nlohmann::json::object(), answers);
    bare.app = nullptr;
    EXPECT_TRUE(dispatch_command(std::move(bare), state_));
    EXPECT_TRUE(answers.got.empty());
}

// Once a command has asked for the exit, the launcher starts no further call: the page's check
// after an install that handed over gets no answer rather than an error.
TEST_F(Dispatch, CallsAfterAnExitRequestAreNotStarted) {
    app_->request_exit(0);
    // Inline commands answer before dispatch returns, so an answer would be here already.
    for (const char* name : {"setup_info", "uninstall_info", "free_space"}) {
        Answers answers;
        EXPECT_TRUE(dispatch_command(make(name, {{"path", "C:\\"}}, answers), state_)) << name;
        std::lock_guard lock(answers.mutex);
        EXPECT_TRUE(answers.got.empty()) << name << " was answered";
    }
}

}  // namespace
}  // namespace velkor
