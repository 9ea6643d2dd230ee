// The emulated machine: drive mapping both ways, known folders, what a new prefix holds.
#include "platform/posix/prefix.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "platform/host.h"
#include "platform/text.h"
#include "support/temp_prefix.h"

namespace velkor {
namespace {

namespace fs = std::filesystem;

TEST(Prefix, WindowsToHost) {
    test::TempPrefix prefix;
    const std::string root = prefix.root();
    prefix.add_drive('D');
    fs::create_directories(root + "/unc/server/share");
    struct Case {
        const char* windows;
        std::string host;  // "" when the path maps to nothing
    };
    const Case cases[] = {
        {"C:\\", root + "/drive_c"},
        {"C:\\Games\\Velkor\\Velkor.exe", root + "/drive_c/Games/Velkor/Velkor.exe"},
        {"c:/Games//Velkor/", root + "/drive_c/Games/Velkor"},
        {"C:\\Games\\.\\a\\..\\b", root + "/drive_c/Games/b"},
        {"C:\\..\\..\\x", root + "/drive_c/x"},
        {"D:\\data", root + "/drive_d/data"},
        {"E:\\data", ""},
        {"Z:\\", "/"},
        {"Z:\\tmp\\x y", "/tmp/x y"},
        {"\\\\?\\C:\\Games", root + "/drive_c/Games"},
        {"\\\\server\\share\\f.txt", root + "/unc/server/share/f.txt"},
        {"\\\\?\\UNC\\server\\share\\f.txt", root + "/unc/server/share/f.txt"},
        {"\\\\server\\other\\f.txt", ""},
        {"\\\\nobody\\share", ""},
        {"\\\\.\\COM1", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.windows);
        EXPECT_EQ(prefix.host_path(c.windows), c.host);
    }
}

TEST(Prefix, HostToWindows) {
    test::TempPrefix prefix;
    const std::string root = prefix.root();
    prefix.add_drive('d');
    fs::create_directories(root + "/unc/server/share");
    struct Case {
        std::string host;
        const char* windows;
    };
    const Case cases[] = {
        {root + "/drive_c", "C:\\"},
        {root + "/drive_c/Games/Velkor.exe", "C:\\Games\\Velkor.exe"},
        {root + "/drive_c/./Games/../x", "C:\\x"},
        {root + "/drive_d/x", "D:\\x"},
        {root + "/drive_e/x", ""},  // no such drive: under Z:
        {root + "/unc/server/share/f", "\\\\server\\share\\f"},
        {"/", "Z:\\"},
        {"/usr/bin/env", "Z:\\usr\\bin\\env"},
        {root + "/drive_cc/x", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        std::string expected = *c.windows ? c.windows : "Z:" + c.host;
        if (!*c.windows)
            for (char& ch : expected)
                if (ch == '/') ch = '\\';
        EXPECT_EQ(prefix.windows_path(c.host), expected);
    }
}

TEST(Prefix, PrefixBehindALink) {
    test::TempPrefix prefix;
    const std::string link = prefix.root() + "-link";
    fs::create_directory_symlink(prefix.root(), link);
    posix::Prefix linked(link);
    EXPECT_EQ(linked.to_windows(prefix.root() + "/drive_c/Games"), "C:\\Games");
    EXPECT_EQ(linked.to_windows(link + "/drive_c/Games"), "C:\\Games");
    EXPECT_EQ(linked.to_host("C:\\Games").value(), link + "/drive_c/Games");
    fs::remove(link);
}

TEST(Prefix, PathsWindowsRefusesAreErrors) {
    test::TempPrefix prefix;
    const std::string root = prefix.root();
    fs::create_directories(root + "/unc/server/share");
    struct Case {
        const char* windows;
        std::string text;
    };
    const std::string bad_path = "The specified path is invalid. (os error 161)";
    const std::string bad_name =
        "The filename, directory name, or volume label syntax is incorrect. (os error 123)";
    const Case cases[] = {
        {"Q:\\x.txt", "The system cannot find the path specified. (os error 3)"},
        {"\\\\nobody\\share\\", "The network path was not found. (os error 53)"},
        {"\\\\", bad_path},
        {"\\\\\\Games", bad_path},
        {"//\\Games", bad_path},
        {"\\\\server", bad_path},
        {"\\\\server\\", bad_path},
        {"C:\\Games\\CON", bad_name},
        {"C:\\Games\\nul.txt", bad_name},
        {"C:\\Games\\Com1 .log\\x", bad_name},
        {"C:\\Games\\LPT9", bad_name},
        {"C:\\Games\\a\"b", bad_name},
        {"C:\\Games\\a|b", bad_name},
        {"C:\\Games\\a<b>", bad_name},
        {"C:\\Games\\what?", bad_name},
        {"C:\\Games\\*", bad_name},
        {"C:\\Games\\a:b", bad_name},
        {"C:\\Games\\tab\there", bad_name},
        {"\\\\?\\C:\\Games\\a|b", bad_name},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.windows);
        auto made = host().create_dir_all(c.windows);
        ASSERT_FALSE(made);
        EXPECT_EQ(made.error().text(), c.text);
        EXPECT_EQ(prefix.host_path(c.windows), "");
    }
}

TEST(Prefix, TrailingDotsAndBlanksAreNormalisedAway) {
    test::TempPrefix prefix;
    const std::string root = prefix.root();
    struct Case {
        const char* windows;
        std::string host;
    };
    const Case cases[] = {
        {"C:\\Games\\x.", root + "/drive_c/Games/x"},
        {"C:\\Games\\x. . ", root + "/drive_c/Games/x"},
        {"C:\\Games\\x.\\launcher.json", root + "/drive_c/Games/x/launcher.json"},
        {"C:\\Games\\x..\\f", root + "/drive_c/Games/x../f"},
        {"C:\\Games\\a b \\f", root + "/drive_c/Games/a b /f"},
        {"C:\\Games\\...", root + "/drive_c/Games"},
        {"C:\\Games\\COM0", root + "/drive_c/Games/COM0"},
        {"C:\\Games\\CONSOLE", root + "/drive_c/Games/CONSOLE"},
        {"\\\\?\\C:\\Games\\x.", root + "/drive_c/Games/x."},
        {"\\\\?\\C:\\Games\\CON", root + "/drive_c/Games/CON"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.windows);
        EXPECT_EQ(prefix.host_path(c.windows), c.host);
    }
    ASSERT_TRUE(host().create_dir_all("C:\\Games\\x."));
    EXPECT_TRUE(fs::is_directory(root + "/drive_c/Games/x"));
    EXPECT_FALSE(fs::exists(root + "/drive_c/Games/x."));
}

TEST(Prefix, KnownFoldersExist) {
    test::TempPrefix prefix;
    const char* user = std::getenv("USER");
    std::string home = std::string("C:\\users\\") + (user && *user ? user : "player");
    struct Case {
        KnownFolder folder;
        std::string path;
    };
    const Case cases[] = {
        {KnownFolder::desktop, home + "\\Desktop"},
        {KnownFolder::roaming_app_data, home + "\\AppData\\Roaming"},
        {KnownFolder::temp, home + "\\AppData\\Local\\Temp"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(host().known_folder(c.folder), c.path);
        EXPECT_TRUE(fs::is_directory(prefix.host_path(c.path)));
    }
    EXPECT_TRUE(fs::is_directory(
        prefix.host_path(home + "\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs")));
}

TEST(Prefix, KnownFoldersAreMadeWithTheMachineOnly) {
    test::TempPrefix prefix;
    const std::string programs = *host().known_folder(KnownFolder::roaming_app_data) +
                                 "\\Microsoft\\Windows\\Start Menu\\Programs";
    const std::string desktop = *host().known_folder(KnownFolder::desktop);
    ASSERT_TRUE(fs::is_directory(prefix.host_path(programs)));
    fs::remove_all(prefix.host_path(programs));
    fs::remove_all(prefix.host_path(desktop));
    // A later start of the launcher finds the machine as the user left it.
    reset_host();
    EXPECT_TRUE(host().known_folder(KnownFolder::desktop));
    EXPECT_FALSE(fs::exists(prefix.host_path(programs)));
    EXPECT_FALSE(fs::exists(prefix.host_path(desktop)));
    EXPECT_TRUE(fs::is_regular_file(prefix.host_path("C:\\windows\\system32\\cmd.exe")));
}

TEST(Prefix, NewPrefixHoldsToolsAndRuntimeRecord) {
    test::TempPrefix prefix;
    for (const char* tool : {"C:\\windows\\system32\\cmd.exe", "C:\\windows\\system32\\reg.exe"}) {
        SCOPED_TRACE(tool);
        struct stat st;
        ASSERT_EQ(::stat(prefix.host_path(tool).c_str(), &st), 0);
        EXPECT_TRUE(st.st_mode & S_IXUSR);
    }
    auto pv = host().reg_query(Hive::local_machine,
                               "SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\Clients\\"
                               "{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}",
                               "pv");
    ASSERT_TRUE(pv) << pv.error().text();
    EXPECT_EQ(pv->type, REG_SZ);
    std::string text = text::utf8_from_utf16le(pv->data);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\0');
    EXPECT_NE(text.find('.'), std::string::npos);
}

TEST(Prefix, RuntimeRecordIsNotRestoredOnceDeleted) {
    test::TempPrefix prefix;
    const std::string key = "SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate";
    ASSERT_TRUE(host().reg_delete_tree(Hive::local_machine, key));
    reset_host();  // a new process on the same prefix
    EXPECT_EQ(host().reg_key_exists(Hive::local_machine, key), false);
}

TEST(Prefix, CurrentExeIsAWindowsPath) {
    test::TempPrefix prefix;
    auto exe = host().current_exe();
    ASSERT_TRUE(exe);
    EXPECT_EQ(prefix.host_path(*exe), fs::canonical("/proc/self/exe").string());
    std::vector<std::string> args = host().command_line_args();
    ASSERT_FALSE(args.empty());
    EXPECT_EQ(args[0].substr(0, 3), "Z:\\");
}

}  // namespace
}  // namespace velkor
