// Velkor.exe's start-up under wine, each path to its end: no runtime recorded asks the question
// (answered No: exit 0, nothing else); a runtime recorded but not there, or one that fails to
// give its environment or controller, ends with exit code 101 and the reason on standard error,
// with no message box.
// windows.h without winsock.h, which Asio (through the start-up header) refuses.
#define WIN32_LEAN_AND_MEAN

#include <gtest/gtest.h>
#include <windows.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/child_pipe.h"
#include "support/standin_run.h"
#include "support/temp_dir.h"
#include "support/temp_prefix.h"
#include "windows/message_boxes.h"
#include "windows/startup_cases.h"

namespace velkor::test {
namespace {

namespace fs = std::filesystem;

const char kErrorPrefix[] = "error while running the Velkor launcher: ";

struct BoxedRun {
    int exit_code = -1;
    std::string error_output;
    std::vector<ShownBox> boxes;
};

// Velkor.exe with these variables (an empty value removes one), its boxes answered in turn.
BoxedRun run_velkor(const ChildPipe::Env& env, std::deque<int> answers) {
    BoxedRun run;
    TempDir dir("velkor-startup");
    const fs::path error_file = dir.path / "stderr.txt";
    auto child = ChildPipe::start(VELKOR_BUILD_DIR "/Velkor.exe", {}, env, error_file.string());
    if (!child) {
        ADD_FAILURE() << child.error();
        return run;
    }
    const DWORD pid = static_cast<DWORD>((*child)->id());
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (!answer_boxes_until_exit(process, pid, std::move(answers), run.boxes)) {
        ADD_FAILURE() << "Velkor.exe did not end within 120 s";
        (*child)->kill();
    }
    CloseHandle(process);
    run.exit_code = (*child)->wait();
    run.error_output = read_file(error_file);
    return run;
}

class VelkorStartup : public ::testing::Test {
  protected:
    void SetUp() override { forget_runtime(); }
    void TearDown() override { forget_runtime(); }
    TempPrefix prefix_;
};

TEST_F(VelkorStartup, NoRuntimeRecordedAsksAndNoEndsWithZero) {
    // A runtime at hand changes nothing: the registry decides.
    StandinRun standin(nlohmann::json::array());
    ChildPipe::Env env = standin.environment();
    // The link host is never asked when the answer is No.
    const BoxedRun run = run_velkor(env, {IDNO});
    ASSERT_EQ(run.boxes.size(), 1u);
    EXPECT_EQ(run.boxes[0].caption, "Velkor");
    EXPECT_EQ(run.boxes[0].text, kRuntimeQuestion);
    // The icon's handle is the process's own: tests/windows/startup_test.cpp checks it in-process.
    EXPECT_EQ(run.boxes[0].buttons, (std::vector<int>{IDYES, IDNO}));
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.error_output, "");
    EXPECT_EQ(standin.session_count(), 0);
}

struct AbsentCase {
    const char* name;
    // The folder the variable names: "" no variable, "empty" an empty folder, "no export" a
    // folder whose EmbeddedBrowserWebView.dll is a DLL without the entry point, else a
    // VELKOR_STANDIN_FAIL mode of the stand-in runtime.
    std::string runtime;
};

TEST_F(VelkorStartup, RuntimeRecordedButUnusableEndsWith101AndTheReason) {
    const AbsentCase cases[] = {
        {"no variable, no runtime installed", ""},
        {"the variable names an empty folder", "empty"},
        {"a DLL without the entry point", "no export"},
        {"the entry point fails", "call"},
        {"the environment's completion reports a failure", "environment"},
        {"the controller's completion reports a failure", "controller"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        forget_runtime();
        record(Hive::current_user, kUser, sz("131.0.2903.70"));
        TempDir folder("velkor-runtime");
        StandinRun standin(nlohmann::json::array());
        ChildPipe::Env env = {{"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", ""}};
        if (c.runtime == "empty") {
            env = {{"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", folder.path.string()}};
        } else if (c.runtime == "no export") {
            const fs::path dll = folder.path / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll";
            fs::create_directories(dll.parent_path());
            fs::copy_file("C:\\windows\\system32\\version.dll", dll);
            env = {{"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", folder.path.string()}};
        } else if (!c.runtime.empty()) {
            env = standin.environment();
            env.emplace_back("VELKOR_STANDIN_FAIL", c.runtime);
        }
        const BoxedRun run = run_velkor(env, {});
        EXPECT_TRUE(run.boxes.empty())
            << run.boxes.size()
            << " boxes, the first: " << (run.boxes.empty() ? "" : run.boxes[0].text);
        EXPECT_EQ(run.exit_code, 101);
        EXPECT_EQ(run.error_output.rfind(kErrorPrefix, 0), 0u) << run.error_output;
        EXPECT_GT(run.error_output.size(), sizeof kErrorPrefix) << "no reason given";
    }
}

}  // namespace
}  // namespace velkor::test
