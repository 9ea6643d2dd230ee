// Start-up on Windows' own API under wine: the runtime probe over the real registry, the real
// MessageBoxW (caption, text, icon, buttons, answer), the bootstrap against a loopback HTTPS link
// host with a stand-in bootstrapper, and velkor-test-launcher.exe, whose window step fails (a
// runtime is recorded, but none is where the loader looks) with exit code 101.
#include "app/startup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/host.h"
#include "platform/winpath.h"
#include "shell/settings.h"
#include "support/temp_dir.h"
#include "support/temp_prefix.h"
#include "support/test_ca.h"
#include "support/test_server.h"
#include "windows/message_boxes.h"
#include "windows/startup_cases.h"

namespace velkor::test {
namespace {

namespace fs = std::filesystem;

std::string failure_text() {
    return "WebView2 could not be installed automatically.\n\nPlease install \"Microsoft Edge "
           "WebView2 Runtime\" from " +
           settings().runtime_help_domain + " and start Velkor again.";
}

void set_env(const char* name, const std::string& value) {
    SetEnvironmentVariableW(win32::wide(name).c_str(), win32::wide(value).c_str());
}

void unset_env(const char* name) {
    SetEnvironmentVariableW(win32::wide(name).c_str(), nullptr);
}

TEST(RuntimeProbe, RulesOverTheThreeLocationsOfTheRegistry) {
    TempPrefix prefix;
    expect_probe_rules();
}

struct BoxCase {
    const char* name;
    std::string text;
    bool yes_no;
    int press;
    std::vector<int> buttons;
    bool result;
};

TEST(MessageBoxes, ShowsCaptionTextIconAndButtonsAndGivesTrueOnlyForYes) {
    const BoxCase cases[] = {
        {"Yes of Yes/No", kRuntimeQuestion, true, IDYES, {IDYES, IDNO}, true},
        {"No of Yes/No", kRuntimeQuestion, true, IDNO, {IDYES, IDNO}, false},
        {"OK", failure_text(), false, IDOK, {IDOK}, false},
        {"text beyond ASCII",
         "Grüße, Спасибо, 游戏 \xF0\x9F\x8E\xAE",
         true,
         IDYES,
         {IDYES, IDNO},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BoxAnswerer answers({c.press});
        ASSERT_TRUE(answers.hooked());
        EXPECT_EQ(message_box(c.text, c.yes_no), c.result);
        ASSERT_EQ(answers.seen().size(), 1u);
        const ShownBox& box = answers.seen()[0];
        EXPECT_EQ(box.caption, "Velkor");
        EXPECT_EQ(box.text, c.text);
        EXPECT_TRUE(box.information_icon);
        EXPECT_EQ(box.buttons, c.buttons);
    }
}

// The stand-in bootstrapper as the link host serves it, and the setup file's place.
class BootstrapTest : public ::testing::Test {
  protected:
    void SetUp() override {
        forget_runtime();
        ASSERT_FALSE(webview_installed());
        trust_test_ca();
        Settings s = settings();
        s.runtime_link_host = "localhost:" + std::to_string(server_.port());
        set_settings(s);
        setup_file_ = winpath::join(*host().known_folder(KnownFolder::temp), kSetupFileName);
        args_file_ = prefix_.root() + "\\bootstrapper-args.txt";
        set_env("VELKOR_TEST_BOOTSTRAPPER_RECORD", args_file_);
        bootstrapper_ = read_file(VELKOR_BUILD_DIR "/velkor-test-bootstrapper.exe");
        ASSERT_FALSE(bootstrapper_.empty());
        server_.handle("/fwlink/p/", bootstrapper_link(link_body_, link_status_));
    }
    void TearDown() override {
        for (const char* name : {"VELKOR_TEST_BOOTSTRAPPER_RECORD", "VELKOR_TEST_BOOTSTRAPPER_PV",
                                 "VELKOR_TEST_BOOTSTRAPPER_EXIT"})
            unset_env(name);
        forget_runtime();
        set_settings(saved_);
    }

    const Settings saved_ = settings();
    TempPrefix prefix_;
    TestServer server_;
    std::string bootstrapper_;
    std::string link_body_;
    int link_status_ = 200;
    std::string setup_file_;
    std::string args_file_;
};

struct BootstrapCase {
    const char* name;
    bool error_page;                // the link answers 404 with a page instead of the program
    std::optional<std::string> pv;  // what the bootstrapper records
    int exit_code;
    std::deque<int> answers;
    bool installed;      // bootstrap_webview's result
    size_t boxes;        // the question, and the failure message after it
    bool started;        // the bootstrapper ran (and saw its arguments)
    bool runtime_after;  // a runtime is recorded afterwards
};

TEST_F(BootstrapTest, EachOutcome) {
    const BootstrapCase cases[] = {
        {"success with a recorded runtime",
         false,
         "131.0.2903.70",
         0,
         {IDYES},
         true,
         1,
         true,
         true},
        // The runtime gets recorded, but the exit code decides: no recheck.
        {"non-zero exit code", false, "131.0.2903.70", 3, {IDYES, IDOK}, false, 2, true, true},
        {"exit code 0 without a runtime",
         false,
         std::nullopt,
         0,
         {IDYES, IDOK},
         false,
         2,
         true,
         false},
        // The page is written and started: no program, so the start fails.
        {"an error page from the link",
         true,
         "131.0.2903.70",
         0,
         {IDYES, IDOK},
         false,
         2,
         false,
         false},
        {"No", false, "131.0.2903.70", 0, {IDNO}, false, 1, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        forget_runtime();
        server_.clear_requests();
        std::error_code ec;
        fs::remove(args_file_, ec);
        link_status_ = c.error_page ? 404 : 200;
        link_body_ = c.error_page ? "<html>not found</html>" : bootstrapper_;
        if (c.pv) {
            set_env("VELKOR_TEST_BOOTSTRAPPER_PV", *c.pv);
        } else {
            unset_env("VELKOR_TEST_BOOTSTRAPPER_PV");
        }
        set_env("VELKOR_TEST_BOOTSTRAPPER_EXIT", std::to_string(c.exit_code));

        BoxAnswerer answers(c.answers);
        EXPECT_EQ(bootstrap_webview(), c.installed);

        ASSERT_EQ(answers.seen().size(), c.boxes);
        EXPECT_EQ(answers.seen()[0].text, kRuntimeQuestion);
        EXPECT_EQ(answers.seen()[0].buttons, (std::vector<int>{IDYES, IDNO}));
        if (c.boxes == 2) {
            EXPECT_EQ(answers.seen()[1].caption, "Velkor");
            EXPECT_EQ(answers.seen()[1].text, failure_text());
            EXPECT_EQ(answers.seen()[1].buttons, (std::vector<int>{IDOK}));
        }
        const bool asked_yes = c.answers.front() == IDYES;
        ASSERT_EQ(server_.request_count(), asked_yes ? 1u : 0u);
        if (asked_yes) {
            // The default client: no user agent of the launcher's.
            EXPECT_NE(server_.requests()[0].header("User-Agent").value_or(""),
                      "VelkorLauncher/0.3.1");
        }
        EXPECT_EQ(fs::exists(args_file_), c.started);
        if (c.started) {
            EXPECT_EQ(read_file(args_file_), "/silent\n/install\n");
        }
        EXPECT_EQ(webview_installed(), c.runtime_after);
        EXPECT_FALSE(fs::exists(setup_file_)) << setup_file_;
    }
}

// velkor-test-launcher.exe with its standard error in a file, its message boxes answered from
// here.
struct LauncherRun {
    int exit_code = -1;
    std::string error_output;
    std::vector<ShownBox> boxes;
};

LauncherRun run_launcher(const std::string& folder, std::deque<int> answers) {
    LauncherRun run;
    const std::string error_path = folder + "\\launcher-stderr.txt";
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE error = CreateFileW(win32::wide(error_path).c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                               &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (error == INVALID_HANDLE_VALUE) {
        ADD_FAILURE() << "cannot create " << error_path;
        return run;
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdError = error;
    std::wstring line = L"velkor-test-launcher.exe";
    const std::wstring program = win32::wide(VELKOR_BUILD_DIR "/velkor-test-launcher.exe");
    PROCESS_INFORMATION process{};
    const BOOL started = CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0,
                                        nullptr, nullptr, &startup, &process);
    CloseHandle(error);
    if (!started) {
        ADD_FAILURE() << "cannot start velkor-test-launcher.exe: " << GetLastError();
        return run;
    }
    CloseHandle(process.hThread);
    if (!answer_boxes_until_exit(process.hProcess, process.dwProcessId, std::move(answers),
                                 run.boxes)) {
        ADD_FAILURE() << "velkor-test-launcher.exe did not end within 120 s";
        TerminateProcess(process.hProcess, 1);
        WaitForSingleObject(process.hProcess, INFINITE);
    }
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hProcess);
    run.exit_code = static_cast<int>(code);
    run.error_output = read_file(error_path);
    return run;
}

class LauncherTest : public BootstrapTest {};

TEST_F(LauncherTest, InstalledRuntimeGoesToTheWindowStepWhichEndsWith101) {
    // A leftover of a self-replacement beside the launcher goes first.
    const std::string leftover = VELKOR_BUILD_DIR "/Velkor.old.exe";
    { std::ofstream(leftover) << "old"; }
    record(Hive::current_user, kUser, sz("131.0.2903.70"));
    const LauncherRun run = run_launcher(prefix_.root(), {});
    EXPECT_FALSE(fs::exists(leftover));
    EXPECT_TRUE(run.boxes.empty());
    EXPECT_EQ(server_.request_count(), 0u);
    EXPECT_EQ(run.exit_code, 101);
    EXPECT_EQ(run.error_output.rfind("error while running the Velkor launcher: ", 0), 0u)
        << run.error_output;
    // No runtime is where the loader looks: the recorded version has no folder.
    EXPECT_NE(run.error_output.find("WebView2"), std::string::npos) << run.error_output;
}

TEST_F(LauncherTest, BootstrapThenTheWindowStepInTheSameProcess) {
    link_body_ = bootstrapper_;
    set_env("VELKOR_TEST_BOOTSTRAPPER_PV", "131.0.2903.70");
    set_env("VELKOR_TEST_ROOTS", test_ca().ca_cert_path);
    set_env("VELKOR_TEST_RUNTIME_LINK_HOST", settings().runtime_link_host);
    const LauncherRun run = run_launcher(prefix_.root(), {IDYES});
    unset_env("VELKOR_TEST_ROOTS");
    unset_env("VELKOR_TEST_RUNTIME_LINK_HOST");
    ASSERT_EQ(run.boxes.size(), 1u);
    EXPECT_EQ(run.boxes[0].caption, "Velkor");
    EXPECT_EQ(run.boxes[0].text, kRuntimeQuestion);
    EXPECT_EQ(server_.request_count(), 1u);
    EXPECT_EQ(read_file(args_file_), "/silent\n/install\n");
    EXPECT_FALSE(fs::exists(setup_file_));
    EXPECT_EQ(run.exit_code, 101);
    EXPECT_EQ(run.error_output.rfind("error while running the Velkor launcher: ", 0), 0u)
        << run.error_output;
}

TEST_F(LauncherTest, AnsweringNoEndsWithCodeZeroAndNothingElse) {
    set_env("VELKOR_TEST_RUNTIME_LINK_HOST", settings().runtime_link_host);
    const LauncherRun run = run_launcher(prefix_.root(), {IDNO});
    unset_env("VELKOR_TEST_RUNTIME_LINK_HOST");
    ASSERT_EQ(run.boxes.size(), 1u);
    EXPECT_EQ(run.boxes[0].text, kRuntimeQuestion);
    EXPECT_EQ(run.boxes[0].buttons, (std::vector<int>{IDYES, IDNO}));
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.error_output, "");
    EXPECT_EQ(server_.request_count(), 0u);
}

}  // namespace
}  // namespace velkor::test
