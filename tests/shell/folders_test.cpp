#include "shell/folders.h"

#include <gtest/gtest.h>

#include <random>

#include "platform/host.h"
#include "support/fake_host.h"
#include "support/temp_prefix.h"

namespace velkor {
namespace {

// The real host of a temporary prefix, with the running executable placed where a test wants it.
class Folders : public ::testing::Test {
  protected:
    void SetUp() override {
        fake_.current_exe_hook = [this]() -> OsResult<std::string> {
            if (!exe_) return std::unexpected(os_error(kErrorFileNotFound));
            return *exe_;
        };
        ASSERT_TRUE(host().create_dir_all("C:\\Launcher"));
    }

    void write_config(std::string_view bytes) {
        ASSERT_TRUE(host().write_file("C:\\Launcher\\launcher.json", bytes));
    }

    test::TempPrefix prefix_;
    test::FakeHost fake_;
    std::optional<std::string> exe_ = "C:\\Launcher\\Velkor.exe";  // none: the path cannot be had
};

TEST_F(Folders, LauncherFolderIsTheExecutablesFolder) {
    EXPECT_EQ(launcher_folder(), "C:\\Launcher");
    exe_ = "C:\\Velkor.exe";
    EXPECT_EQ(launcher_folder(), "C:\\");
    exe_ = std::nullopt;
    EXPECT_EQ(launcher_folder(), ".");
}

struct ConfigCase {
    std::string bytes;
    std::optional<std::string> game_dir;
};

TEST_F(Folders, LoadConfigReadsOnlyWellFormedFiles) {
    const ConfigCase cases[] = {
        {R"({"game_dir": null})", std::nullopt},
        {R"({})", std::nullopt},
        {R"({"other": "C:\\x"})", std::nullopt},
        {R"(["D:\\Games"])", "D:\\Games"},
        {R"({"game_dir": "C:\\Games\\Velkor"})", "C:\\Games\\Velkor"},
        {"{\n  \"game_dir\": \"E:\\\\G\"\n}", "E:\\G"},
        {" \t\r\n{\"game_dir\":\"x\"} \t\r\n", "x"},
        {R"({"game_dir": ""})", ""},
        {R"({"game\u005fdir": "esc"})", "esc"},
        {R"({"a": {"game_dir": 1}, "game_dir": "x", "b": [1, {"c": []}, "\u00e9"]})", "x"},
        {R"({"game_dir": "x", "GAME_DIR": 5})", "x"},
        {R"([null])", std::nullopt},
        {R"({"game_dir": "x", "o": 1e999})", "x"},  // skipped values are only scanned
        // Invalid files.
        {R"({"game_dir": 5})", std::nullopt},
        {R"({"game_dir": true})", std::nullopt},
        {R"({"game_dir": ["x"]})", std::nullopt},
        {R"({"game_dir": {}})", std::nullopt},
        {R"({"game_dir": "a", "game_dir": "b"})", std::nullopt},
        {R"({"game_dir": null, "game_dir": "b"})", std::nullopt},
        {R"({"game_dir": "x"}x)", std::nullopt},
        {R"({"game_dir": "x"}{})", std::nullopt},
        {R"({"game_dir": "x"},)", std::nullopt},
        {"\xEF\xBB\xBF{\"game_dir\": \"x\"}", std::nullopt},
        {"\f{\"game_dir\": \"x\"}", std::nullopt},
        {R"({"game_dir": "x",})", std::nullopt},
        {R"({"game_dir": "x")", std::nullopt},
        {"{\"game_dir\": \"\xC3\x28\"}", std::nullopt},
        {"{\"other\": \"\xFF\", \"game_dir\": \"x\"}", std::nullopt},
        {"{\"game_dir\": \"\xED\xA0\x80\"}", std::nullopt},
        {R"({"game_dir": "\ud800"})", std::nullopt},
        {"{\"game_dir\": \"a\nb\"}", std::nullopt},
        {R"([])", std::nullopt},
        {R"(["a", "b"])", std::nullopt},
        {R"([5])", std::nullopt},
        {R"([["a"]])", std::nullopt},
        {R"("C:\\Games")", std::nullopt},
        {R"(null)", std::nullopt},
        {R"(5)", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {std::string("{\"game_dir\": \"x\"}\0", 18), std::nullopt},
    };
    for (const auto& c : cases) {
        write_config(c.bytes);
        EXPECT_EQ(load_config(), c.game_dir) << c.bytes;
    }
}

TEST_F(Folders, LoadConfigWithoutAReadableFileGivesNone) {
    EXPECT_EQ(load_config(), std::nullopt);
    ASSERT_TRUE(host().create_dir_all("C:\\Launcher\\launcher.json"));
    EXPECT_EQ(load_config(), std::nullopt);
}

TEST_F(Folders, LoadConfigSurvivesRandomAndHugeFiles) {
    std::mt19937 rng(20261216);
    for (int i = 0; i < 300; ++i) {
        std::string bytes(rng() % 200, '\0');
        for (char& b : bytes) b = static_cast<char>(rng() % 256);
        if (i % 3 == 0 && !bytes.empty()) bytes[0] = static_cast<char>("{[\""[rng() % 3]);
        write_config(bytes);
        EXPECT_EQ(load_config(), std::nullopt);
    }
    const size_t ten_mb = 10 << 20;
    write_config(std::string(ten_mb, '['));
    EXPECT_EQ(load_config(), std::nullopt);
    write_config("{\"pad\": " + std::string(ten_mb, '[') + "}");
    EXPECT_EQ(load_config(), std::nullopt);
    std::string big = "{\"pad\": \"" + std::string(ten_mb, 'a') + "\", \"game_dir\": \"C:\\\\G\"}";
    write_config(big);
    EXPECT_EQ(load_config(), "C:\\G");
    std::string random_big(ten_mb, '\0');
    for (char& b : random_big) b = static_cast<char>(rng() % 256);
    write_config(random_big);
    EXPECT_EQ(load_config(), std::nullopt);
}

TEST_F(Folders, SaveConfigWritesTheThreeLineForm) {
    EXPECT_EQ(save_config({"C:\\Games\\Velkor"}),
              "{\n  \"game_dir\": \"C:\\\\Games\\\\Velkor\"\n}");
    EXPECT_EQ(save_config({std::nullopt}), "{\n  \"game_dir\": null\n}");
    EXPECT_EQ(save_config({""}), "{\n  \"game_dir\": \"\"\n}");
    const std::string odd = std::string("D:\\a\"b\x01\x1f\b\f\n\r\t\x7f/\xC3\xA9\xE2\x9C\x93", 20);
    EXPECT_EQ(save_config({odd}),
              "{\n  \"game_dir\": "
              "\"D:\\\\a\\\"b\\u0001\\u001f\\b\\f\\n\\r\\t\x7f/\xC3\xA9\xE2\x9C\x93\"\n}");
    // What install writes, load_config reads back.
    for (const std::string& dir : {std::string("C:\\Games\\Velkor"), odd, std::string()}) {
        write_config(save_config({dir}));
        EXPECT_EQ(load_config(), dir);
    }
}

TEST_F(Folders, GameFolderAndStatePathFollowTheConfiguration) {
    EXPECT_EQ(game_folder(), "C:\\Launcher");
    EXPECT_EQ(state_path(), "C:\\Launcher\\launcher\\state.json");
    write_config(save_config({"D:\\Games\\Velkor"}));
    EXPECT_EQ(game_folder(), "D:\\Games\\Velkor");
    EXPECT_EQ(state_path(), "D:\\Games\\Velkor\\launcher\\state.json");
    write_config("{\"game_dir\": 5}");
    EXPECT_EQ(game_folder(), "C:\\Launcher");
}

TEST_F(Folders, SafeJoinAcceptsPlainRelativePathsAsWritten) {
    write_config(save_config({"C:\\Games\\Velkor"}));
    const std::pair<const char*, const char*> accepted[] = {
        {"system/Vathe.exe", "C:\\Games\\Velkor\\system/Vathe.exe"},
        {"a//b/./c", "C:\\Games\\Velkor\\a//b/./c"},
        {"a\\b", "C:\\Games\\Velkor\\a\\b"},
        {"a/", "C:\\Games\\Velkor\\a/"},
        {"a/.", "C:\\Games\\Velkor\\a/."},
        {"..a/b..", "C:\\Games\\Velkor\\..a/b.."},
        {"...", "C:\\Games\\Velkor\\..."},
        {"", "C:\\Games\\Velkor\\"},
    };
    for (const auto& [rel, joined] : accepted) EXPECT_EQ(safe_join(rel), joined) << rel;

    write_config(save_config({"D:\\Games\\"}));
    EXPECT_EQ(safe_join("x"), "D:\\Games\\x");
    EXPECT_EQ(safe_join(""), "D:\\Games\\");
    write_config(save_config({"D:/Games/"}));
    EXPECT_EQ(safe_join("x"), "D:/Games/x");
    write_config("{}");
    EXPECT_EQ(safe_join("x/y"), "C:\\Launcher\\x/y");
}

TEST_F(Folders, SafeJoinRefusesEverythingThatLeavesTheFolder) {
    write_config(save_config({"C:\\Games\\Velkor"}));
    for (const char* rel :
         {"../x", "a/../b", "./x", ".", "\\x", "/x", "C:x", "C:\\x", "c:", "\\\\server\\share\\x",
          "\\\\?\\C:\\x", "\\\\.\\COM1", "..", "a/..", "a\\..\\..\\b", "//x"}) {
        auto got = safe_join(rel);
        ASSERT_FALSE(got) << rel;
        EXPECT_EQ(got.error(), std::string("unsafe path in manifest: ") + rel);
    }
}

TEST_F(Folders, DiskSpaceWalksUpToTheFirstExistingFolder) {
    ASSERT_TRUE(host().create_dir_all("C:\\Games"));
    auto expected = host().disk_space("C:\\Games");
    ASSERT_TRUE(expected);
    for (const char* path :
         {"C:\\Games\\Velkor\\new", "C:\\Games", "C:\\", "c:\\nothing\\here", "C:/Games/x/y/z"}) {
        auto got = disk_space(path);
        ASSERT_TRUE(got) << path << ": " << got.error();
        EXPECT_EQ(got->drive, std::string(path).substr(0, 2)) << path;
        EXPECT_GT(got->total, 0u);
        EXPECT_LE(got->free, got->total);
        // Same volume as the folder that exists.
        EXPECT_EQ(got->total, expected->total) << path;
    }
}

TEST_F(Folders, DiskSpaceNamesAShareByItsPrefix) {
    ASSERT_TRUE(
        host().create_dir_all(prefix_.windows_path(prefix_.root()) + "\\unc\\server\\share"));
    auto got = disk_space("\\\\server\\share\\x\\y");
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->drive, "\\\\server\\share");
    prefix_.add_drive('d');
    got = disk_space("D:\\Games");
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->drive, "D:");
}

TEST_F(Folders, DiskSpaceFailsWithoutTheDrive) {
    for (const char* path : {"X:\\Games\\Velkor", "X:\\", "X:", "", "\\\\nobody\\share\\x"}) {
        auto got = disk_space(path);
        ASSERT_FALSE(got) << path;
        EXPECT_EQ(got.error(), "no such drive") << path;
    }
}

TEST_F(Folders, DiskSpaceGivesTheSystemsTextWhenTheVolumeCannotBeAsked) {
    fake_.disk_space_hook = [](const std::string&) -> OsResult<Host::Space> {
        return std::unexpected(os_error(5));
    };
    auto got = disk_space("C:\\Games\\Velkor");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), os_error(5).text());
    EXPECT_TRUE(got.error().ends_with(" (os error 5)")) << got.error();
}

}  // namespace
}  // namespace velkor
