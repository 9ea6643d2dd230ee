#include "shell/uninstall.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/command_glue.h"
#include "platform/host.h"
#include "platform/winpath.h"
#include "shell/folders.h"
#include "shell/shortcut.h"
#include "shell/uninstall_key.h"
#include "support/fake_host.h"
#include "support/recording_app.h"
#include "support/temp_prefix.h"
#include "update/state_cache.h"

namespace velkor {
namespace {

TEST(UninstallHelpers, SelfRemovalCommandText) {
    EXPECT_EQ(self_removal_command("C:\\Games\\Velkor\\Velkor.exe", "C:\\Games\\Velkor"),
              "ping -n 3 127.0.0.1 >nul & del /f /q \"C:\\Games\\Velkor\\Velkor.exe\" & rmdir "
              "\"C:\\Games\\Velkor\"");
}

TEST(UninstallHelpers, SortDeepestFirstIsStable) {
    std::vector<std::string> folders = {
        "C:\\Games\\Velkor\\system", "C:\\Games\\Velkor\\data\\maps", "C:\\Games\\Velkor",
        "C:\\Games\\Velkor\\data",   "C:\\Games\\Velkor\\bin\\x64",   "C:\\Games\\Velkor\\system",
    };
    sort_deepest_first(folders);
    const std::vector<std::string> expected = {
        "C:\\Games\\Velkor\\data\\maps", "C:\\Games\\Velkor\\bin\\x64", "C:\\Games\\Velkor\\system",
        "C:\\Games\\Velkor\\data",       "C:\\Games\\Velkor\\system",   "C:\\Games\\Velkor",
    };
    EXPECT_EQ(folders, expected);
}

TEST(UninstallHelpers, ParentFolder) {
    EXPECT_EQ(parent_folder("C:\\Games\\Velkor\\data\\b.bin"), "C:\\Games\\Velkor\\data");
    EXPECT_EQ(parent_folder("C:\\Games\\Velkor\\system/Option.ini"), "C:\\Games\\Velkor\\system");
    EXPECT_FALSE(parent_folder("C:\\"));
}

// ---- uninstall_info and uninstall, in a fresh prefix ----

using test::NoProcess;
using test::RecordingApp;

constexpr const char* kGame = "C:\\Games\\Velkor";
constexpr const char* kExe = "C:\\Games\\Velkor\\Velkor.exe";

// An installed launcher in C:\Games\Velkor running as the current executable; starts are recorded.
class UninstallTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fake.current_exe_hook = [this]() -> OsResult<std::string> {
            if (exe_unavailable) return std::unexpected(os_error(5));
            return std::string(kExe);
        };
        fake.spawn_hook = [this](const SpawnRequest& r) -> OsResult<std::unique_ptr<Process>> {
            spawned.push_back(r);
            if (spawn_fails) return std::unexpected(os_error(kErrorFileNotFound));
            return std::make_unique<NoProcess>();
        };
        ASSERT_TRUE(host().create_dir_all(kGame));
        write("Velkor.exe", "MZ launcher");
        write("launcher.json", save_config(Config{kGame}));
        ASSERT_TRUE(host().write_file(*desktop_link(), "lnk"));
        ASSERT_TRUE(host().write_file(*start_menu_link(), "lnk"));
        ASSERT_TRUE(host().reg_create_key(Hive::current_user, kUninstallKey));
        ASSERT_TRUE(
            host().reg_set(Hive::current_user, kUninstallKey, "DisplayName", reg_string("Velkor")));
    }

    std::string path(const std::string& rel) { return winpath::join(kGame, rel); }
    void write(const std::string& rel, const std::string& bytes) {
        if (auto folder = winpath::parent(path(rel))) {
            ASSERT_TRUE(host().create_dir_all(*folder));
        }
        ASSERT_TRUE(host().write_file(path(rel), bytes));
    }
    bool exists(const std::string& p) { return host().metadata(p).has_value(); }
    void cache(std::initializer_list<std::pair<std::string, uint64_t>> entries) {
        LocalState state;
        state.version = "1.0";
        for (const auto& [key, size] : entries)
            state.files[key] = Cached{size, 0, std::string(64, 'a')};
        ASSERT_TRUE(save_state(state));
    }
    bool key_exists() {
        auto found = host().reg_key_exists(Hive::current_user, kUninstallKey);
        return found && *found;
    }

    test::TempPrefix prefix;
    test::FakeHost fake;
    RecordingApp app;
    bool exe_unavailable = false;
    bool spawn_fails = false;
    std::vector<SpawnRequest> spawned;
};

TEST_F(UninstallTest, InfoSumsThePresentSizesOfCachedFiles) {
    EXPECT_EQ(uninstall_info(cached_file_keys).bytes, 0u) << "no cache";
    write("data/maps/a.bin", std::string(1000, 'a'));
    write("data/b.bin", std::string(20, 'b'));
    ASSERT_TRUE(host().write_file("C:\\Games\\other.dat", std::string(5000, 'o')));
    cache({{"data/maps/a.bin", 7},
           {"data\\b.bin", 7},
           {"gone.bin", 300},
           {"..\\other.dat", 5000},
           {"C:\\Games\\other.dat", 5000}});
    const UninstallInfo info = uninstall_info(cached_file_keys);
    EXPECT_EQ(info.dir, kGame);
    EXPECT_EQ(info.bytes, 1020u);
    EXPECT_EQ(to_json(info), "{\"dir\":\"C:\\\\Games\\\\Velkor\",\"bytes\":1020}");
}

TEST_F(UninstallTest, RemovesTheInstallation) {
    write("data/maps/a.bin", "a");
    write("data/b.bin", "b");
    write("keep/x.bin", "x");
    write("keep/mine.txt", "not the launcher's");
    for (const char* fixed : {"system/Option.ini", "system/WindowsInfo.ini",
                              "system/VatheCompiledShader.bin", "system/s_info.ini"})
        write(fixed, "ini");
    write("launcher/tmp/abc.zst.part", "part");
    ASSERT_TRUE(host().write_file("C:\\Games\\other.dat", "outside"));
    ASSERT_TRUE(host().write_file("C:\\outside.dat", "outside"));
    cache({{"data/maps/a.bin", 1},
           {"data\\b.bin", 1},
           {"keep/x.bin", 1},
           {"missing/gone.bin", 1},
           {"..\\other.dat", 1},
           {"C:\\outside.dat", 1},
           {"\\outside.dat", 1},
           {"./x", 1}});

    auto done = uninstall(cached_file_keys, app);
    ASSERT_TRUE(done) << done.error();

    for (const char* rel :
         {"data/maps/a.bin", "data/b.bin", "keep/x.bin", "system/Option.ini",
          "system/WindowsInfo.ini", "system/VatheCompiledShader.bin", "system/s_info.ini",
          "launcher.json", "launcher", "data\\maps", "data", "system"})
        EXPECT_FALSE(exists(path(rel))) << rel;
    EXPECT_TRUE(exists(path("keep/mine.txt")));
    EXPECT_TRUE(exists(path("keep")));
    EXPECT_TRUE(exists(kExe)) << "the executable goes later, through cmd";
    EXPECT_TRUE(exists(kGame));
    EXPECT_EQ(host().read_file("C:\\Games\\other.dat").value_or(""), "outside");
    EXPECT_EQ(host().read_file("C:\\outside.dat").value_or(""), "outside");
    EXPECT_FALSE(exists(*desktop_link()));
    EXPECT_FALSE(exists(*start_menu_link()));
    EXPECT_FALSE(key_exists());

    ASSERT_EQ(spawned.size(), 1u);
    EXPECT_EQ(spawned[0].program, "cmd");
    EXPECT_EQ(
        spawned[0].command_line,
        "cmd /c ping -n 3 127.0.0.1 >nul & del /f /q \"C:\\Games\\Velkor\\Velkor.exe\" & rmdir "
        "\"C:\\Games\\Velkor\"");
    EXPECT_EQ(spawned[0].flags, CREATE_NO_WINDOW);
    EXPECT_EQ(spawned[0].working_dir, std::nullopt);
    EXPECT_EQ(app.exits, std::vector<int>{0});
}

TEST_F(UninstallTest, EmptiedFoldersStopAtTheGameFolder) {
    // Only the fixed files: the walk from "system" must not take the game folder with it, even
    // when nothing else is left in it.
    ASSERT_TRUE(host().remove_file(kExe));
    write("system/Option.ini", "ini");
    ASSERT_TRUE(uninstall(cached_file_keys, app));
    EXPECT_FALSE(exists(path("system")));
    EXPECT_TRUE(exists(kGame));
    EXPECT_TRUE(exists("C:\\Games"));
}

TEST_F(UninstallTest, NoConfigurationChangesNothing) {
    ASSERT_TRUE(host().remove_file(path("launcher.json")));
    write("data/a.bin", "a");
    cache({{"data/a.bin", 1}});
    auto done = uninstall(cached_file_keys, app);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "This folder does not look like an Velkor installation.");
    EXPECT_TRUE(exists(path("data/a.bin")));
    EXPECT_TRUE(exists(*desktop_link()));
    EXPECT_TRUE(exists(*start_menu_link()));
    EXPECT_TRUE(key_exists());
    EXPECT_TRUE(spawned.empty());
    EXPECT_TRUE(app.exits.empty());
}

TEST_F(UninstallTest, WithoutItsOwnPathItStaysAfterTheRemovals) {
    // The executable's path goes away once the removals have started.
    fake.remove_dir_all_hook = [this](const std::string& p) {
        exe_unavailable = true;
        return fake.base().remove_dir_all(p);
    };
    auto done = uninstall(cached_file_keys, app);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), os_error(5).text());
    EXPECT_FALSE(exists(path("launcher.json")));
    EXPECT_FALSE(key_exists());
    EXPECT_TRUE(spawned.empty());
    EXPECT_TRUE(app.exits.empty());
}

TEST_F(UninstallTest, ACmdThatCannotStartIsIgnored) {
    spawn_fails = true;
    EXPECT_TRUE(uninstall(cached_file_keys, app));
    EXPECT_EQ(app.exits, std::vector<int>{0});
}

TEST_F(UninstallTest, FailedRemovalsAreIgnored) {
    write("data/a.bin", "a");
    cache({{"data/a.bin", 1}});
    fake.remove_file_hook = [](const std::string&) -> OsResult<void> {
        return std::unexpected(os_error(32));
    };
    fake.reg_delete_tree_hook = [](Hive, const std::string&) -> OsResult<void> {
        return std::unexpected(os_error(5));
    };
    EXPECT_TRUE(uninstall(cached_file_keys, app));
    EXPECT_TRUE(exists(path("data/a.bin")));
    EXPECT_FALSE(exists(path("launcher"))) << "the later steps still ran";
    EXPECT_EQ(spawned.size(), 1u);
    EXPECT_EQ(app.exits, std::vector<int>{0});
}

}  // namespace
}  // namespace velkor
