// The player's journey through velkor-invoke against a loopback HTTPS bucket, read back the way the
// machine shows it: a downloaded launcher installs itself (copy, configuration, Uninstall entry as
// reg.exe lists it, both shortcuts as the shell resolves them); the installed copy checks, updates,
// repairs and plays a small game program that records the folder it was started in; the Uninstall
// entry's command removes everything, and after the launcher has gone a hidden cmd removes the
// executable and the emptied game folder.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/host.h"
#include "platform/text.h"
#include "platform/winpath.h"
#include "shell/shortcut.h"
#include "shell/uninstall_key.h"
#include "support/invoke_session.h"
#include "support/left_running.h"
#include "support/published_game.h"
#include "support/scratch_folder.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"
#include "support/test_server.h"
#include "support/windows_shell.h"
#include "update/sha256.h"

namespace velkor {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::InvokeSession;

// Becomes the Uninstall entry's URLInfoAbout; kVersion is the published game's version, unlike the
// launcher's 0.3.1.
constexpr const char* kSiteBase = "https://site.velkor.test";
constexpr const char* kVersion = "2.1.0";
constexpr const char* kLaunch = "bin/game.exe";

// Splits on '\n' and keeps empty lines, so "\nA\nB\n" gives "", "A", "B"; a final part with no
// '\n' is kept, and a trailing '\n' adds no empty line.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(text.substr(start, nl - start));
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

bool exists(const std::string& windows_path) {
    return host().metadata(windows_path).has_value();
}

// Waits up to ten seconds for pred to hold.
template <class Pred>
bool eventually(Pred pred) {
    // 100 tries 100 ms apart give the ten seconds.
    for (int i = 0; i < 100; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // One last try after the final sleep, so a condition that became true during it still counts.
    return pred();
}

class Journey : public ::testing::Test {
  protected:
    // The free-space skip comes first; then the downloaded copy is put in place, the game is
    // published, and its bucket is served.
    void SetUp() override {
        work_ = scratch_.host_path(scratch_ / "journey");
        std::error_code ec;
        // The error_code overload does not throw; on failure every field is the largest uintmax_t,
        // so the test is not skipped.
        if (fs::space(scratch_.host_path(scratch_.path()), ec).available < 8589934592ULL)
            GTEST_SKIP() << "the installation needs 8 GiB free on the volume of "
                         << scratch_.path();
        game_ = scratch_ / "Games\\Velkor";
        target_ = game_ + "\\Velkor.exe";
        downloaded_ = scratch_.host_path(scratch_ / "Downloads\\Velkor.exe");
        fs::create_directories(fs::path(downloaded_).parent_path());
        fs::copy_file(VELKOR_BUILD_DIR "/velkor-invoke" VELKOR_EXE_SUFFIX, downloaded_);
        publish_game();
        server_.serve_folder("/bucket/", work_ / "bucket");
        // Schannel checks a certificate against a given root list by DNS name only.
        download_base_ = "https://localhost:" + std::to_string(server_.port()) + "/bucket/";
    }

    // The game: the test program as the launch path, beside data files of mixed sizes.
    void publish_game() {
        // Keys are manifest paths with '/'; the seeded random files and the size 2 MiB + 17 give
        // contents that are not round block sizes.
        files_ = {{"bin/game.exe",
                   test::read_file(VELKOR_BUILD_DIR "/velkor-test-game" VELKOR_EXE_SUFFIX)},
                  {"data/empty.dat", ""},
                  {"data/readme.txt", "The valley of Vathe.\n"},
                  {"data/maps/valley.bin", test::random_bytes(700 * 1024, 1)},
                  {"data/maps/peaks.bin", test::random_bytes(2 * 1024 * 1024 + 17, 2)},
                  {"system/Option.ini", "[Video]\nWidth=1920\n"}};
        auto published = test::publish_game(work_, files_, kVersion, kLaunch);
        public_key_ = published.public_key;
        manifest_ = published.manifest;
        // One manifest entry is expected for each published file.
        ASSERT_EQ(manifest_.files.size(), files_.size());
        roots_ = (work_ / "roots.pem").string();
        // The test CA's root is written where --roots will read it.
        std::ofstream(roots_) << test::test_ca().ca_pem;
    }

    // The installed copy, with the test's bucket, key and roots.
    std::unique_ptr<InvokeSession> installed(std::vector<std::string> more = {}) {
        // The bucket, key and roots always come first; extra arguments are appended after them.
        std::vector<std::string> args = {"--download-base", download_base_, "--public-key",
                                         public_key_,       "--roots",      roots_};
        args.insert(args.end(), more.begin(), more.end());
        // VELKOR_TEST_GAME_RECORD tells the test game where to record the folder it was started
        // in.
        return std::make_unique<InvokeSession>(
            InvokeSession::Options{.args = std::move(args),
                                   .env = {{"VELKOR_TEST_GAME_RECORD", played_record().string()}},
                                   .program = scratch_.host_path(target_)});
    }

    // "data/maps/valley.bin" becomes game_ + "\data\maps\valley.bin".
    std::string game_path(const std::string& rel) const {
        std::string path = game_ + "\\" + rel;
        for (auto& c : path)
            if (c == '/') c = '\\';
        return path;
    }
    fs::path played_record() const { return work_ / "played.txt"; }

    // Runs the reg.exe found inside the scratch folder's system32.
    test::ProgramRun reg(const std::vector<std::string>& args) const {
        return test::run_program(scratch_.host_path("C:\\windows\\system32\\reg.exe"), args);
    }
    static std::string uninstall_key_text() { return std::string("HKCU\\") + kUninstallKey; }

    // The four phases run in this order, and each one relies on what the phase before it left
    // behind.
    void install();
    void check_update_and_repair();
    void play();
    void uninstall();

    // Declared before server_, so the scratch folder outlives the server that serves from it.
    test::ScratchFolder scratch_;
    test::TestServer server_;
    fs::path work_;
    std::string game_, target_, downloaded_, download_base_, public_key_, roots_;
    std::map<std::string, std::string> files_;
    Manifest manifest_;
};

void Journey::install() {
    {
        // Scoped so the setup session has ended before the copy and registry are checked.
        InvokeSession setup(
            {.args = {"--site-base", kSiteBase}, .env = {}, .program = downloaded_});
        auto info = setup.call("setup_info");
        ASSERT_TRUE(info.ok) << info.error;
        EXPECT_TRUE(info.value["game_dir"].is_null());
        auto done = setup.call("install", {{"path", game_}, {"desktop", true}});
        ASSERT_TRUE(done.ok) << done.error;
        EXPECT_TRUE(done.value.is_null());
        EXPECT_EQ(setup.wait_exit(), 0);
        // After install, the driver asks to exit with 0.
        EXPECT_EQ(setup.exit_line(), std::optional<int>(0))
            << "install asked to exit after starting the installed copy";
    }
    EXPECT_TRUE(test::read_file(scratch_.host_path(target_)) == test::read_file(downloaded_))
        << "the copy differs";
    // launcher.json is {"game_dir": game_} dumped with an indent of 2.
    EXPECT_EQ(host().read_file(game_path("launcher.json")).value_or("<missing>"),
              (json{{"game_dir", game_}}.dump(2)));

    // The Uninstall entry as reg.exe lists it (wine's lists values sorted by name, Windows' in the
    // order written), and byte for byte.
    const auto listing = reg({"query", uninstall_key_text()});
    EXPECT_EQ(listing.code, 0) << listing.output;
    const std::vector<std::string> lines = split_lines(listing.output);
    ASSERT_GE(lines.size(), 2u) << listing.output;
    EXPECT_EQ(lines[0], "");
    EXPECT_EQ(lines[1], "HKEY_CURRENT_USER\\" + std::string(kUninstallKey));
    // A multiset, so the comparison holds in either listing order.
    std::multiset<std::string> listed;
    // Values end at the first blank line after the key name.
    for (size_t i = 2; i < lines.size() && !lines[i].empty(); ++i) listed.insert(lines[i]);
    EXPECT_EQ(listed, (std::multiset<std::string>{
                          "    DisplayName    REG_SZ    Velkor",
                          "    DisplayVersion    REG_SZ    0.3.1",
                          "    Publisher    REG_SZ    Velkor",
                          "    DisplayIcon    REG_SZ    " + target_,
                          "    InstallLocation    REG_SZ    " + game_,
                          "    UninstallString    REG_SZ    \"" + target_ + "\" --uninstall",
                          "    URLInfoAbout    REG_SZ    " + std::string(kSiteBase),
                          "    NoModify    REG_DWORD    0x1",
                          "    NoRepair    REG_DWORD    0x1",
                          "    EstimatedSize    REG_DWORD    0x757e20",
                      }))
        << listing.output;
    // The raw registry data: EstimatedSize's four bytes are 0x757e20, least significant byte
    // first.
    const std::map<std::string, RegValue> values = {
        {"DisplayName", reg_string("Velkor")},
        {"DisplayIcon", reg_string(target_)},
        {"InstallLocation", reg_string(game_)},
        {"UninstallString", reg_string("\"" + target_ + "\" --uninstall")},
        {"URLInfoAbout", reg_string(kSiteBase)},
        {"NoRepair", reg_dword(1)},
        {"EstimatedSize", RegValue{REG_DWORD, {0x20, 0x7E, 0x75, 0x00}}}};
    for (const auto& [name, value] : values) {
        auto stored = host().reg_query(Hive::current_user, kUninstallKey, name);
        ASSERT_TRUE(stored) << name << ": " << stored.error().text();
        EXPECT_EQ(stored->type, value.type) << name;
        EXPECT_EQ(stored->data, value.data) << name;
    }

    // Both shortcuts open the installed launcher in its folder.
    for (const auto& link : {desktop_link(), start_menu_link()}) {
        ASSERT_TRUE(link);
        auto view = test::resolve_shortcut(scratch_.host_path(*link));
        ASSERT_TRUE(view) << *link << ": " << view.error();
        // The target is compared with winpath::equal; the working folder and the icon are compared
        // exactly.
        EXPECT_TRUE(winpath::equal(view->target, target_)) << *link << ": " << view->target;
        EXPECT_EQ(view->working_dir, game_) << *link;
        EXPECT_EQ(view->icon_location, target_) << *link;
        EXPECT_EQ(view->icon_index, 0) << *link;
    }
}

void Journey::check_update_and_repair() {
    auto s = installed();
    auto info = s->call("setup_info");
    ASSERT_TRUE(info.ok) << info.error;
    EXPECT_EQ(info.value["game_dir"], game_);

    // bytes_needed and the progress totals count each entry's zsize, not the file sizes.
    uint64_t total = 0;
    for (const auto& e : manifest_.files) total += e.zsize;
    auto first = s->call("check", {{"full", false}});
    ASSERT_TRUE(first.ok) << first.error;
    // Nothing is installed yet: installed_version is "" and every file is needed.
    EXPECT_EQ(first.value, (json{{"version", kVersion},
                                 {"installed_version", ""},
                                 {"files_total", files_.size()},
                                 {"files_needed", files_.size()},
                                 {"bytes_needed", total},
                                 {"dir", game_}}));

    auto update = s->call("update");
    ASSERT_TRUE(update.ok) << update.error;
    EXPECT_TRUE(update.value.is_null());
    std::vector<json> events;
    for (const auto& e : s->events())
        if (e.value("event", "") == "progress") events.push_back(e["payload"]);
    ASSERT_FALSE(events.empty());
    for (const auto& p : events) {
        EXPECT_EQ(p["total"], total) << p;
        EXPECT_EQ(p["files_total"], files_.size()) << p;
    }
    // The last progress event has done equal to total, speed 0 and an empty file.
    EXPECT_EQ(events.back(), (json{{"done", total},
                                   {"total", total},
                                   {"files_done", files_.size()},
                                   {"files_total", files_.size()},
                                   {"speed", 0},
                                   {"file", ""}}));
    for (const auto& e : manifest_.files) {
        const auto on_disk = host().read_file(game_path(e.path));
        ASSERT_TRUE(on_disk) << e.path << ": " << on_disk.error().text();
        EXPECT_EQ(sha256_hex(*on_disk), e.sha256) << e.path;
        // Both the manifest hash and the published bytes must match what is on disk.
        EXPECT_TRUE(*on_disk == files_.at(e.path)) << e.path;
    }

    auto again = s->call("check", {{"full", false}});
    ASSERT_TRUE(again.ok) << again.error;
    EXPECT_EQ(again.value["installed_version"], kVersion);
    EXPECT_EQ(again.value["files_needed"], 0);

    // A repair hashes every file again and finds nothing to fetch.
    const size_t requests = server_.request_count();
    auto repair = s->call("check", {{"full", true}});
    ASSERT_TRUE(repair.ok) << repair.error;
    EXPECT_EQ(repair.value["files_needed"], 0) << repair.value;
    EXPECT_EQ(repair.value["bytes_needed"], 0) << repair.value;
    // The repair makes exactly one request, for the list, and fetches no files.
    EXPECT_EQ(server_.request_count(), requests + 1) << "the repair fetched more than the list";
    EXPECT_EQ(s->wait_exit(), 0);
}

void Journey::play() {
    // Created before the session, so wait_for_programs_of can follow what it starts.
    test::LeftRunning left;
    auto s = installed();
    ASSERT_TRUE(s->call("check", {{"full", false}}).ok);
    auto played = s->call("play");
    ASSERT_TRUE(played.ok) << played.error;
    EXPECT_TRUE(played.value.is_null());
    EXPECT_EQ(s->wait_exit(), 0);
    EXPECT_EQ(s->exit_line(), std::optional<int>(0));
    // The record is read once the game has ended: until then it may hold the record's new name
    // open, and Windows lets no one else open it.
    ASSERT_TRUE(left.wait_for_programs_of(s->process_id(), std::chrono::seconds(30)))
        << "the game did not end";
    ASSERT_TRUE(fs::exists(played_record())) << "the game did not record its working folder";
    // The game was started in the launch path's folder, bin.
    EXPECT_EQ(test::read_file(played_record()), scratch_.host_path(game_path("bin")));
}

void Journey::uninstall() {
    // The Uninstall entry's own command line starts the removal.
    auto command = host().reg_query(Hive::current_user, kUninstallKey, "UninstallString");
    ASSERT_TRUE(command) << command.error().text();
    // REG_SZ data is UTF-16LE ending in NUL; the NULs are stripped after conversion.
    std::string line = text::utf8_from_utf16le(command->data);
    while (line.ends_with('\0')) line.pop_back();
    // Two arguments: the quoted target path and the switch.
    const std::vector<std::string> argv = split_command_line(line);
    ASSERT_EQ(argv.size(), 2u);
    EXPECT_EQ(argv[1], "--uninstall");
    uint64_t bytes = 0;
    // Uninstall sizes count the bytes on disk (empty.dat adds 0), not the zsize total.
    for (const auto& [rel, content] : files_) bytes += content.size();
    {
        InvokeSession removal(
            {.args = {argv[1]}, .env = {}, .program = scratch_.host_path(argv[0])});
        auto info = removal.call("setup_info");
        ASSERT_TRUE(info.ok) << info.error;
        EXPECT_EQ(info.value["uninstall"], true);
        auto sizes = removal.call("uninstall_info");
        ASSERT_TRUE(sizes.ok) << sizes.error;
        EXPECT_EQ(sizes.value, (json{{"dir", game_}, {"bytes", bytes}}));
        auto done = removal.call("uninstall");
        ASSERT_TRUE(done.ok) << done.error;
        EXPECT_TRUE(done.value.is_null());
        EXPECT_EQ(removal.wait_exit(), 0);
        EXPECT_EQ(removal.exit_line(), std::optional<int>(0));
    }
    const auto query = reg({"query", uninstall_key_text()});
    EXPECT_NE(query.code, 0) << "the Uninstall entry is still there:\n" << query.output;
    // value_or(true): a failed query counts as the key still being there.
    EXPECT_FALSE(host().reg_key_exists(Hive::current_user, kUninstallKey).value_or(true));
    EXPECT_FALSE(exists(*desktop_link()));
    EXPECT_FALSE(exists(*start_menu_link()));
    for (const auto& [rel, content] : files_) EXPECT_FALSE(exists(game_path(rel))) << rel;
    for (const char* rel : {"launcher.json", "launcher", "data\\maps", "data", "bin", "system"})
        EXPECT_FALSE(exists(game_path(rel))) << rel;

    // After the launcher has gone, the hidden cmd removes the executable and the emptied folder.
    EXPECT_TRUE(eventually([&] { return !exists(game_); }))
        << "the game folder is still there; Velkor.exe " << (exists(target_) ? "too" : "is gone");
    EXPECT_FALSE(exists(target_));
    // Only the game folder goes; its parent stays.
    EXPECT_TRUE(exists(winpath::parent(game_).value_or("")));
}

// ASSERT_NO_FATAL_FAILURE stops at the first phase with a fatal failure, since the later phases
// need its results.
TEST_F(Journey, InstallCheckUpdateRepairPlayUninstall) {
    ASSERT_NO_FATAL_FAILURE(install());
    ASSERT_NO_FATAL_FAILURE(check_update_and_repair());
    ASSERT_NO_FATAL_FAILURE(play());
    ASSERT_NO_FATAL_FAILURE(uninstall());
}

}  // namespace
}  // namespace velkor
