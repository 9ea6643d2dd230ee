/*
 * Tests play, which starts the game named by launch_path for a launcher installed in
 * C:\Games\Velkor according to its launcher.json. The program is the manifest's launch path under
 * the game folder, or a built-in system path when there is no manifest. It is started in its own
 * folder. When a start needs elevation, play retries through "cmd /c start". Manifest paths that
 * leave the game folder are refused. A successful start asks the app to exit with 0; a failure
 * returns a text and leaves the launcher running.
 */
#include "shell/play.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "app/command_glue.h"
#include "platform/host.h"
#include "platform/winpath.h"
#include "shell/folders.h"
#include "support/environment.h"
#include "support/fake_host.h"
#include "support/recording_app.h"
#include "support/system_text.h"
#include "support/temp_prefix.h"
#include "support/test_game.h"

namespace velkor {
namespace {

using test::NoProcess;
using test::RecordingApp;

constexpr const char* kGame = "C:\\Games\\Velkor";

// An installed launcher in C:\Games\Velkor; starts go to the real host unless a test records them.
class PlayTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Reports the installed launcher as the running executable.
        fake.current_exe_hook = []() -> OsResult<std::string> {
            return std::string("C:\\Games\\Velkor\\Velkor.exe");
        };
        ASSERT_TRUE(host().create_dir_all(kGame));
        ASSERT_TRUE(
            host().write_file("C:\\Games\\Velkor\\launcher.json", save_config(Config{kGame})));
    }

    // Replaces the manifest under the shared state's mutex, giving it only a launch path.
    void with_launch(const std::string& launch) {
        std::lock_guard lock(state.mutex);
        state.app.manifest = Manifest{};
        state.app.manifest->launch = launch;
    }

    // errors[n] decides the n-th start: a code makes it fail, while nullopt or an index past the
    // end succeeds with a NoProcess. For example, {kErrorElevationRequired, 5} fails the direct
    // start for elevation, then fails the cmd retry with 5.
    void record_spawns(std::vector<std::optional<int>> errors) {
        fake.spawn_hook = [this,
                           errors](const SpawnRequest& r) -> OsResult<std::unique_ptr<Process>> {
            const size_t n = spawned.size();
            spawned.push_back(r);
            if (n < errors.size() && errors[n]) return std::unexpected(os_error(*errors[n]));
            return std::make_unique<NoProcess>();
        };
    }

    test::TempPrefix prefix;
    test::FakeHost fake;
    SharedApp state;
    RecordingApp app;
    std::vector<SpawnRequest> spawned;
};

// The built-in path mixes separators and has no spaces, so the command line is unquoted. The
// working folder is compared with winpath::equal rather than as text.
TEST_F(PlayTest, WithoutAManifestStartsTheBuiltInPath) {
    record_spawns({});
    ASSERT_TRUE(play(launch_path(state), app));
    ASSERT_EQ(spawned.size(), 1u);
    EXPECT_EQ(spawned[0].program, "C:\\Games\\Velkor\\system/Vathe.exe");
    EXPECT_EQ(spawned[0].command_line, "C:\\Games\\Velkor\\system/Vathe.exe");
    EXPECT_TRUE(spawned[0].working_dir &&
                winpath::equal(*spawned[0].working_dir, "C:\\Games\\Velkor\\system"))
        << spawned[0].working_dir.value_or("<none>");
    EXPECT_EQ(spawned[0].flags, 0u);
    EXPECT_EQ(app.exits, std::vector<int>{0});
}

TEST_F(PlayTest, TheManifestsLaunchPathAndItsFolder) {
    with_launch("bin\\My Game.exe");
    record_spawns({});
    ASSERT_TRUE(play(launch_path(state), app));
    ASSERT_EQ(spawned.size(), 1u);
    EXPECT_EQ(spawned[0].program, "C:\\Games\\Velkor\\bin\\My Game.exe");
    EXPECT_EQ(spawned[0].command_line, "\"C:\\Games\\Velkor\\bin\\My Game.exe\"");
    EXPECT_EQ(spawned[0].working_dir, std::optional<std::string>("C:\\Games\\Velkor\\bin"));
}

TEST_F(PlayTest, ElevationGoesThroughCmdStart) {
    with_launch("My Game\\game.exe");
    record_spawns({kErrorElevationRequired});
    ASSERT_TRUE(play(launch_path(state), app));
    ASSERT_EQ(spawned.size(), 2u);
    EXPECT_EQ(spawned[1].program, "cmd");
    // The empty quoted argument is start's window title, so the following quoted folder and
    // program are not taken as one. /D carries the folder, which is why the cmd spawn has no
    // working_dir and runs without a window.
    EXPECT_EQ(spawned[1].command_line,
              "cmd /c start \"\" /D \"C:\\Games\\Velkor\\My Game\" \"C:\\Games\\Velkor\\My "
              "Game\\game.exe\"");
    EXPECT_EQ(
        split_command_line(spawned[1].command_line),
        (std::vector<std::string>{"cmd", "/c", "start", "", "/D", "C:\\Games\\Velkor\\My Game",
                                  "C:\\Games\\Velkor\\My Game\\game.exe"}));
    EXPECT_EQ(spawned[1].flags, CREATE_NO_WINDOW);
    EXPECT_EQ(spawned[1].working_dir, std::nullopt);
    EXPECT_EQ(app.exits, std::vector<int>{0});
}

TEST_F(PlayTest, ElevationWithoutCmdReportsTheSecondFailure) {
    // The error from the cmd retry, not the elevation error, is what the text reports.
    record_spawns({kErrorElevationRequired, 5});
    auto done = play(launch_path(state), app);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "cannot start the game: " + os_error(5).text());
    EXPECT_TRUE(app.exits.empty());
}

TEST_F(PlayTest, FailureTexts) {
    // The system folder exists, so the built-in program is missing with error 2 rather than
    // failing on its folder.
    ASSERT_TRUE(host().create_dir_all("C:\\Games\\Velkor\\system"));
    struct Case {
        std::optional<std::string> launch;  // none: no manifest
        std::string expected;
    };
    // Manifest launch paths that climb out, are absolute or UNC, or start with "./" are refused
    // with the path in the text before any start.
    const Case cases[] = {
        {std::nullopt, "cannot start the game: " +
                           test::system_text(2, "The system cannot find the file specified.")},
        // Its working folder, bin, is missing too: Windows checks that first.
        {"bin\\missing.exe",
         "cannot start the game: " + test::system_text(267, "The directory name is invalid.")},
        {"..\\other.exe", "unsafe path in manifest: ..\\other.exe"},
        {"C:\\Windows\\notepad.exe", "unsafe path in manifest: C:\\Windows\\notepad.exe"},
        {"\\\\server\\share\\x.exe", "unsafe path in manifest: \\\\server\\share\\x.exe"},
        {"./game.exe", "unsafe path in manifest: ./game.exe"},
    };
    for (const auto& c : cases) {
        if (c.launch) with_launch(*c.launch);
        auto done = play(launch_path(state), app);
        ASSERT_FALSE(done) << c.launch.value_or("<built-in>");
        EXPECT_EQ(done.error(), c.expected);
    }
    EXPECT_TRUE(app.exits.empty());
    // The launcher stays usable: the next press works once the game is there.
    ASSERT_TRUE(host().create_dir_all("C:\\Games\\Velkor\\system"));
    // With the manifest gone, the built-in path is used again.
    state.app.manifest.reset();
    record_spawns({});
    EXPECT_TRUE(play(launch_path(state), app));
}

TEST_F(PlayTest, EmptyLaunchIsAcceptedAndThenFailsToStart) {
    // The empty launch passes the path rules; no spawn is recorded here, so the start goes to the
    // host and fails.
    with_launch("");
    auto done = play(launch_path(state), app);
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().starts_with("cannot start the game: ")) << done.error();
    EXPECT_TRUE(app.exits.empty());
}

TEST_F(PlayTest, StartsARealProgramInItsFolder) {
    // The test game records the folder it was started in.
    ASSERT_TRUE(host().create_dir_all("C:\\Games\\Velkor\\bin"));
    const std::filesystem::path game = prefix.host_path("C:\\Games\\Velkor\\bin\\game.exe");
    // A real built test program is copied in, so the start and its working folder run through the
    // host rather than a recording.
    std::filesystem::copy_file(VELKOR_BUILD_DIR "/velkor-test-game" VELKOR_EXE_SUFFIX, game);
    const std::filesystem::path record = std::filesystem::path(prefix.root()) / "played.txt";
    test::ScopedEnv record_to("VELKOR_TEST_GAME_RECORD", record.string());
    with_launch("bin/game.exe");
    auto done = play(launch_path(state), app);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(app.exits, std::vector<int>{0});
    // The folder the program recorded must be the host path of bin, so the working directory
    // reached the real process.
    EXPECT_EQ(test::record_once_ended(record, game), prefix.host_path("C:\\Games\\Velkor\\bin"));
}

}  // namespace
}  // namespace velkor
