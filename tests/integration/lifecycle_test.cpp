// The launcher's whole life on one machine, driven through velkor-invoke: a downloaded copy
// installs, the installed copy finds its configuration, a second install meets the running copy,
// and the installed copy uninstalls everything and has cmd remove itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "platform/host.h"
#include "platform/text.h"
#include "platform/winpath.h"
#include "shell/shortcut.h"
#include "shell/uninstall_key.h"
#include "support/fake_host.h"
#include "support/invoke_session.h"
#include "support/left_running.h"
#include "support/temp_dir.h"
#include "support/temp_prefix.h"
#include "support/windows_shell.h"
#include "update/state_cache.h"

namespace velkor {
namespace {

namespace fs = std::filesystem;
using test::InvokeSession;

constexpr const char* kSiteBase = "https://site.velkor.test";
constexpr const char* kGame = "C:\\Games\\Velkor";
constexpr const char* kTarget = "C:\\Games\\Velkor\\Velkor.exe";

// The lines of a listing, without their line ends.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

bool exists(const std::string& windows_path) {
    return host().metadata(windows_path).has_value();
}

void write(const std::string& windows_path, const std::string& bytes) {
    if (auto folder = winpath::parent(windows_path)) {
        ASSERT_TRUE(host().create_dir_all(*folder));
    }
    ASSERT_TRUE(host().write_file(windows_path, bytes));
}

TEST(Lifecycle, InstallRunUninstall) {
    test::TempPrefix prefix;
    std::error_code ec;
    if (fs::space(prefix.root(), ec).available < 8589934592ULL)
        GTEST_SKIP() << "the installation needs 8 GiB free on the volume of " << prefix.root();

    // The downloaded launcher.
    const std::string downloaded = prefix.host_path("C:\\users\\Downloads\\Velkor.exe");
    fs::create_directories(fs::path(downloaded).parent_path());
    fs::copy_file(VELKOR_BUILD_DIR "/velkor-invoke" VELKOR_EXE_SUFFIX, downloaded);
    fs::permissions(downloaded, fs::perms::owner_all);
    const std::string installed = prefix.host_path(kTarget);

    // Install into the folder as typed, blanks around it.
    {
        InvokeSession setup({.args = {"--site-base", kSiteBase}, .env = {}, .program = downloaded});
        auto info = setup.call("setup_info");
        ASSERT_TRUE(info.ok) << info.error;
        EXPECT_TRUE(info.value["game_dir"].is_null());
        auto done = setup.call("install", {{"path", "  C:\\Games\\Velkor  "}, {"desktop", true}});
        ASSERT_TRUE(done.ok) << done.error;
        EXPECT_TRUE(done.value.is_null());
        EXPECT_EQ(setup.wait_exit(), 0);
        EXPECT_EQ(setup.exit_line(), std::optional<int>(0))
            << "install asked to exit after starting the copy";
    }
    EXPECT_EQ(test::read_file(installed), test::read_file(downloaded));
    EXPECT_EQ(host().read_file("C:\\Games\\Velkor\\launcher.json").value_or(""),
              "{\n  \"game_dir\": \"C:\\\\Games\\\\Velkor\"\n}");

    // The Uninstall entry, as reg lists it and byte for byte. The emulation's reg and Windows' list
    // the values in the order written, wine's by name.
    const test::ProgramRun listing =
        test::run_program(prefix.host_path("C:\\windows\\system32\\reg.exe"),
                          {"query", "HKCU\\" + std::string(kUninstallKey)});
    EXPECT_EQ(listing.code, 0) << listing.output;
    std::vector<std::string> lines = lines_of(listing.output);
    ASSERT_GE(lines.size(), 2u) << listing.output;
    EXPECT_EQ(lines[0], "");
    EXPECT_EQ(lines[1], "HKEY_CURRENT_USER\\" + std::string(kUninstallKey));
    std::vector<std::string> listed(lines.begin() + 2, lines.end());
    listed.erase(std::find(listed.begin(), listed.end(), ""), listed.end());
    std::vector<std::string> expected_values = {
        "    DisplayName    REG_SZ    Velkor",
        "    DisplayVersion    REG_SZ    0.3.1",
        "    Publisher    REG_SZ    Velkor",
        "    DisplayIcon    REG_SZ    C:\\Games\\Velkor\\Velkor.exe",
        "    InstallLocation    REG_SZ    C:\\Games\\Velkor",
        "    UninstallString    REG_SZ    \"C:\\Games\\Velkor\\Velkor.exe\" --uninstall",
        "    URLInfoAbout    REG_SZ    https://site.velkor.test",
        "    NoModify    REG_DWORD    0x1",
        "    NoRepair    REG_DWORD    0x1",
        "    EstimatedSize    REG_DWORD    0x757e20",
    };
#ifdef _WIN32
    std::sort(listed.begin(), listed.end());
    std::sort(expected_values.begin(), expected_values.end());
#endif
    EXPECT_EQ(listed, expected_values) << listing.output;
    auto uninstall_string = host().reg_query(Hive::current_user, kUninstallKey, "UninstallString");
    ASSERT_TRUE(uninstall_string);
    EXPECT_EQ(uninstall_string->type, REG_SZ);
    EXPECT_EQ(uninstall_string->data,
              text::utf16le_with_nul("\"C:\\Games\\Velkor\\Velkor.exe\" --uninstall"));
    auto estimated = host().reg_query(Hive::current_user, kUninstallKey, "EstimatedSize");
    ASSERT_TRUE(estimated);
    EXPECT_EQ(estimated->type, REG_DWORD);
    EXPECT_EQ(estimated->data, (std::vector<uint8_t>{0x20, 0x7E, 0x75, 0x00}));

    // Both shortcuts, as the shell reads them.
    for (const auto& link : {desktop_link(), start_menu_link()}) {
        ASSERT_TRUE(link);
        auto view = test::resolve_shortcut(prefix.host_path(*link));
        ASSERT_TRUE(view) << *link << ": " << view.error();
        EXPECT_EQ(view->description, "Velkor") << *link;
        EXPECT_TRUE(winpath::equal(view->target, kTarget)) << *link << ": " << view->target;
        EXPECT_EQ(view->working_dir, kGame) << *link;
        EXPECT_EQ(view->icon_location, kTarget) << *link;
#ifndef _WIN32
        // The relative path, which lnkinfo shows and the shell's interface does not.
        const test::ProgramRun info =
            test::run_program("/usr/bin/lnkinfo", {prefix.host_path(*link)});
        EXPECT_NE(info.output.find("Relative path\t\t\t: ./Velkor.exe"), std::string::npos)
            << *link << "\n"
            << info.output;
#endif
    }

    // The installed copy finds its configuration beside itself.
    {
        InvokeSession game({.args = {}, .env = {}, .program = installed});
        auto info = game.call("setup_info");
        ASSERT_TRUE(info.ok) << info.error;
        EXPECT_EQ(info.value["game_dir"], kGame);
        EXPECT_EQ(info.value["uninstall"], false);

        // While it runs, a second install into its folder cannot replace it.
        InvokeSession again({.args = {}, .env = {}, .program = downloaded});
        auto second = again.call("install", {{"path", kGame}, {"desktop", false}});
        ASSERT_FALSE(second.ok);
        EXPECT_TRUE(second.error.starts_with("Cannot copy the launcher: ")) << second.error;
        EXPECT_EQ(again.wait_exit(), 0);
        EXPECT_EQ(again.exit_line(), std::nullopt);
        EXPECT_EQ(game.wait_exit(), 0);
    }

    // Game files as an update would leave them, and the state cache that names them.
    for (const char* rel :
         {"data\\maps\\a.bin", "data\\b.bin", "system\\Vathe.exe", "system\\Option.ini",
          "system\\s_info.ini", "launcher\\tmp\\x.zst.part"})
        write(winpath::join(kGame, rel), std::string(100, 'x'));
    write("C:\\Games\\other.dat", "not the game's");
    {
        test::FakeHost installed_copy;  // state.json goes where the installed copy keeps it
        installed_copy.current_exe_hook = []() -> OsResult<std::string> {
            return std::string(kTarget);
        };
        LocalState state;
        state.version = "1.0.0";
        for (const char* key : {"data/maps/a.bin", "data/b.bin", "system/Vathe.exe",
                                "..\\other.dat", "C:\\Games\\other.dat"})
            state.files[key] = Cached{100, 0, std::string(64, '0')};
        ASSERT_TRUE(save_state(state));
    }
    ASSERT_TRUE(exists("C:\\Games\\Velkor\\launcher\\state.json"));

    // Uninstall from the installed copy, as the Uninstall entry starts it.
    test::LeftRunning left;
    long removal_id = 0;
    {
        InvokeSession removal({.args = {"--uninstall"}, .env = {}, .program = installed});
        removal_id = removal.process_id();
        auto info = removal.call("setup_info");
        ASSERT_TRUE(info.ok) << info.error;
        EXPECT_EQ(info.value["uninstall"], true);
        auto sizes = removal.call("uninstall_info");
        ASSERT_TRUE(sizes.ok) << sizes.error;
        EXPECT_EQ(sizes.value, (nlohmann::json{{"dir", kGame}, {"bytes", 300}}));
        auto done = removal.call("uninstall");
        ASSERT_TRUE(done.ok) << done.error;
        EXPECT_EQ(removal.wait_exit(), 0);
        EXPECT_EQ(removal.exit_line(), std::optional<int>(0));
    }
    for (const char* rel :
         {"data\\maps\\a.bin", "data\\b.bin", "system\\Vathe.exe", "system\\Option.ini",
          "system\\s_info.ini", "launcher.json", "launcher", "data\\maps", "data", "system"})
        EXPECT_FALSE(exists(winpath::join(kGame, rel))) << rel;
    EXPECT_FALSE(exists(*desktop_link()));
    EXPECT_FALSE(exists(*start_menu_link()));
    EXPECT_FALSE(host().reg_key_exists(Hive::current_user, kUninstallKey).value_or(true));
    EXPECT_EQ(host().read_file("C:\\Games\\other.dat").value_or(""), "not the game's");

    // About two seconds later cmd has removed the executable and the emptied folder.
    EXPECT_TRUE(left.wait_for_programs_of(removal_id, std::chrono::seconds(60)))
        << "cmd still runs";
    EXPECT_FALSE(exists(kTarget));
    EXPECT_FALSE(exists(kGame));
    EXPECT_TRUE(exists("C:\\Games"));
}

}  // namespace
}  // namespace velkor
