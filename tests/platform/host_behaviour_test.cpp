// What both hosts must agree on: the Win32 code of each failure and the path rules, from one table.
// On Linux it runs against the emulation in a temporary prefix, on Windows against the Win32 API
// in a temporary folder. Codes are compared, not texts: Windows words them in the user's
// language.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include "platform/host.h"
#include "support/redirected_streams.h"
#include "support/scratch_folder.h"

namespace velkor {
namespace {

// Started with VELKOR_TEST_ECHO naming a file (a Windows path), this test program is its own
// child: it writes the arguments it sees there, one "[arg]" a line, and ends before any test runs.
const bool echo_child = [] {
    const char* out = std::getenv("VELKOR_TEST_ECHO");
    if (!out || !*out) return false;
    std::string seen;
    for (const std::string& arg : host().command_line_args()) seen += "[" + arg + "]\n";
    std::error_code ec;
    const std::u8string cwd = std::filesystem::current_path(ec).u8string();
    seen += "cwd " + std::string(cwd.begin(), cwd.end()) + "\n";
    (void)host().write_file(out, seen);
    host().exit_process(0);
    return true;
}();

void set_echo_file(const std::string& path) {
#ifdef _WIN32
    _putenv_s("VELKOR_TEST_ECHO", path.c_str());
#else
    if (path.empty()) {
        ::unsetenv("VELKOR_TEST_ECHO");
    } else {
        ::setenv("VELKOR_TEST_ECHO", path.c_str(), 1);
    }
#endif
}

template <class T>
int code_of(const OsResult<T>& result) {
    return result ? 0 : result.error().code;
}

struct Row {
    const char* what;
    std::function<int()> run;
    int code;  // 0: succeeds
};

void check_rows(const std::vector<Row>& rows) {
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(row.run(), row.code);
    }
}

// Windows' own command interpreter, or the emulation's.
const std::string kCmd = "C:\\windows\\system32\\cmd.exe";

class HostBehaviour : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(host().create_dir_all(at("d\\empty")));
        ASSERT_TRUE(host().create_dir_all(at("d\\full")));
        ASSERT_TRUE(host().write_file(at("d\\full\\a.txt"), "a"));
        ASSERT_TRUE(host().write_file(at("d\\f.txt"), "f"));
    }
    std::string at(std::string_view relative) const { return scratch_ / relative; }

    test::ScratchFolder scratch_;
};

TEST_F(HostBehaviour, FileAndFolderFailures) {
    Host& h = host();
    const std::string file = at("d\\f.txt");
    const std::string folder = at("d\\full");
    check_rows({
        {"metadata, missing file", [&] { return code_of(h.metadata(at("d\\none.txt"))); }, 2},
        {"metadata, missing folder on the way",
         [&] { return code_of(h.metadata(at("none\\f.txt"))); }, 3},
        {"metadata, a file on the way", [&] { return code_of(h.metadata(file + "\\x")); }, 3},
        {"read, missing file", [&] { return code_of(h.read_file(at("d\\none.txt"))); }, 2},
        {"read, missing folder on the way", [&] { return code_of(h.read_file(at("none\\f.txt"))); },
         3},
        {"read, a folder", [&] { return code_of(h.read_file(folder)); }, 5},
        {"open, a folder", [&] { return code_of(h.open_file(folder, {.read = true})); }, 5},
        {"open, create without write",
         [&] { return code_of(h.open_file(at("d\\new.bin"), {.read = true, .create = true})); },
         87},
        {"open, missing file", [&] { return code_of(h.open_file(at("d\\none"), {.read = true})); },
         2},
        {"write, missing folder on the way",
         [&] { return code_of(h.write_file(at("none\\f.txt"), "x")); }, 3},
        {"write, onto a folder", [&] { return code_of(h.write_file(folder, "x")); }, 5},
        {"remove file, missing", [&] { return code_of(h.remove_file(at("d\\none.txt"))); }, 2},
        {"remove file, missing folder on the way",
         [&] { return code_of(h.remove_file(at("none\\f.txt"))); }, 3},
        {"remove file, a folder", [&] { return code_of(h.remove_file(folder)); }, 5},
        {"remove folder, not empty", [&] { return code_of(h.remove_dir(folder)); }, 145},
        {"remove folder, a file", [&] { return code_of(h.remove_dir(file)); }, 267},
        {"remove folder, missing", [&] { return code_of(h.remove_dir(at("d\\none"))); }, 2},
        {"remove folder, missing folder on the way",
         [&] { return code_of(h.remove_dir(at("none\\x"))); }, 3},
        {"remove tree, a file", [&] { return code_of(h.remove_dir_all(file)); }, 267},
        {"remove tree, missing", [&] { return code_of(h.remove_dir_all(at("d\\none"))); }, 2},
        {"remove tree, missing folder on the way",
         [&] { return code_of(h.remove_dir_all(at("none\\x"))); }, 3},
        {"create folders, a file in the place", [&] { return code_of(h.create_dir_all(file)); },
         183},
        {"create folders, below a file", [&] { return code_of(h.create_dir_all(file + "\\sub")); },
         3},
        {"create folders, existing", [&] { return code_of(h.create_dir_all(folder)); }, 0},
        {"rename, missing source", [&] { return code_of(h.rename(at("d\\none"), at("d\\other"))); },
         2},
        {"rename, source's folder missing",
         [&] { return code_of(h.rename(at("none\\x"), at("d\\other"))); }, 3},
        {"rename, into a missing folder",
         [&] { return code_of(h.rename(file, at("none\\f.txt"))); }, 3},
        {"rename, onto a folder", [&] { return code_of(h.rename(file, folder)); }, 5},
        {"copy, missing source", [&] { return code_of(h.copy_file(at("d\\none"), at("d\\c"))); },
         2},
        {"copy, into a missing folder",
         [&] { return code_of(h.copy_file(file, at("none\\c.txt"))); }, 3},
        {"copy, onto itself", [&] { return code_of(h.copy_file(file, file)); }, 32},
        {"copy, a folder", [&] { return code_of(h.copy_file(folder, at("d\\c"))); }, 5},
        {"copy, onto a folder", [&] { return code_of(h.copy_file(file, folder)); }, 5},
        {"final path, missing", [&] { return code_of(h.final_path(at("d\\none"))); }, 2},
        {"final path, missing folder on the way",
         [&] { return code_of(h.final_path(at("none\\x"))); }, 3},
        {"disk space, missing folder", [&] { return code_of(h.disk_space(at("none\\x"))); }, 3},
    });
    // Nothing above changed the fixture.
    EXPECT_EQ(h.read_file(file).value_or(""), "f");
    EXPECT_EQ(h.read_file(at("d\\full\\a.txt")).value_or(""), "a");
}

TEST_F(HostBehaviour, FilesRoundTrip) {
    Host& h = host();
    const std::string part = at("d\\deep\\er\\part.bin");
    ASSERT_TRUE(h.create_dir_all(at("d\\deep\\er")));
    {
        auto file = h.open_file(part, {.write = true, .create = true, .truncate = true});
        ASSERT_TRUE(file) << file.error().text();
        ASSERT_TRUE((*file)->write_all("abc", 3));
        ASSERT_TRUE((*file)->flush());
        ASSERT_TRUE((*file)->sync());
        ASSERT_TRUE((*file)->close());
        EXPECT_TRUE((*file)->close());  // once closed, closing again does nothing
    }
    {
        auto file = h.open_file(part, {.append = true});
        ASSERT_TRUE(file);
        ASSERT_TRUE((*file)->write_all("def", 3));
    }
    auto file = h.open_file(part, {.read = true});
    ASSERT_TRUE(file);
    EXPECT_EQ(read_to_end(**file).value_or(""), "abcdef");
    {
        auto again = h.open_file(at("d\\deep\\again.bin"),
                                 {.append = true, .create = true, .truncate = true});
        ASSERT_TRUE(again) << again.error().text();
        ASSERT_TRUE((*again)->write_all("gh", 2));
        ASSERT_TRUE((*again)->write_all("ij", 2));
    }
    EXPECT_EQ(h.read_file(at("d\\deep\\again.bin")).value_or(""), "ghij");
    file->reset();

    auto meta = h.metadata(part);
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->size, 6u);
    EXPECT_FALSE(meta->is_dir);
    // A FILETIME after 2020-01-01 and before 2100.
    EXPECT_GT(meta->last_write, 132223104000000000LL);
    EXPECT_LT(meta->last_write, 157766400000000000LL);
    EXPECT_TRUE(h.metadata(at("d\\deep")).value_or(Metadata{}).is_dir);
    EXPECT_EQ(h.metadata(at("d\\deep")).value_or(Metadata{.size = 1}).size, 0u);

    // Copies and renames replace their target.
    ASSERT_TRUE(h.write_file(at("d\\new.txt"), "new"));
    ASSERT_TRUE(h.copy_file(at("d\\new.txt"), at("d\\f.txt")));
    EXPECT_EQ(h.read_file(at("d\\f.txt")).value_or(""), "new");
    ASSERT_TRUE(h.write_file(at("d\\newer.txt"), "newer"));
    ASSERT_TRUE(h.rename(at("d\\newer.txt"), at("d\\f.txt")));
    EXPECT_EQ(h.read_file(at("d\\f.txt")).value_or(""), "newer");
    EXPECT_EQ(code_of(h.metadata(at("d\\newer.txt"))), 2);
    ASSERT_TRUE(h.write_file(at("d\\f.txt"), "x"));  // truncates
    EXPECT_EQ(h.read_file(at("d\\f.txt")).value_or(""), "x");

    auto space = h.disk_space(scratch_.path());
    ASSERT_TRUE(space) << space.error().text();
    EXPECT_GT(space->total, 0u);
    EXPECT_LE(space->free, space->total);

    auto removed = h.remove_dir_all(at("d"));
    ASSERT_TRUE(removed) << removed.error().text();
    EXPECT_EQ(code_of(h.metadata(at("d"))), 2);
    EXPECT_TRUE(h.metadata(scratch_.path()));
}

// Folder trees that several threads create at once, as the update's download jobs do: a folder
// another thread makes on the way counts as made; only a file on the way fails.
TEST_F(HostBehaviour, FoldersMadeAtOnceByManyThreads) {
    Host& h = host();
    constexpr int kThreads = 8;
    constexpr int kRounds = 200;
    struct Goal {
        std::string path;
        int code;
    };
    std::vector<std::string> failures;
    for (int round = 0; round < kRounds; ++round) {
        const std::string root = at("r" + std::to_string(round));
        std::vector<Goal> goals;
        if (round % 3 != 2) {
            for (int t = 0; t < kThreads; ++t) goals.push_back({root + "\\a\\b\\c\\d\\e", 0});
        } else {
            // A file stands in the tree that the others are making.
            ASSERT_TRUE(h.create_dir_all(root));
            ASSERT_TRUE(h.write_file(root + "\\f", "f"));
            for (int t = 0; t < kThreads; ++t) {
                if (t % 4 == 3) {
                    goals.push_back({root + "\\f", 183});
                } else if (t % 2 == 1) {
                    goals.push_back({root + "\\f\\b\\c\\d\\e", 3});
                } else {
                    goals.push_back({root + "\\a\\b\\c\\d\\e", 0});
                }
            }
        }
        std::atomic<int> ready{0};
        std::atomic<bool> go{false};
        std::vector<int> codes(goals.size(), -1);
        std::vector<std::thread> threads;
        for (size_t t = 0; t < goals.size(); ++t) {
            threads.emplace_back([&, t] {
                ready.fetch_add(1);
                while (!go.load()) std::this_thread::yield();
                codes[t] = code_of(h.create_dir_all(goals[t].path));
            });
        }
        while (ready.load() < static_cast<int>(goals.size())) std::this_thread::yield();
        go.store(true);
        for (std::thread& thread : threads) thread.join();
        for (size_t t = 0; t < goals.size(); ++t) {
            if (codes[t] != goals[t].code)
                failures.push_back("round " + std::to_string(round) + ", " + goals[t].path + ": " +
                                   std::to_string(codes[t]) + " (expected " +
                                   std::to_string(goals[t].code) + ")");
        }
        EXPECT_TRUE(h.metadata(root + "\\a\\b\\c\\d\\e").value_or(Metadata{}).is_dir) << root;
        if (round % 3 == 2) {
            EXPECT_EQ(h.read_file(root + "\\f").value_or(""), "f") << root;
        }
    }
    EXPECT_TRUE(failures.empty()) << failures.size() << " of " << kRounds * kThreads
                                  << " calls failed, the first: " << failures.front();
}

TEST_F(HostBehaviour, NamesWindowsRefuses) {
    Host& h = host();
    std::vector<Row> rows;
    for (const char* name : {"a?b", "a*b", "a<b", "a>b", "a|b", "a\"b", "a\x01z"}) {
        rows.push_back({name,
                        [&h, path = at(std::string("d\\") + name)] {
                            return code_of(h.write_file(path, "x"));
                        },
                        123});
    }
    check_rows(rows);
}

TEST_F(HostBehaviour, NamesAreFoundWhateverTheirCase) {
#ifndef _WIN32
    GTEST_SKIP() << "the emulation matches names by case, as the Linux file system does: folding "
                    "them would scan a folder for every name that is not there yet";
#endif
    Host& h = host();
    ASSERT_TRUE(h.write_file(at("d\\Full\\Mixed.TXT"), "m"));  // into the folder "full"
    EXPECT_EQ(h.read_file(at("D\\FULL\\mixed.txt")).value_or(""), "m");
    EXPECT_EQ(h.read_file(at("d\\full\\A.TXT")).value_or(""), "a");
    ASSERT_TRUE(h.rename(at("d\\F.TXT"), at("d\\FULL\\g.txt")));
    EXPECT_EQ(h.read_file(at("d\\full\\G.TXT")).value_or(""), "f");
    EXPECT_EQ(code_of(h.metadata(at("d\\f.txt"))), 2);
    EXPECT_EQ(code_of(h.metadata(at("D\\NONE\\x"))), 3);
    // The name on disk keeps the case it was made with.
    EXPECT_EQ(h.final_path(at("D\\FULL\\MIXED.txt")).value_or(""), at("d\\full\\Mixed.TXT"));
}

TEST_F(HostBehaviour, TrailingDotsAndBlanksAreDropped) {
    Host& h = host();
    ASSERT_TRUE(h.write_file(at("d\\dots.txt..."), "1"));
    EXPECT_EQ(h.read_file(at("d\\dots.txt")).value_or(""), "1");
    ASSERT_TRUE(h.write_file(at("d\\blank.txt  "), "2"));
    EXPECT_EQ(h.read_file(at("d\\blank.txt")).value_or(""), "2");
    EXPECT_EQ(h.read_file(at("d\\full.\\a.txt")).value_or(""), "a");
}

TEST_F(HostBehaviour, PathsHaveTheirPlainForm) {
    Host& h = host();
    EXPECT_EQ(h.final_path(at("d\\f.txt")).value_or(""), at("d\\f.txt"));
    EXPECT_EQ(h.final_path(at("d\\.\\full\\..\\f.txt")).value_or(""), at("d\\f.txt"));
    const std::string temp = h.known_folder(KnownFolder::temp).value_or("");
    EXPECT_TRUE(h.metadata(temp).value_or(Metadata{}).is_dir) << temp;
    EXPECT_FALSE(temp.ends_with("\\")) << temp;
    for (KnownFolder folder : {KnownFolder::desktop, KnownFolder::roaming_app_data}) {
        const std::string path = h.known_folder(folder).value_or("");
        EXPECT_TRUE(h.metadata(path).value_or(Metadata{}).is_dir) << path;
    }
    const std::string exe = h.current_exe().value_or("");
    EXPECT_FALSE(h.metadata(exe).value_or(Metadata{.is_dir = true}).is_dir) << exe;
    const std::vector<std::string> args = h.command_line_args();
    ASSERT_FALSE(args.empty());
    EXPECT_TRUE(exe.ends_with(args[0].substr(args[0].find_last_of("\\/") + 1))) << args[0];
}

uint32_t exit_code(const SpawnRequest& request) {
    auto process = host().spawn(request);
    EXPECT_TRUE(process) << process.error().text();
    if (!process) return 9999;
    return (*process)->wait().value_or(9999);
}

TEST_F(HostBehaviour, StartFailures) {
    Host& h = host();
    ASSERT_TRUE(h.write_file(at("d\\notes.txt"), "not a program"));
    ASSERT_TRUE(h.write_file(at("d\\junk.exe"), "not a program either"));
    ASSERT_TRUE(h.copy_file(kCmd, at("d\\tool.exe")));
    const std::string folder = at("d\\full");
    const std::string none = at("d\\none");
    const auto start = [&](std::string program, std::optional<std::string> working_dir) {
        return [&h, program, working_dir] {
            return code_of(h.spawn({program, quote_arg(program), working_dir, CREATE_NO_WINDOW}));
        };
    };
    check_rows({
        {"missing program", start(at("d\\none.exe"), std::nullopt), 2},
        {"missing folder of the program", start(at("none\\x.exe"), std::nullopt), 3},
        {"missing bare name", start("velkor-no-such-program", std::nullopt), 2},
        // Only a bare name is tried with ".exe" added.
        {"a path without the extension", start(at("d\\tool"), std::nullopt), 2},
        {"no program inside", start(at("d\\junk.exe"), std::nullopt), 193},
        {"a text file", start(at("d\\notes.txt"), std::nullopt), 193},
        // The working folder is checked before the program.
        {"missing working folder", start(kCmd, none), 267},
        {"missing working folder and program", start(at("d\\none.exe"), none), 267},
        {"missing working folder and program's folder", start(at("none\\x.exe"), none), 267},
        {"missing working folder and bare name", start("velkor-no-such-program", none), 267},
        {"a file as working folder", start(kCmd, at("d\\f.txt")), 267},
        {"working folder present, program missing", start(at("d\\none.exe"), folder), 2},
    });
    EXPECT_EQ(exit_code({kCmd, "cmd /c exit 7", folder, CREATE_NO_WINDOW}), 7u);
    // A bare name without extension finds cmd.exe.
    EXPECT_EQ(exit_code({"cmd", "cmd /c exit 3", std::nullopt, CREATE_NO_WINDOW}), 3u);
}

// What a started program writes to this process's standard output and error.
std::string streams_seen_by(const test::ScratchFolder& scratch, const std::string& file,
                            const SpawnRequest& request) {
    {
        test::RedirectedStreams redirected(scratch.host_path(file));
        EXPECT_EQ(exit_code(request), 0u);
    }
    return host().read_file(file).value_or("(unreadable)");
}

TEST_F(HostBehaviour, OnlyAProgramWithAWindowWritesToOurStreams) {
    const std::string file = at("streams.txt");
    const std::string shown =
        streams_seen_by(scratch_, file, {kCmd, "cmd /c echo shown", std::nullopt, 0});
    EXPECT_NE(shown.find("shown"), std::string::npos) << shown;
    EXPECT_EQ(streams_seen_by(scratch_, file,
                              {kCmd, "cmd /c echo hidden", std::nullopt, CREATE_NO_WINDOW}),
              "");
}

// Arguments cross into the child as the Windows rules split its command line, in UTF-16 there.
TEST_F(HostBehaviour, ChildSeesItsCommandLineAndWorkingFolder) {
    const std::string self = host().current_exe().value_or("");
    const std::string echo = at("echo.txt");
    set_echo_file(echo);
    const std::pair<std::string, std::string> rows[] = {
        {"plain", "[plain]\n"},
        {"\"C:\\Spiele \xC3\xA4\\\\\" \xF0\x9F\x98\x80",
         "[C:\\Spiele \xC3\xA4\\]\n[\xF0\x9F\x98\x80]\n"},
        {"a\tb \"\" \\\"q\\\"", "[a]\n[b]\n[]\n[\"q\"]\n"},
        {"--uninstall", "[--uninstall]\n"},
    };
    for (const auto& [tail, seen] : rows) {
        SCOPED_TRACE(tail);
        (void)host().remove_file(echo);
        EXPECT_EQ(exit_code({self, quote_arg(self) + " " + tail, std::nullopt, CREATE_NO_WINDOW}),
                  0u);
        const std::string got = host().read_file(echo).value_or("");
        EXPECT_EQ(got.substr(0, got.find("cwd ")), "[" + self + "]\n" + seen);
    }
    // In the working folder it is given.
    const std::string folder = at("d\\full");
    EXPECT_EQ(exit_code({self, quote_arg(self), folder, CREATE_NO_WINDOW}), 0u);
    EXPECT_NE(
        host().read_file(echo).value_or("").find("\ncwd " + scratch_.host_path(folder) + "\n"),
        std::string::npos)
        << host().read_file(echo).value_or("");
    set_echo_file("");
}

// A running program's file: Windows keeps it from being replaced or deleted, not from being
// renamed (which is how a program replaces itself).
TEST_F(HostBehaviour, ARunningProgramsFile) {
    Host& h = host();
    const std::string busy = at("busy.exe");
    ASSERT_TRUE(h.copy_file(kCmd, busy));
    ASSERT_TRUE(h.write_file(at("other.exe"), "x"));
    // About two seconds.
    auto running =
        h.spawn({busy, "busy.exe /c ping -n 3 127.0.0.1 >nul", std::nullopt, CREATE_NO_WINDOW});
    ASSERT_TRUE(running) << running.error().text();
    check_rows({
        {"copy onto it", [&] { return code_of(h.copy_file(at("other.exe"), busy)); }, 32},
        {"delete it", [&] { return code_of(h.remove_file(busy)); }, 5},
        {"rename onto it", [&] { return code_of(h.rename(at("other.exe"), busy)); }, 5},
        {"rename it", [&] { return code_of(h.rename(busy, at("moved.exe"))); }, 0},
    });
    EXPECT_EQ((*running)->wait().value_or(9999), 0u);
    EXPECT_TRUE(h.metadata(at("moved.exe")));
}

TEST_F(HostBehaviour, RegistryFailures) {
    Host& h = host();
    std::random_device random;
    const std::string key = "Software\\VelkorHostTest" + std::to_string(random());
    const RegValue one{REG_DWORD, {1, 0, 0, 0}};
    ASSERT_TRUE(h.reg_create_key(Hive::current_user, key + "\\Sub"));
    ASSERT_TRUE(h.reg_set(Hive::current_user, key, "Value", one));
    check_rows({
        {"query, missing key",
         [&] { return code_of(h.reg_query(Hive::current_user, key + "\\None", "Value")); }, 2},
        {"query, missing value",
         [&] { return code_of(h.reg_query(Hive::current_user, key, "None")); }, 2},
        {"set, missing key",
         [&] { return code_of(h.reg_set(Hive::current_user, key + "\\None", "V", one)); }, 2},
        {"delete tree, missing key",
         [&] { return code_of(h.reg_delete_tree(Hive::current_user, key + "\\None")); }, 2},
        {"query, names in another case",
         [&] { return code_of(h.reg_query(Hive::current_user, key, "VALUE")); }, 0},
    });
    // Typed values come back as their bytes, also those larger than a first read takes.
    const std::pair<const char*, RegValue> values[] = {
        {"", {REG_SZ, {'d', 0, 0, 0}}},
        {"Empty", {REG_BINARY, {}}},
        {"Big", {REG_BINARY, std::vector<uint8_t>(5000, 0xA5)}},
        {"Multi", {REG_MULTI_SZ, {'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0}}},
        {"Quad", {REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 8}}},
    };
    for (const auto& [name, value] : values) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(h.reg_set(Hive::current_user, key, name, value));
        auto got = h.reg_query(Hive::current_user, key, name);
        ASSERT_TRUE(got) << got.error().text();
        EXPECT_EQ(got->type, value.type);
        EXPECT_EQ(got->data, value.data);
    }
    EXPECT_EQ(h.reg_key_exists(Hive::current_user, key + "\\SUB").value_or(false), true);
    EXPECT_EQ(h.reg_key_exists(Hive::current_user, key + "\\None").value_or(true), false);
    ASSERT_TRUE(h.reg_delete_tree(Hive::current_user, key));
    EXPECT_EQ(h.reg_key_exists(Hive::current_user, key + "\\Sub").value_or(true), false);
}

// The system's text: its message without trailing white space, then the code. The words are the
// system's own (on Windows in the user's language), so only their shape is checked.
TEST(HostTexts, MessageThenTheCode) {
    for (int code : {2, 3, 5, 32, 123, 145, 193, 267, 740}) {
        SCOPED_TRACE(code);
        const OsError error = os_error(code);
        EXPECT_EQ(error.code, code);
        ASSERT_FALSE(error.message.empty());
        EXPECT_EQ(error.message.find_last_not_of(" \t\r\n"), error.message.size() - 1);
        EXPECT_EQ(error.text(), error.message + " (os error " + std::to_string(code) + ")");
    }
}

}  // namespace
}  // namespace velkor
