// The player's journey through the launcher's real Win32 window on a wine desktop with a display,
// its page played by the stand-in runtime: the downloaded launcher shows the install screen and
// installs; the installed copy it starts checks, updates (with progress events) and plays the
// test game from a loopback HTTPS bucket; "Velkor.exe --uninstall" shows the removal screen and
// removes everything. The launcher is velkor-test-launcher.exe (the same start-up and window, with
// the bucket, key and roots from the environment), downloaded as Velkor.exe.
// windows.h without winsock.h, which Asio (through the start-up header) refuses.
#define WIN32_LEAN_AND_MEAN

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "platform/host.h"
#include "shell/uninstall_key.h"
#include "support/left_running.h"
#include "support/published_game.h"
#include "support/scratch_folder.h"
#include "support/standin_run.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"
#include "support/test_server.h"
#include "update/sha256.h"
#include "windows/startup_cases.h"

namespace velkor {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::StandinRun;

constexpr const char* kVersion = "2.1.0";

bool exists(const std::string& windows_path) {
    return host().metadata(windows_path).has_value();
}

template <class Pred>
bool eventually(Pred pred) {
    for (int i = 0; i < 300 && !pred(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return pred();
}

class DesktopJourney : public ::testing::Test {
  protected:
    void SetUp() override {
        test::forget_runtime();
        test::record(Hive::current_user, test::kUser, test::sz("131.0.2903.70"));
        work_ = scratch_.host_path(scratch_ / "journey");
        game_ = scratch_ / "Games\\Velkor";
        target_ = game_ + "\\Velkor.exe";
        downloaded_ = scratch_.host_path(scratch_ / "Downloads\\Velkor.exe");
        fs::create_directories(fs::path(downloaded_).parent_path());
        fs::copy_file(VELKOR_BUILD_DIR "/velkor-test-launcher.exe", downloaded_);
        publish_game();
        server_.serve_folder("/bucket/", work_ / "bucket");
    }
    void TearDown() override { test::forget_runtime(); }

    void publish_game() {
        files_ = {{"bin/game.exe",
                   test::read_file(VELKOR_BUILD_DIR "/velkor-test-game" VELKOR_EXE_SUFFIX)},
                  {"data/readme.txt", "The valley of Vathe.\n"},
                  {"data/maps/valley.bin", test::random_bytes(700 * 1024, 1)},
                  {"data/maps/peaks.bin", test::random_bytes(2 * 1024 * 1024 + 17, 2)}};
        auto published = test::publish_game(work_, files_, kVersion, "bin/game.exe");
        public_key_ = published.public_key;
        manifest_ = published.manifest;
        ASSERT_EQ(manifest_.files.size(), files_.size());
        roots_ = (work_ / "roots.pem").string();
        std::ofstream(roots_) << test::test_ca().ca_pem;
    }

    // What every process of the launcher gets: the bucket, key and roots, the game's record.
    StandinRun::Env settings() const {
        return {{"VELKOR_TEST_DOWNLOAD_BASE",
                 "https://localhost:" + std::to_string(server_.port()) + "/bucket/"},
                {"VELKOR_TEST_SITE_BASE", "https://site.velkor.test"},
                {"VELKOR_TEST_PUBLIC_KEY", public_key_},
                {"VELKOR_TEST_ROOTS", roots_},
                {"VELKOR_TEST_GAME_RECORD", (work_ / "played.txt").string()}};
    }

    std::string game_path(const std::string& rel) const {
        std::string path = game_ + "\\" + rel;
        for (auto& c : path)
            if (c == '/') c = '\\';
        return path;
    }

    test::ScratchFolder scratch_;
    test::TestServer server_;
    fs::path work_;
    std::string game_, target_, downloaded_, public_key_, roots_;
    std::map<std::string, std::string> files_;
    Manifest manifest_;
};

json call(const char* cmd, json args = json::object()) {
    return {{"do", "call"}, {"cmd", cmd}, {"args", std::move(args)}};
}

void print_session(int k, const test::StandinSession& s) {
    for (const auto& e : s.all("answer")) {
        std::printf("session %d: %s -> ok %s, %s\n", k, e["cmd"].get<std::string>().c_str(),
                    e["ok"].dump().c_str(), e["value"].dump().substr(0, 200).c_str());
    }
    std::printf("session %d: %zu progress events\n", k, s.events("progress").size());
}

TEST_F(DesktopJourney, InstallCheckUpdatePlayAndUninstallThroughTheWindow) {
    uint64_t total = 0;
    for (const auto& e : manifest_.files) total += e.zsize;
    test::LeftRunning left;  // the game, which the installed copy leaves running
    StandinRun standin(json::array({
        // The downloaded launcher: the install screen, then the install.
        json::array({call("setup_info"), call("install", {{"path", game_}, {"desktop", true}})}),
        // The installed copy it starts.
        json::array({call("setup_info"), call("check", {{"full", false}}), call("update"),
                     call("check", {{"full", false}}), call("play")}),
        // "Velkor.exe --uninstall".
        json::array({call("setup_info"), call("uninstall_info"), call("uninstall")}),
    }));

    const test::StandinExit first = standin.run(downloaded_, {}, settings());
    EXPECT_EQ(first.code, 0) << first.error_output;
    const test::StandinSession setup = standin.session(0);
    print_session(0, setup);
    const json info = setup.answer("setup_info");
    ASSERT_TRUE(info.is_object()) << first.error_output;
    EXPECT_EQ(info["ok"], true);
    EXPECT_TRUE(info["value"]["game_dir"].is_null()) << info;
    // The launcher ends once the installed copy runs, and the page has its answer first.
    const json installed = setup.answer("install");
    ASSERT_TRUE(installed.is_object()) << "the launcher ended before the page had its answer";
    EXPECT_EQ(installed["ok"], true) << installed;
    EXPECT_TRUE(setup.all("timeout").empty());
    EXPECT_TRUE(test::read_file(scratch_.host_path(target_)) == test::read_file(downloaded_));

    // The installed copy continues in a process of its own, in its folder.
    ASSERT_TRUE(standin.wait_session_end(1));
    const test::StandinSession copy = standin.session(1);
    print_session(1, copy);
    EXPECT_EQ(copy.first("create_environment")["program"], target_);
    const json again = copy.answer("setup_info");
    ASSERT_TRUE(again.is_object());
    EXPECT_EQ(again["value"]["game_dir"], game_);
    const json check = copy.answer("check");
    ASSERT_TRUE(check.is_object());
    EXPECT_EQ(check["ok"], true) << check;
    EXPECT_EQ(check["value"], (json{{"version", kVersion},
                                    {"installed_version", ""},
                                    {"files_total", files_.size()},
                                    {"files_needed", files_.size()},
                                    {"bytes_needed", total},
                                    {"dir", game_}}));
    const json update = copy.answer("update");
    ASSERT_TRUE(update.is_object());
    EXPECT_EQ(update["ok"], true) << update;
    const auto progress = copy.events("progress");
    ASSERT_FALSE(progress.empty());
    for (const auto& p : progress) EXPECT_EQ(p["total"], total) << p;
    EXPECT_EQ(progress.back(), (json{{"done", total},
                                     {"total", total},
                                     {"files_done", files_.size()},
                                     {"files_total", files_.size()},
                                     {"speed", 0},
                                     {"file", ""}}));
    for (const auto& e : manifest_.files) {
        const auto on_disk = host().read_file(game_path(e.path));
        ASSERT_TRUE(on_disk) << e.path;
        EXPECT_EQ(sha256_hex(*on_disk), e.sha256) << e.path;
    }
    const json checked = copy.answer("check", 1);
    ASSERT_TRUE(checked.is_object());
    EXPECT_EQ(checked["value"]["installed_version"], kVersion);
    EXPECT_EQ(checked["value"]["files_needed"], 0);
    // The launcher ends once the game runs, and the page has its answer first.
    const json played = copy.answer("play");
    ASSERT_TRUE(played.is_object()) << "the launcher ended before the page had its answer";
    EXPECT_EQ(played["ok"], true) << played;
    // The record is read once the game has ended: until then it may hold the record's new name
    // open, and Windows lets no one else open it.
    ASSERT_TRUE(left.wait_for_programs_of(copy.pid(), std::chrono::seconds(30)))
        << "the game did not end";
    ASSERT_TRUE(fs::exists(work_ / "played.txt")) << "the game did not record its working folder";
    EXPECT_EQ(test::read_file(work_ / "played.txt"), scratch_.host_path(game_path("bin")));
    EXPECT_TRUE(copy.all("timeout").empty());

    // The removal screen of the installed launcher.
    const test::StandinExit removal =
        standin.run(scratch_.host_path(target_), {"--uninstall"}, settings());
    EXPECT_EQ(removal.code, 0) << removal.error_output;
    const test::StandinSession remove = standin.session(2);
    print_session(2, remove);
    const json removal_info = remove.answer("setup_info");
    ASSERT_TRUE(removal_info.is_object());
    EXPECT_EQ(removal_info["value"]["uninstall"], true) << removal_info;
    const json sizes = remove.answer("uninstall_info");
    ASSERT_TRUE(sizes.is_object());
    EXPECT_EQ(sizes["value"]["dir"], game_) << sizes;
    // The launcher ends once everything is removed, and the page has its answer first.
    const json done = remove.answer("uninstall");
    ASSERT_TRUE(done.is_object()) << "the launcher ended before the page had its answer";
    EXPECT_EQ(done["ok"], true) << done;
    EXPECT_FALSE(host().reg_key_exists(Hive::current_user, kUninstallKey).value_or(true));
    for (const auto& [rel, content] : files_) EXPECT_FALSE(exists(game_path(rel))) << rel;
    EXPECT_TRUE(eventually([&] { return !exists(game_); })) << "the game folder is still there";
    EXPECT_EQ(standin.session_count(), 3);
}

}  // namespace
}  // namespace velkor
