// The launcher's whole life on one machine, driven through velkor-invoke: a downloaded copy
// installs, the installed copy finds its configuration, a second install meets the running copy,
// and the installed copy uninstalls everything and has cmd remove itself.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/host.h"
#include "platform/text.h"
#include "platform/winpath.h"
#include "shell/shortcut.h"
#include "shell/uninstall_key.h"
#include "support/fake_host.h"
#include "support/invoke_session.h"
#include "support/temp_prefix.h"
#include "update/state_cache.h"

namespace velkor {
namespace {

namespace fs = std::filesystem;
using test::InvokeSession;

constexpr const char* kSiteBase = "https://site.velkor.test";
constexpr const char* kGame = "C:\\Games\\Velkor";
constexpr const char* kTarget = "C:\\Games\\Velkor\\Velkor.exe";

std::string slurp(const fs::path& file) {
    std::ostringstream text;
    text << std::ifstream(file, std::ios::binary).rdbuf();
    return text.str();
}

// Runs a shell command line and gives its output (stdout and stderr).
std::string run(const test::TempPrefix& prefix, const std::string& command) {
    const fs::path out = fs::path(prefix.root()) / "command-output.txt";
    const int rc = std::system((command + " > '" + out.string() + "' 2>&1").c_str());
    std::string text = slurp(out);
    fs::remove(out);
    EXPECT_EQ(rc, 0) << command << "\n" << text;
    return text;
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
    EXPECT_EQ(slurp(installed), slurp(downloaded));
    EXPECT_EQ(host().read_file("C:\\Games\\Velkor\\launcher.json").value_or(""),
              "{\n  \"game_dir\": \"C:\\\\Games\\\\Velkor\"\n}");

    // The Uninstall entry, as reg lists it and byte for byte.
    const std::string reg = prefix.host_path("C:\\windows\\system32\\reg.exe");
    const std::string listing =
        run(prefix,
            "'" + reg +
                "' query 'HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Velkor'");
    const std::string expected_listing =
        "\nHKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Velkor\n"
        "    DisplayName    REG_SZ    Velkor\n"
        "    DisplayVersion    REG_SZ    0.3.1\n"
        "    Publisher    REG_SZ    Velkor\n"
        "    DisplayIcon    REG_SZ    C:\\Games\\Velkor\\Velkor.exe\n"
        "    InstallLocation    REG_SZ    C:\\Games\\Velkor\n"
        "    UninstallString    REG_SZ    \"C:\\Games\\Velkor\\Velkor.exe\" --uninstall\n"
        "    URLInfoAbout    REG_SZ    https://site.velkor.test\n"
        "    NoModify    REG_DWORD    0x1\n"
        "    NoRepair    REG_DWORD    0x1\n"
        "    EstimatedSize    REG_DWORD    0x757e20\n";
    EXPECT_EQ(listing.substr(0, expected_listing.size()), expected_listing) << listing;
    auto uninstall_string = host().reg_query(Hive::current_user, kUninstallKey, "UninstallString");
    ASSERT_TRUE(uninstall_string);
    EXPECT_EQ(uninstall_string->type, REG_SZ);
    EXPECT_EQ(uninstall_string->data,
              text::utf16le_with_nul("\"C:\\Games\\Velkor\\Velkor.exe\" --uninstall"));
    auto estimated = host().reg_query(Hive::current_user, kUninstallKey, "EstimatedSize");
    ASSERT_TRUE(estimated);
    EXPECT_EQ(estimated->type, REG_DWORD);
    EXPECT_EQ(estimated->data, (std::vector<uint8_t>{0x20, 0x7E, 0x75, 0x00}));

    // Both shortcuts, read back by lnkinfo.
    for (const auto& link : {desktop_link(), start_menu_link()}) {
        ASSERT_TRUE(link);
        const std::string info = run(prefix, "lnkinfo '" + prefix.host_path(*link) + "'");
        for (const char* line : {"Description\t\t\t: Velkor", "Relative path\t\t\t: ./Velkor.exe",
                                 "Working directory\t\t: C:\\Games\\Velkor",
                                 "Icon location\t\t\t: C:\\Games\\Velkor\\Velkor.exe"})
            EXPECT_NE(info.find(line), std::string::npos) << *link << ": " << line << "\n" << info;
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
    {
        InvokeSession removal({.args = {"--uninstall"}, .env = {}, .program = installed});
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
    for (int i = 0; i < 100 && exists(kGame); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(exists(kTarget));
    EXPECT_FALSE(exists(kGame));
    EXPECT_TRUE(exists("C:\\Games"));
}

}  // namespace
}  // namespace velkor
