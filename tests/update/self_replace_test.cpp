/*
 * Tests replace_launcher, which fetches the newer launcher release named in the manifest, puts it
 * in place of the running executable and starts it. A fake host gives the executable path, records
 * spawn requests and turns the process-exit call into a thrown Exited. A local test server serves
 * the fixture's served string at the release's object path. Each test checks three things: the
 * outcome (exit code or result text), the requests made, and three files: the executable, the
 * download beside it (.new) and the set-aside previous launcher (.old).
 */
#include "update/self_replace.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/host.h"
#include "shell/folders.h"
#include "shell/http_client.h"
#include "shell/runtime.h"
#include "shell/settings.h"
#include "support/fake_host.h"
#include "support/pool_task.h"
#include "support/temp_prefix.h"
#include "support/test_ca.h"
#include "support/test_server.h"
#include "update/sha256.h"

namespace velkor {
namespace {

constexpr const char* kExe = "C:\\Velkor\\Velkor.exe";
constexpr const char* kNew = "C:\\Velkor\\Velkor.new.exe";
constexpr const char* kOld = "C:\\Velkor\\Velkor.old.exe";
// Distinct contents for the old launcher and the release, so the file checks can tell which bytes
// ended up where.
const std::string kOldLauncher = "old launcher bytes";
const std::string kRelease = "new launcher release, version 0.4";

// Thrown by the fake exit hook. A call that would end the process instead unwinds to
// replace_or_exit, carrying the exit code.
struct Exited {
    int code;
};

class SelfReplace : public ::testing::Test {
  public:
    // Points download_base at the server's /bucket/ path, so the release object
    // launcher/Velkor-0.4.exe resolves to the one route the server handles.
    void SetUp() override {
        test::trust_test_ca();
        Settings s = settings();
        s.download_base = server.url("/bucket/");
        set_settings(s);
        server.handle("/bucket/launcher/Velkor-0.4.exe",
                      [this](const test::TestRequest& r) { return test::serve_bytes(r, served); });
        // The hook reads exe_path when it is called, so a case can change the executable's name
        // after SetUp.
        fake.current_exe_hook = [this] { return OsResult<std::string>(exe_path); };
        // Each spawn request is recorded before the optional failure, so tests can tell whether a
        // start was attempted. A successful start returns a process whose wait reports 0.
        fake.spawn_hook =
            [this](const SpawnRequest& request) -> OsResult<std::unique_ptr<Process>> {
            spawned.push_back(request);
            if (spawn_error) return std::unexpected(os_error(*spawn_error));
            struct Started : Process {
                OsResult<uint32_t> wait() override { return 0u; }
            };
            return std::make_unique<Started>();
        };
        fake.exit_process_hook = [](int code) { throw Exited{code}; };
        ASSERT_TRUE(host().create_dir_all("C:\\Velkor"));
        // A configured game folder is needed: the NothingToDo cases show that a missing config or
        // a null game_dir skips the update.
        ASSERT_TRUE(host().write_file("C:\\Velkor\\launcher.json",
                                      save_config({.game_dir = "C:\\Games\\Velkor"})));
        ASSERT_TRUE(host().write_file(kExe, kOldLauncher));
        // The manifest offers version 0.4, with the digest and size of kRelease, so the served
        // bytes match by default.
        manifest.launcher = LauncherRelease{"0.4", "launcher/Velkor-0.4.exe", sha256_hex(kRelease),
                                            kRelease.size()};
    }

    // The outcome, or the exit code when the process was ended.
    struct Outcome {
        // Set only when the exit hook threw. Otherwise result carries replace_launcher's outcome.
        std::optional<int> exit_code;
        std::expected<void, std::string> result;
    };
    // Runs the coroutine on the worker pool through test::run_on and returns its finished Outcome.
    Outcome run() {
        auto client = http_client();
        return test::run_on(worker_pool(), replace_or_exit(client));
    }
    // The exit is caught on the thread that threw it: an exception handed to another thread is
    // counted inside libstdc++, where ThreadSanitizer does not see the counting.
    asio::awaitable<Outcome> replace_or_exit(std::shared_ptr<HttpClient> client) {
        try {
            auto replaced = co_await replace_launcher(*client, manifest);
            co_return Outcome{std::nullopt, std::move(replaced)};
        } catch (const Exited& e) {
            // The result is left as an empty success, so tests that expect an exit check
            // exit_code.
            co_return Outcome{e.code, {}};
        }
    }

    // Gives "<absent>" for an unreadable file, so expect_files compares presence and content in
    // one string.
    std::string file(const char* path) {
        auto bytes = host().read_file(path);
        return bytes ? *bytes : "<absent>";
    }
    void expect_files(const std::string& exe, const std::string& fresh, const std::string& old) {
        EXPECT_EQ(file(kExe), exe);
        EXPECT_EQ(file(kNew), fresh);
        EXPECT_EQ(file(kOld), old);
    }

    test::TempPrefix prefix;
    test::FakeHost fake;
    std::string served = kRelease;  // before the server, which reads it until it stops
    test::TestServer server;
    std::string exe_path = kExe;
    // When set, the fake spawn fails with os_error of this code.
    std::optional<int> spawn_error;
    std::vector<SpawnRequest> spawned;
    Manifest manifest;
};

// A leftover .old is replaced by the previous launcher, and the release becomes the executable.
// The new launcher is started once, with its own path as the only argument and its folder as the
// working directory, and the process then exits with code 0 after one download.
TEST_F(SelfReplace, ReplacesStartsTheNewOneAndEnds) {
    ASSERT_TRUE(host().write_file(kOld, "leftover"));
    const Outcome outcome = run();
    EXPECT_EQ(outcome.exit_code, 0);
    expect_files(kRelease, "<absent>", kOldLauncher);
    ASSERT_EQ(spawned.size(), 1u);
    EXPECT_EQ(spawned[0].program, kExe);
    EXPECT_EQ(split_command_line(spawned[0].command_line), std::vector<std::string>{kExe});
    EXPECT_EQ(spawned[0].working_dir, std::optional<std::string>("C:\\Velkor"));
    ASSERT_EQ(server.request_count(), 1u);
    EXPECT_EQ(server.requests()[0].path, "/bucket/launcher/Velkor-0.4.exe");
}

TEST_F(SelfReplace, NothingToDo) {
    struct Case {
        const char* what;
        std::function<void(SelfReplace&)> arrange;
    };
    const std::vector<Case> cases = {
        {"no release", [](SelfReplace& t) { t.manifest.launcher.reset(); }},
        {"other letter case", [](SelfReplace& t) { t.exe_path = "C:\\Velkor\\velkor.exe"; }},
        {"added number", [](SelfReplace& t) { t.exe_path = "C:\\Velkor\\Velkor2.exe"; }},
        {"not newer", [](SelfReplace& t) { t.manifest.launcher->version = "0.3.1"; }},
        {"older", [](SelfReplace& t) { t.manifest.launcher->version = "0.3"; }},
        {"no game folder",
         [](SelfReplace&) { ASSERT_TRUE(host().remove_file("C:\\Velkor\\launcher.json")); }},
        {"game folder null",
         [](SelfReplace&) {
             ASSERT_TRUE(host().write_file("C:\\Velkor\\launcher.json", save_config({})));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The manifest, executable path and config are restored after each case, so one case's
        // change does not carry into the next.
        const Manifest saved_manifest = manifest;
        c.arrange(*this);
        const Outcome outcome = run();
        EXPECT_FALSE(outcome.exit_code);
        EXPECT_TRUE(outcome.result);
        EXPECT_EQ(server.request_count(), 0u);
        expect_files(kOldLauncher, "<absent>", "<absent>");
        manifest = saved_manifest;
        exe_path = kExe;
        ASSERT_TRUE(host().write_file("C:\\Velkor\\launcher.json",
                                      save_config({.game_dir = "C:\\Games\\Velkor"})));
    }
}

// A body one byte short, one byte longer or one byte changed, or a digest written in upper case,
// all give the same damaged text. The upper-case case shows the digest is matched as exact
// lower-case text. Nothing is spawned, and the leftover .old is kept.
TEST_F(SelfReplace, DamagedReleasesChangeNothing) {
    std::string changed = kRelease;
    // Flips the lowest bit of byte 5: the length stays the same and only the content differs.
    changed[5] ^= 0x01;
    std::string upper = sha256_hex(kRelease);
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        const char* what;
        std::string body;
        std::string sha256;
    };
    const std::vector<Case> cases = {
        {"one byte short", kRelease.substr(0, kRelease.size() - 1), sha256_hex(kRelease)},
        {"one byte longer", kRelease + "x", sha256_hex(kRelease)},
        {"one byte changed", changed, sha256_hex(kRelease)},
        {"upper-case digest", kRelease, upper},
    };
    ASSERT_TRUE(host().write_file(kOld, "leftover"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        served = c.body;
        manifest.launcher->sha256 = c.sha256;
        const Outcome outcome = run();
        ASSERT_FALSE(outcome.exit_code);
        ASSERT_FALSE(outcome.result);
        EXPECT_EQ(outcome.result.error(), "the launcher update is damaged: try again later");
        expect_files(kOldLauncher, "<absent>", "leftover");
        EXPECT_TRUE(spawned.empty());
    }
}

// A reference request through the same client to the missing object gives the text of
// check_status. replace_launcher must return exactly that text and leave the files as they were. A
// failure to read the executable's path returns the OS error's own text.
TEST_F(SelfReplace, RequestFailuresGiveTheClientsText) {
    manifest.launcher->object = "launcher/missing.exe";
    auto client = http_client();
    auto reference =
        test::run_on(worker_pool(), client->get(server.url("/bucket/launcher/missing.exe")));
    ASSERT_TRUE(reference);
    auto status_text = (*reference)->check_status();
    ASSERT_FALSE(status_text);
    const Outcome outcome = run();
    ASSERT_FALSE(outcome.result);
    EXPECT_EQ(outcome.result.error(), status_text.error());
    expect_files(kOldLauncher, "<absent>", "<absent>");

    fake.current_exe_hook = [] { return OsResult<std::string>(std::unexpected(os_error(5))); };
    const Outcome no_exe = run();
    ASSERT_FALSE(no_exe.result);
    EXPECT_EQ(no_exe.result.error(), os_error(5).text());
}

// Failed steps leave the three files as the replacement's roll-back promises.
TEST_F(SelfReplace, FailedStepsRollBack) {
    // One failing step: how to arrange it, the expected error text, and the expected contents of
    // the executable, .new and .old afterwards.
    struct Case {
        const char* what;
        std::function<void(SelfReplace&)> arrange;
        std::string error;
        std::string exe, fresh, old;
    };
    const std::string denied = os_error(5).text();
    // Builds an arrangement whose rename hook fails only the one rename from `from` to `to` and
    // passes every other rename to the base host.
    auto fail_rename = [](std::string from, std::string to) {
        return [from, to](SelfReplace& t) {
            t.fake.rename_hook = [&t, from, to](const std::string& a,
                                                const std::string& b) -> OsResult<void> {
                if (a == from && b == to) return std::unexpected(os_error(5));
                return t.fake.base().rename(a, b);
            };
        };
    };
    // The expected files show the roll-back. If writing .new fails, nothing moves. If the old
    // launcher cannot be set aside, the download stays at .new. If the release cannot be put in
    // place, .old is empty again, so the old launcher was moved back. If the start fails, the
    // release is back at .new and the old launcher is restored.
    const std::vector<Case> cases = {
        {"writing the release",
         [](SelfReplace& t) {
             t.fake.open_file_hook = [&t](const std::string& path,
                                          OpenMode mode) -> OsResult<std::unique_ptr<FileHandle>> {
                 if (path == kNew) return std::unexpected(os_error(5));
                 return t.fake.base().open_file(path, mode);
             };
         },
         denied, kOldLauncher, "<absent>", "leftover"},
        {"old leftover stays, setting aside fails",
         [&](SelfReplace& t) {
             t.fake.remove_file_hook = [](const std::string&) -> OsResult<void> {
                 return std::unexpected(os_error(5));
             };
             fail_rename(kExe, kOld)(t);
         },
         "cannot update the launcher: " + denied, kOldLauncher, kRelease, "leftover"},
        {"putting the release in place", fail_rename(kNew, kExe),
         "cannot update the launcher: " + denied, kOldLauncher, kRelease, "<absent>"},
        {"starting the new launcher", [](SelfReplace& t) { t.spawn_error = 740; },
         "the new launcher did not start, kept the old one: " + os_error(740).text(), kOldLauncher,
         kRelease, "<absent>"},
    };
    // Each case starts from the executable and a leftover .old. A .new from the case before is
    // removed, ignoring a failure when none exists.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(host().write_file(kExe, kOldLauncher));
        ASSERT_TRUE(host().write_file(kOld, "leftover"));
        (void)host().remove_file(kNew);
        c.arrange(*this);
        const Outcome outcome = run();
        EXPECT_FALSE(outcome.exit_code);
        ASSERT_FALSE(outcome.result);
        EXPECT_EQ(outcome.result.error(), c.error);
        expect_files(c.exe, c.fresh, c.old);
        // The hooks and the spawn failure are cleared, so the next case runs against the plain
        // fake host.
        fake.rename_hook = nullptr;
        fake.remove_file_hook = nullptr;
        fake.open_file_hook = nullptr;
        spawn_error.reset();
    }
}

// Success maps to success. A failed rename maps to its OS text prefixed with "cannot update the
// launcher: ".
TEST(LauncherUpdateError, OnlyFailedRenamesGiveText) {
    EXPECT_TRUE(launcher_update_error(OsResult<void>{}));
    auto failed = launcher_update_error(std::unexpected(os_error(32)));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "cannot update the launcher: " + os_error(32).text());
}

}  // namespace
}  // namespace velkor
