// The whole launcher as a player meets it: the real window (velkor-test-launcher, settings pointed
// at loopback) against a signed bucket and a site served by nginx over HTTPS. The page checks the
// files, downloads the game and ends at "Ready to play."; a launcher started from a folder of its
// own shows the install screen, which is clicked through with xdotool. The page's calls, answers
// and events are read from the test launcher's call log; its visible state from screenshots.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "platform/host.h"
#include "shell/shortcut.h"
#include "shell/uninstall_key.h"
#include "support/nginx_bucket.h"
#include "support/temp_dir.h"
#include "support/temp_prefix.h"
#include "support/test_ca.h"
#include "update/state_cache.h"
#include "window/x_session.h"

namespace velkor::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kGameDir = "C:\\Games\\Velkor";
constexpr const char* kVersion = "1.0.0";

// Points of the page at 1000 x 620 (window coordinates), from the style sheet: the right column
// runs from x 408 to 972 with its content at the bottom (22 px padding).
struct Point {
    int x, y;
};
constexpr Point kAgreeBox{417, 494};       // the agree box, 18 px, above the error line
constexpr Point kInstallButton{690, 569};  // the Install button, 58 px high, full width
constexpr Point kInstallEdge{420, 550};    // inside the Install button, clear of its text
constexpr Point kPlayEdge{762, 522};       // inside the Play button, clear of its text
constexpr Point kBarEnd{966, 493};         // the progress bar's right end

std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

template <class Pred>
bool wait_for(Pred pred, std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (pred()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(200ms);
    }
}

// Regular files below a folder by "/"-separated relative path, skipping the given top folders.
std::map<std::string, std::string> files_below(const fs::path& root,
                                               const std::set<std::string>& skip = {}) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        const std::string rel = it->path().lexically_relative(root).generic_string();
        if (it.depth() == 0 && skip.contains(rel)) {
            if (it->is_directory()) it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file()) out[rel] = read_file(it->path());
    }
    return out;
}

struct Rgb {
    int r = -1, g = -1, b = -1;
};

// A pressable gold button or a full bar: warm and bright (a disabled button is greyed and dimmed).
bool gold(const Rgb& c) {
    return c.r > 190 && c.r - c.b > 60;
}

class EndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(x_.ready());
        work_ = fs::path(prefix_.root()) / "work";
        log_ = work_ / "calls.log";
        make_game();
        const std::string key = (work_ / "signing.pem").string();
        auto generated = run_tool(VELKOR_BUILD_DIR "/velkor-publish", {"--gen-key", key});
        ASSERT_EQ(generated.code, 0) << generated.output;
        std::istringstream lines(generated.output);
        for (std::string line; std::getline(lines, line);) {
            if (!line.empty()) public_key_ = line;
        }
        const fs::path bucket = work_ / "bucket";
        auto published =
            run_tool(VELKOR_BUILD_DIR "/velkor-publish",
                     {"--game", (work_ / "game").string(), "--out", bucket.string(), "--key", key,
                      "--version", kVersion, "--launch", "system/Vathe.exe"});
        ASSERT_EQ(published.code, 0) << published.output;
        // The site beside the bucket on the same server.
        fs::create_directories(bucket / "api" / "launcher");
        std::ofstream(bucket / "api" / "status")
            << R"({"servers":[{"name":"Aldor","up":true,"online":1284}]})";
        std::ofstream(bucket / "api" / "launcher" / "news")
            << R"({"items":[{"date":"2026-12-14","text":"Winter festival begins in Aldor."},)"
               R"({"date":"2026-12-02","text":"Patch 1.0.0: the coast maps are open."}]})";
        nginx_ = std::make_unique<NginxBucket>(bucket);
        ASSERT_TRUE(nginx_->ok());
    }

    void TearDown() override {
        // The installed copy is the first launcher's child: end it here if a test left it.
        if (installed_pid_ > 0 && alive(installed_pid_)) {
            run_tool("/bin/kill", {"-9", std::to_string(installed_pid_)});
        }
    }

    void make_game() {
        game_["system/Vathe.exe"] = "#!/bin/sh\necho \"Velkor is running\"\n";
        game_["system/Default.ini"] = "[Video]\n";
        game_["data/maps/valley.bin"] = random_bytes(3000000, 1);
        game_["data/maps/coast.bin"] = random_bytes(1500000, 2);
        game_["data/empty.dat"] = "";
        for (int i = 1; i <= 6; ++i) {
            std::string text;
            while (text.size() < 20000u * i)
                text += "Velkor demo asset " + std::to_string(i) + "\n";
            game_["data/asset" + std::to_string(i) + ".txt"] = text.substr(0, 20000u * i);
        }
        for (const auto& [rel, content] : game_) {
            const fs::path p = work_ / "game" / rel;
            fs::create_directories(p.parent_path());
            std::ofstream(p, std::ios::binary) << content;
        }
    }

    // The test launcher copied to `exe` and started there, against the loopback bucket and site.
    void start_launcher(const fs::path& exe) {
        fs::create_directories(exe.parent_path());
        fs::copy_file(VELKOR_BUILD_DIR "/velkor-test-launcher", exe,
                      fs::copy_options::overwrite_existing);
        ChildPipe::Env env = x_.env();
        std::string site = nginx_->base_url();
        site.pop_back();
        env.emplace_back("VELKOR_TEST_ROOTS", test_ca().ca_cert_path);
        env.emplace_back("VELKOR_TEST_DOWNLOAD_BASE", nginx_->base_url());
        env.emplace_back("VELKOR_TEST_SITE_BASE", site);
        env.emplace_back("VELKOR_TEST_PUBLIC_KEY", public_key_);
        env.emplace_back("VELKOR_TEST_CALL_LOG", log_.string());
        launcher_ = std::make_unique<Program>(exe.string(), std::vector<std::string>{}, env);
        ASSERT_TRUE(launcher_->started());
    }

    // The call log so far: none before the launcher has started.
    std::string logged_calls() const { return read_file_if_exists(log_).value_or(""); }
    std::vector<json> log_entries() const {
        std::vector<json> out;
        std::istringstream in(logged_calls());
        for (std::string line; std::getline(in, line);) {
            auto value = json::parse(line, nullptr, false);
            if (value.is_object()) out.push_back(std::move(value));
        }
        return out;
    }
    // Answers to `call` (of one process when pid is given).
    std::vector<json> answers(const std::string& call, long pid = 0) const {
        std::vector<json> out;
        for (auto& e : log_entries()) {
            if (e.value("call", "") == call && (pid == 0 || e["pid"] == pid)) out.push_back(e);
        }
        return out;
    }
    // Waits for an answer to `call`; gives up early when the check or the update failed.
    std::optional<json> wait_answer(const std::string& call, std::chrono::seconds timeout,
                                    long pid = 0) const {
        std::optional<json> found;
        wait_for(
            [&] {
                for (const auto& name : {call, std::string("check"), std::string("update")}) {
                    for (const auto& e : answers(name, pid)) {
                        if (name == call || !e["ok"].get<bool>()) {
                            found = e;
                            return true;
                        }
                    }
                }
                return false;
            },
            timeout);
        return found;
    }
    std::vector<json> events(long pid) const {
        std::vector<json> out;
        for (auto& e : log_entries()) {
            if (e.contains("event") && e["pid"] == pid) out.push_back(e);
        }
        return out;
    }

    // The colour of one pixel of the window, from a fresh capture.
    Rgb pixel(const std::string& id, Point p) const {
        const std::string file = (work_ / "pixel.png").string();
        x_.tool("import", {"-window", id, file});
        const std::string text =
            x_.tool("convert",
                    {file, "-crop", "1x1+" + std::to_string(p.x) + "+" + std::to_string(p.y),
                     "-format", "%[fx:int(255*r)] %[fx:int(255*g)] %[fx:int(255*b)]", "info:"})
                .output;
        Rgb c;
        std::istringstream(text) >> c.r >> c.g >> c.b;
        return c;
    }
    bool wait_gold(const std::string& id, Point p, std::chrono::seconds timeout = 30s) const {
        return wait_for([&] { return gold(pixel(id, p)); }, timeout);
    }

    static bool alive(long pid) {
        // A reaped process has no /proc entry; an ended one not yet reaped is a zombie.
        const std::string stat =
            read_file_if_exists("/proc/" + std::to_string(pid) + "/stat").value_or("");
        const auto close = stat.rfind(')');
        return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
    }

    // The main window's id with the pid that owns it.
    long window_pid(const std::string& id) const {
        const std::string out = x_.tool("xdotool", {"getwindowpid", id}).output;
        return std::atol(out.c_str());
    }

    // After a complete update: the game folder holds exactly the published files (plus the
    // launcher and its configuration), byte for byte, and the state records the version.
    void expect_game_in_place(const fs::path& folder) const {
        auto on_disk = files_below(folder, {"launcher"});
        EXPECT_EQ(on_disk.erase("Velkor.exe"), 1u);
        EXPECT_EQ(on_disk.erase("launcher.json"), 1u);
        EXPECT_EQ(on_disk.size(), game_.size());
        for (const auto& [rel, content] : game_) {
            auto it = on_disk.find(rel);
            ASSERT_NE(it, on_disk.end()) << rel << " is missing";
            EXPECT_TRUE(it->second == content) << rel << " differs from the published file";
        }
        auto state = read_local_state(read_file(folder / "launcher" / "state.json"));
        ASSERT_TRUE(state) << "no valid state.json";
        EXPECT_EQ(state->version, kVersion);
        EXPECT_EQ(state->files.size(), game_.size());
    }

    // The page's path from the check to the end of the update in one process: a check of the
    // changed files needing everything, the update answering null, the last progress event at
    // the totals.
    void expect_fresh_update(long pid) const {
        std::vector<std::string> calls;
        for (const auto& e : log_entries()) {
            const std::string name = e.value("call", "");
            if (e["pid"] == pid && (name == "check" || name == "update")) calls.push_back(name);
        }
        EXPECT_EQ(calls, (std::vector<std::string>{"check", "update"}));
        const auto check = answers("check", pid);
        ASSERT_EQ(check.size(), 1u);
        EXPECT_EQ(check[0]["args"], json({{"full", false}}));
        ASSERT_TRUE(check[0]["ok"].get<bool>()) << check[0].dump();
        EXPECT_EQ(check[0]["value"]["version"], kVersion);
        EXPECT_EQ(check[0]["value"]["installed_version"], "");
        EXPECT_EQ(check[0]["value"]["files_needed"], game_.size());
        const auto update = answers("update", pid);
        ASSERT_EQ(update.size(), 1u);
        EXPECT_TRUE(update[0]["ok"].get<bool>()) << update[0].dump();
        EXPECT_EQ(update[0]["value"], nullptr);
        const auto progress = events(pid);
        ASSERT_FALSE(progress.empty());
        const json& last = progress.back()["payload"];
        EXPECT_EQ(progress.back()["event"], "progress");
        EXPECT_EQ(last["done"], last["total"]) << last.dump();
        EXPECT_EQ(last["files_done"], game_.size()) << last.dump();
        EXPECT_EQ(last["files_total"], game_.size()) << last.dump();
    }

    TempPrefix prefix_;
    XSession x_;
    fs::path work_;
    fs::path log_;
    std::string public_key_;
    std::map<std::string, std::string> game_;
    std::unique_ptr<NginxBucket> nginx_;
    std::unique_ptr<Program> launcher_;
    long installed_pid_ = 0;
};

TEST_F(EndToEnd, UpdateRunsFromCheckingFilesToReadyToPlay) {
    const fs::path folder = prefix_.host_path(kGameDir);
    fs::create_directories(folder);
    std::ofstream(folder / "launcher.json") << "{\n  \"game_dir\": \"C:\\\\Games\\\\Velkor\"\n}";
    start_launcher(folder / "Velkor.exe");
    auto window = x_.wait_main_window(120s);
    ASSERT_TRUE(window) << "the launcher's window did not appear";
    const long pid = window_pid(*window);

    auto done = wait_answer("update", 300s, pid);
    ASSERT_TRUE(done) << "no update answer; calls: " << logged_calls();
    ASSERT_EQ(done->value("call", ""), "update") << done->dump();
    expect_fresh_update(pid);
    expect_game_in_place(folder);

    // "Ready to play.": the bar full and Play pressable (both only on the page's success path).
    EXPECT_TRUE(wait_gold(*window, kPlayEdge)) << "Play did not become pressable";
    EXPECT_TRUE(gold(pixel(*window, kBarEnd))) << "the progress bar is not full";
    x_.screenshot("end-to-end-ready");

    // The next start finds everything in place: no update, straight to "Ready to play.".
    x_.close(*window, *launcher_);
    ASSERT_EQ(launcher_->wait_exit(), 0);
    ASSERT_TRUE(x_.wait_gone(*window));
    start_launcher(folder / "Velkor.exe");
    window = x_.wait_main_window(120s);
    ASSERT_TRUE(window);
    const long again = window_pid(*window);
    auto check = wait_answer("check", 120s, again);
    ASSERT_TRUE(check);
    ASSERT_TRUE((*check)["ok"].get<bool>()) << check->dump();
    EXPECT_EQ((*check)["value"]["files_needed"], 0);
    EXPECT_EQ((*check)["value"]["installed_version"], kVersion);
    EXPECT_TRUE(wait_gold(*window, kPlayEdge)) << "Play did not become pressable";
    EXPECT_TRUE(answers("update", again).empty());
    x_.screenshot("end-to-end-ready-again");
    x_.close(*window, *launcher_);
    EXPECT_EQ(launcher_->wait_exit(), 0);
}

TEST_F(EndToEnd, InstallScreenClickedThroughInstallsAndStartsTheInstalledCopy) {
    const fs::path downloads = fs::path(prefix_.root()) / "drive_c" / "Downloads";
    start_launcher(downloads / "VelkorSetup.exe");
    auto window = x_.wait_main_window(120s);
    ASSERT_TRUE(window) << "the launcher's window did not appear";
    const long setup_pid = window_pid(*window);
    // The install screen is up once the page has asked for the default folder's space.
    ASSERT_TRUE(wait_answer("free_space", 60s, setup_pid)) << logged_calls();
    ASSERT_TRUE(x_.wait_painted(*window));
    x_.screenshot("install-screen");
    EXPECT_FALSE(gold(pixel(*window, kInstallEdge))) << "Install is pressable before the agree box";

    x_.tool("xdotool", {"mousemove", "--window", *window, std::to_string(kAgreeBox.x),
                        std::to_string(kAgreeBox.y), "click", "1"});
    ASSERT_TRUE(wait_gold(*window, kInstallEdge)) << "ticking the agree box did not enable Install";
    x_.screenshot("install-agreed");
    x_.tool("xdotool", {"mousemove", "--window", *window, std::to_string(kInstallButton.x),
                        std::to_string(kInstallButton.y), "click", "1"});

    auto installed = wait_answer("install", 120s, setup_pid);
    ASSERT_TRUE(installed) << "Install was not pressed; calls: " << logged_calls();
    EXPECT_EQ((*installed)["args"], json({{"path", kGameDir}, {"desktop", true}}));
    ASSERT_TRUE((*installed)["ok"].get<bool>()) << installed->dump();
    // The installing launcher hands over and ends. (Its exit code is read at the end: the
    // installed copy inherits its output, which stays open until the copy ends too.)
    EXPECT_TRUE(wait_for([&] { return !alive(setup_pid); }, 120s))
        << "the installing launcher did not end";

    const fs::path folder = prefix_.host_path(kGameDir);
    EXPECT_TRUE(read_file(folder / "Velkor.exe") ==
                read_file(VELKOR_BUILD_DIR "/velkor-test-launcher"));
    const json config = json::parse(read_file(folder / "launcher.json"), nullptr, false);
    EXPECT_EQ(config.value("game_dir", json()), kGameDir) << read_file(folder / "launcher.json");
    auto location = host().reg_query(Hive::current_user, kUninstallKey, "InstallLocation");
    ASSERT_TRUE(location);
    EXPECT_EQ(location->data, reg_string(kGameDir).data);
    auto uninstall = host().reg_query(Hive::current_user, kUninstallKey, "UninstallString");
    ASSERT_TRUE(uninstall);
    EXPECT_EQ(uninstall->data, reg_string("\"C:\\Games\\Velkor\\Velkor.exe\" --uninstall").data);
    auto start_menu = start_menu_link();
    ASSERT_TRUE(start_menu);
    EXPECT_TRUE(fs::is_regular_file(prefix_.host_path(*start_menu))) << *start_menu;
    if (auto desktop = desktop_link()) {
        EXPECT_TRUE(fs::is_regular_file(prefix_.host_path(*desktop))) << *desktop;
    }

    // The installed copy opens the launch screen and updates the game into its folder.
    auto copy_window = x_.wait_main_window(120s);
    ASSERT_TRUE(copy_window) << "the installed launcher's window did not appear";
    installed_pid_ = window_pid(*copy_window);
    ASSERT_GT(installed_pid_, 0);
    EXPECT_NE(installed_pid_, setup_pid);
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(installed_pid_) + "/exe"),
              fs::weakly_canonical(folder / "Velkor.exe"));
    auto done = wait_answer("update", 300s, installed_pid_);
    ASSERT_TRUE(done) << "no update answer; calls: " << logged_calls();
    ASSERT_EQ(done->value("call", ""), "update") << done->dump();
    expect_fresh_update(installed_pid_);
    expect_game_in_place(folder);
    EXPECT_TRUE(wait_gold(*copy_window, kPlayEdge)) << "Play did not become pressable";
    x_.screenshot("installed-copy-ready");

    x_.key(*copy_window, "alt+F4");
    EXPECT_TRUE(wait_for([&] { return !alive(installed_pid_); }, 60s))
        << "the installed copy did not end";
    EXPECT_EQ(launcher_->wait_exit(), 0);
}

}  // namespace
}  // namespace velkor::test
