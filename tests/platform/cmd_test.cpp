// Our cmd.exe, started the way the launcher starts it: Host::spawn of "cmd" with a command line.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/host.h"
#include "support/temp_dir.h"
#include "support/temp_prefix.h"

namespace velkor {
namespace {

namespace fs = std::filesystem;

uint32_t run_cmd(const std::string& commands) {
    auto process = host().spawn({"cmd", "cmd /c " + commands, std::nullopt, CREATE_NO_WINDOW});
    EXPECT_TRUE(process) << process.error().text();
    if (!process) return 9999;
    auto code = (*process)->wait();
    return code ? *code : 9999;
}

TEST(Cmd, SelfRemovalCommandOnPathsWithSpaces) {
    test::TempPrefix prefix;
    const std::string folder = "C:\\Games\\My Velkor";
    const std::string exe = folder + "\\Velkor Launcher.exe";
    ASSERT_TRUE(host().create_dir_all(folder));
    ASSERT_TRUE(host().write_file(exe, "launcher"));
    ::chmod(prefix.host_path(exe).c_str(), 0555);  // read-only: del /f still deletes it

    std::string commands =
        "ping -n 2 127.0.0.1 >nul & del /f /q \"" + exe + "\" & rmdir \"" + folder + "\"";
    EXPECT_EQ(run_cmd(commands), 0u);
    EXPECT_FALSE(fs::exists(prefix.host_path(exe)));
    EXPECT_FALSE(fs::exists(prefix.host_path(folder)));
    EXPECT_TRUE(fs::exists(prefix.host_path("C:\\Games")));
}

TEST(Cmd, RmdirKeepsAFolderThatIsNotEmpty) {
    test::TempPrefix prefix;
    ASSERT_TRUE(host().create_dir_all("C:\\Game Folder"));
    ASSERT_TRUE(host().write_file("C:\\Game Folder\\save.dat", "keep"));
    EXPECT_EQ(run_cmd("rmdir \"C:\\Game Folder\" 2>nul"), 145u);
    EXPECT_EQ(host().read_file("C:\\Game Folder\\save.dat").value(), "keep");
    EXPECT_EQ(run_cmd("rmdir /s /q \"C:\\Game Folder\""), 0u);
    EXPECT_FALSE(fs::exists(prefix.host_path("C:\\Game Folder")));
}

TEST(Cmd, ChainGoesOnAfterAFailureAndGivesTheLastCode) {
    test::TempPrefix prefix;
    struct Case {
        std::string commands;
        uint32_t code;
        std::optional<std::string> output;  // of C:\out.txt, none when not written
    };
    const Case cases[] = {
        {"bogus 2>nul & echo after> C:\\out.txt", 0, "after\n"},
        {"echo one> C:\\out.txt & bogus 2>nul", 1, "one\n"},
        {"del /f /q \"C:\\none.txt\" 2>nul && echo no> C:\\out.txt", 1, std::nullopt},
        {"del /q \"C:\\none.txt\" 2>nul || echo yes> C:\\out.txt", 0, "yes\n"},
        {"echo \"a & b\"> C:\\out.txt", 0, "\"a & b\"\n"},
        {"echo x>C:\\out.txt & echo y>>C:\\out.txt", 0, "x\ny\n"},
        {"exit 3 & echo never> C:\\out.txt", 3, std::nullopt},
        {"ping -n 1 127.0.0.1 > nul & type C:\\none 2> nul", 1, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.commands);
        fs::remove(prefix.host_path("C:\\out.txt"));
        EXPECT_EQ(run_cmd(c.commands), c.code);
        EXPECT_EQ(test::read_file_if_exists(prefix.host_path("C:\\out.txt")), c.output);
    }
}

TEST(Cmd, UnknownCommandIsReported) {
    test::TempPrefix prefix;
    EXPECT_EQ(run_cmd("frobnicate 2> C:\\err.txt"), 1u);
    EXPECT_EQ(test::read_file(prefix.host_path("C:\\err.txt")),
              "'frobnicate' is not recognized as an internal or external command,\noperable "
              "program or batch file.\n");
}

}  // namespace
}  // namespace velkor
