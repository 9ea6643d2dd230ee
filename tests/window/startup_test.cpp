// Start-up: the web-view runtime probe over the registry, and the bootstrap end to end (the real
// start-up in velkor-test-launcher against a loopback HTTPS link host, its message boxes answered
// through the X server).
#include "app/startup.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/host.h"
#include "support/temp_dir.h"
#include "support/temp_prefix.h"
#include "support/test_ca.h"
#include "support/test_server.h"
#include "window/x_session.h"
#include "windows/startup_cases.h"

namespace velkor::test {
namespace {

namespace fs = std::filesystem;

TEST(RuntimeProbe, NewPrefixRecordsTheHostRuntime) {
    TempPrefix prefix;
    EXPECT_TRUE(webview_installed());
}

TEST(RuntimeProbe, RulesOverTheThreeLocations) {
    TempPrefix prefix;
    expect_probe_rules();
}

// Each runtime_version case pins one conversion rule: trailing NULs are dropped, a multi-string
// value becomes its parts joined by newlines, and a plain string without a final NUL keeps an
// inner NUL as it stands.
TEST(RuntimeProbe, VersionText) {
    using namespace std::string_literals;
    EXPECT_EQ(runtime_version(sz("1.2\0\0"s)), "1.2");
    EXPECT_EQ(runtime_version(sz("a\0b\0\0"s, REG_MULTI_SZ)), "a\nb");
    EXPECT_EQ(runtime_version(sz("a\0b"s, REG_SZ)), "a\0b"s);
    // Text that does not convert cleanly still yields a string, with the replacement character in
    // place of the bad unit and the rest kept.
    EXPECT_EQ(runtime_version(RegValue{REG_SZ, {0x00, 0xD8, '1', 0}}),
              "\xEF\xBF\xBD"
              "1");
    // The value type decides before the data does: a QWORD holding version-like text still gives
    // no version.
    EXPECT_EQ(runtime_version(RegValue{REG_QWORD, utf16("1.2.3.4")}), std::nullopt);
}

// Only the first key is accepted; the second is one character short and the third differs only in
// its last character, so the check goes beyond length.
TEST(PublicKey, MustBe32BytesOfBase64) {
    EXPECT_TRUE(public_key_usable("YURPHud+zADBT++6HI5fLu4Mjlx3lUbMAusHpgYP7ls="));
    EXPECT_FALSE(public_key_usable("YURPHud+zADBT++6HI5fLu4Mjlx3lUbMAusHpgYP7l="));
    EXPECT_FALSE(public_key_usable("YURPHud+zADBT++6HI5fLu4Mjlx3lUbMAusHpgYP7lt="));
    EXPECT_FALSE(public_key_usable(""));
}

// The bootstrap, with the launcher's real start-up.
class Bootstrap : public ::testing::Test {
  protected:
    // The bootstrap question only appears when no runtime is recorded, so the runtime is forgotten
    // and its absence asserted before any test starts the launcher.
    void SetUp() override {
        ASSERT_TRUE(x_.ready());
        forget_runtime();
        ASSERT_FALSE(webview_installed());
        const std::string temp = *host().known_folder(KnownFolder::temp);
        setup_file_ = prefix_.host_path(temp + "\\" + kSetupFileName);
        args_file_ = prefix_.root() + "/bootstrapper-args.txt";
        // Tests assign link_body_ and link_status_ after this registration and before
        // start_launcher.
        server_.handle("/fwlink/p/", bootstrapper_link(link_body_, link_status_));
    }

    // A bootstrapper that records its arguments, then runs `then` (shell commands).
    static std::string fake_bootstrapper(const std::string& args_file, const std::string& then) {
        // printf '%s\n' "$@" writes one argument per line, so the arguments /silent and /install
        // are recorded as "/silent\n/install\n".
        return "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + args_file + "'\n" + then + "\n";
    }
    static std::string register_runtime() {
        // Writes the pv value the probe looks for, so a script that runs this leaves
        // webview_installed() true.
        return std::string("'" VELKOR_BUILD_DIR "/velkor-reg' add 'HKLM\\") + kWow +
               "' /v pv /t REG_SZ /d 131.0.2903.70 /f >/dev/null";
    }

    std::unique_ptr<Program> start_launcher() {
        ChildPipe::Env env = x_.env();
        // The launcher fetches the bootstrapper from this loopback server and trusts the test CA
        // for its HTTPS.
        env.emplace_back("VELKOR_TEST_RUNTIME_LINK_HOST",
                         "127.0.0.1:" + std::to_string(server_.port()));
        env.emplace_back("VELKOR_TEST_ROOTS", test_ca().ca_cert_path);
        return std::make_unique<Program>(VELKOR_BUILD_DIR "/velkor-test-launcher",
                                         std::vector<std::string>{}, env);
    }

    std::string recorded_args() const { return read_file(args_file_); }

    // Answers the question with Yes, then expects the failure message, answers it and expects the
    // process to end with code 0 without a window.
    void expect_failure_after_yes(const std::string& screenshot) {
        auto launcher = start_launcher();
        auto question = x_.wait_message_box();
        ASSERT_TRUE(question) << "no question";
        // Return picks the default button, which these tests treat as Yes; the No case uses alt+n.
        x_.key(*question, "Return");
        ASSERT_TRUE(x_.wait_gone(*question));
        auto failure = x_.wait_message_box();
        ASSERT_TRUE(failure) << "no failure message";
        // Waiting for paint keeps the screenshot from catching an empty box.
        EXPECT_TRUE(x_.wait_painted(*failure, 4));
        x_.screenshot(screenshot);
        x_.key(*failure, "Return");
        EXPECT_EQ(launcher->wait_exit(), 0);
        // A zero timeout checks only the present state: no main window exists once the launcher
        // has exited.
        EXPECT_TRUE(x_.wait_windows("Velkor", "WM_WINDOW_ROLE", "\"main\"", std::chrono::seconds(0))
                        .empty());
        // Whatever the outcome, no downloaded setup file is left in the temporary folder, and the
        // link is asked exactly once.
        EXPECT_FALSE(fs::exists(setup_file_)) << setup_file_;
        EXPECT_EQ(server_.request_count(), 1u);
    }

    TempPrefix prefix_;
    XSession x_;
    TestServer server_;
    std::string link_body_;
    int link_status_ = 200;
    std::string setup_file_;
    std::string args_file_;
};

TEST_F(Bootstrap, InstalledRuntimeOpensTheWindowInTheSameProcess) {
    // The fake bootstrapper registers the runtime and reports success, the one path that should
    // lead on to the window.
    link_body_ = fake_bootstrapper(args_file_, register_runtime() + "\nexit 0");
    auto launcher = start_launcher();
    auto question = x_.wait_message_box();
    ASSERT_TRUE(question) << "no question";
    EXPECT_TRUE(x_.wait_painted(*question, 4));
    x_.screenshot("runtime-question");
    x_.key(*question, "Return");

    auto window = x_.wait_main_window();
    ASSERT_TRUE(window) << "the window did not open after the bootstrap";
    // The launcher passed exactly two arguments to the bootstrapper.
    EXPECT_EQ(recorded_args(), "/silent\n/install\n");
    EXPECT_FALSE(fs::exists(setup_file_)) << setup_file_;
    ASSERT_EQ(server_.request_count(), 1u);
    // The default client: no user agent of the launcher's.
    EXPECT_NE(server_.requests()[0].header("User-Agent").value_or(""), "VelkorLauncher/0.3.1");
    EXPECT_TRUE(webview_installed());

    // The process is expected to end on its own once the window closes, with code 0.
    x_.close(*window, *launcher);
    EXPECT_EQ(launcher->wait_exit(), 0);
}

TEST_F(Bootstrap, NonZeroExitCodeShowsTheFailureMessage) {
    // The runtime gets recorded, but the exit code decides: no recheck.
    link_body_ = fake_bootstrapper(args_file_, register_runtime() + "\nexit 3");
    expect_failure_after_yes("runtime-failure");
    EXPECT_EQ(recorded_args(), "/silent\n/install\n");
}

TEST_F(Bootstrap, SuccessWithoutARuntimeShowsTheFailureMessage) {
    link_body_ = fake_bootstrapper(args_file_, "exit 0");
    expect_failure_after_yes("runtime-still-missing");
    EXPECT_EQ(recorded_args(), "/silent\n/install\n");
}

TEST_F(Bootstrap, ErrorPageFromTheLinkIsWrittenAndFailsToStart) {
    // The 404 body is still saved as the setup file; starting it is what fails.
    link_status_ = 404;
    link_body_ = "<html>not found</html>";
    expect_failure_after_yes("runtime-error-page");
}

TEST_F(Bootstrap, AnsweringNoEndsWithCodeZeroAndNothingElse) {
    auto launcher = start_launcher();
    auto question = x_.wait_message_box();
    ASSERT_TRUE(question) << "no question";
    x_.key(*question, "alt+n");
    EXPECT_EQ(launcher->wait_exit(), 0);
    // Declining makes no download request and opens no window of any title.
    EXPECT_EQ(server_.request_count(), 0u);
    EXPECT_TRUE(x_.wait_windows("Velkor", "WM_NAME", "", std::chrono::seconds(0)).empty());
}

TEST(StartupFailure, NoDisplayEndsWithCode101AndTheDescription) {
    TempPrefix prefix;
    // WAYLAND_DISPLAY is cleared too, leaving only the X display that does not exist.
    auto result = run_tool("/bin/sh", {"-c", "exec '" VELKOR_BUILD_DIR "/velkor' 2>&1"},
                           {{"DISPLAY", ":no-such-display"}, {"WAYLAND_DISPLAY", ""}});
    EXPECT_EQ(result.code, 101);
    // rfind with position 0 matches only at the start, so this checks that the output begins with
    // the prefix.
    EXPECT_EQ(result.output.rfind("error while running the Velkor launcher: ", 0), 0u)
        << result.output;
}

}  // namespace
}  // namespace velkor::test
