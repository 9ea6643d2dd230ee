#include "update/local_check.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/host.h"
#include "shell/folders.h"
#include "shell/runtime.h"
#include "support/fake_host.h"
#include "support/pool_task.h"
#include "support/temp_prefix.h"
#include "update/sha256.h"
#include "update/state_cache.h"

namespace velkor {
namespace {

namespace fs = std::filesystem;

TEST(Sha256, KnownDigests) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    Sha256 pieces;
    for (int i = 0; i < 1000; ++i) pieces.update(std::string(1000, 'a'));
    EXPECT_EQ(pieces.finish_hex(),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    // finish starts over.
    pieces.update("abc");
    EXPECT_EQ(pieces.finish_hex(), sha256_hex("abc"));
    const uint8_t bytes[] = {0x00, 0x0f, 0xa5, 0xff};
    EXPECT_EQ(to_hex(bytes, sizeof bytes), "000fa5ff");
}

class LocalCheck : public ::testing::Test {
  protected:
    void SetUp() override {
        fake.current_exe_hook = [] { return OsResult<std::string>("C:\\Velkor\\Velkor.exe"); };
        fake.open_file_hook = [this](const std::string& path, OpenMode mode) {
            if (mode.read && !mode.write) {
                std::lock_guard lock(opened_mutex);  // files are hashed on several threads
                opened.push_back(path);
            }
            if (open_fault) return open_fault(path, mode);
            return fake.base().open_file(path, mode);
        };
        // On Windows these folders are the machine's own, where an earlier test may have left a
        // state file: each test starts without one.
        (void)host().remove_dir_all("C:\\Velkor");
        (void)host().remove_dir_all("C:\\Games\\Velkor");
        ASSERT_TRUE(host().create_dir_all("C:\\Velkor"));
        ASSERT_TRUE(host().write_file("C:\\Velkor\\launcher.json",
                                      save_config({.game_dir = "C:\\Games\\Velkor"})));
        ASSERT_TRUE(host().create_dir_all("C:\\Games\\Velkor"));
    }

    static std::string game(std::string_view rel) {
        std::string path = "C:\\Games\\Velkor\\" + std::string(rel);
        for (auto& c : path) c = c == '/' ? '\\' : c;
        return path;
    }

    // Writes a game file and gives its list entry.
    FileEntry put(const std::string& rel, const std::string& content) {
        auto folder = game(rel).substr(0, game(rel).find_last_of('\\'));
        EXPECT_TRUE(host().create_dir_all(folder));
        EXPECT_TRUE(host().write_file(game(rel), content));
        return FileEntry{rel, content.size(), sha256_hex(content), content.size() / 2 + 1, false};
    }
    static FileEntry absent(const std::string& rel, const std::string& content) {
        return FileEntry{rel, content.size(), sha256_hex(content), 7, false};
    }

    fs::path host_file(const std::string& rel) { return prefix.host_path(game(rel)); }

    // Rewrites a file with other bytes of the same length and puts its last-write time back.
    void swap_bytes_keep_time(const std::string& rel, const std::string& content) {
        const auto time = fs::last_write_time(host_file(rel));
        ASSERT_TRUE(host().write_file(game(rel), content));
        fs::last_write_time(host_file(rel), time);
    }

    std::string state_text() {
        auto bytes = host().read_file(state_path());
        return bytes ? *bytes : "<missing>";
    }

    test::TempPrefix prefix;
    test::FakeHost fake;
    std::mutex opened_mutex;
    std::vector<std::string> opened;
    std::function<OsResult<std::unique_ptr<FileHandle>>(const std::string&, OpenMode)> open_fault;
};

TEST_F(LocalCheck, ListedPathsJoinAsSafeJoinDoes) {
    for (const std::string rel :
         {"system/Vathe.exe", "a//b/./c", "", "a\\b", "x/", "../x", "a/../b", "./x", ".", "\\x",
          "/x", "C:x", "C:\\x", "\\\\server\\share\\x", "\\\\?\\C:\\x", "a/.."}) {
        EXPECT_EQ(join_listed_path(game_folder(), rel), safe_join(rel)) << rel;
    }
}

TEST_F(LocalCheck, FreshFolderNeedsEveryFileInListOrder) {
    const std::vector<FileEntry> files = {absent("system/Vathe.exe", "exe"),
                                          absent("data/a.pak", "aaaa"), absent("b.txt", "")};
    auto needed = scan_files(files, false);
    ASSERT_TRUE(needed) << needed.error();
    EXPECT_EQ(*needed, files);
    EXPECT_TRUE(opened.empty());
    EXPECT_EQ(state_text(), R"({"version":"","files":{}})");
}

TEST_F(LocalCheck, HashedFilesAreCachedAndThenAnsweredFromTheCache) {
    const std::vector<FileEntry> files = {put("system/Vathe.exe", "game"),
                                          put("data/a.pak", "0123456789"), put("empty.txt", "")};
    auto needed = scan_files(files, false);
    ASSERT_TRUE(needed) << needed.error();
    EXPECT_TRUE(needed->empty());
    EXPECT_EQ(opened.size(), 3u);
    const LocalState state = load_state();
    ASSERT_EQ(state.files.size(), 3u);
    for (const auto& f : files) {
        ASSERT_TRUE(state.files.contains(f.path)) << f.path;
        EXPECT_EQ(state.files.at(f.path), (Cached{f.size, file_mtime(game(f.path)), f.sha256}));
    }

    // Same size and time, other bytes: the cache accepts the file without reading it ...
    swap_bytes_keep_time("data/a.pak", "9876543210");
    opened.clear();
    needed = scan_files(files, false);
    ASSERT_TRUE(needed);
    EXPECT_TRUE(needed->empty());
    EXPECT_TRUE(opened.empty());

    // ... and a full check hashes everything again and finds it.
    needed = scan_files(files, true);
    ASSERT_TRUE(needed);
    EXPECT_EQ(*needed, std::vector<FileEntry>{files[1]});
    EXPECT_EQ(opened.size(), 3u);
    EXPECT_EQ(load_state().files.at("data/a.pak").sha256, sha256_hex("9876543210"));
}

TEST_F(LocalCheck, FullCheckKeepsOnlyTheFilesItHashed) {
    const FileEntry a = put("a", "1");
    const FileEntry b = put("b", "22");
    ASSERT_TRUE(scan_files({a, b}, false));
    LocalState state = load_state();
    state.version = "3";
    state.files["elsewhere"] = Cached{1, 2, "z"};
    ASSERT_TRUE(save_state(state));
    ASSERT_TRUE(host().remove_file(game("b")));
    ASSERT_TRUE(scan_files({a, b}, true));
    state = load_state();
    EXPECT_EQ(state.version, "3");
    EXPECT_EQ(state.files.size(), 1u);
    EXPECT_TRUE(state.files.contains("a"));
}

// Digests taken right after files were written stand in for the cache while size and time hold;
// a file that changed since is hashed again, and a full check ignores them.
TEST_F(LocalCheck, FreshDigestsAreTakenAsTheCacheWouldBe) {
    const FileEntry a = put("a.bin", "abc");
    const FileEntry b = put("data/b.bin", "0123456789");
    const FileEntry c = put("c.bin", "ccc");
    FreshHashes hashes(2);
    for (const auto& f : {a, b, c}) hashes.add(f.path);
    hashes.add("missing.bin");
    hashes.add("../outside.bin");
    FreshDigests fresh = hashes.take();
    ASSERT_EQ(fresh.size(), 3u);
    EXPECT_EQ(fresh.at("data/b.bin"), (Cached{10, file_mtime(game("data/b.bin")), b.sha256}));

    // b changes with the same size and time: the fresh digest answers for it, as the cache would;
    // c gets a new time and is read again.
    swap_bytes_keep_time("data/b.bin", "9876543210");
    const auto time = fs::last_write_time(host_file("c.bin"));
    ASSERT_TRUE(host().write_file(game("c.bin"), "xyz"));
    fs::last_write_time(host_file("c.bin"), time + std::chrono::seconds(5));
    opened.clear();
    auto needed = scan_files({a, b, c}, false, fresh);
    ASSERT_TRUE(needed) << needed.error();
    EXPECT_EQ(*needed, std::vector<FileEntry>{c});
    EXPECT_EQ(opened, std::vector<std::string>{game("c.bin")});
    EXPECT_EQ(load_state().files.at("a.bin"), fresh.at("a.bin"));

    needed = scan_files({a, b, c}, true, fresh);
    ASSERT_TRUE(needed);
    EXPECT_EQ(*needed, (std::vector<FileEntry>{b, c}));
    EXPECT_EQ(opened.size(), 4u);
}

// Files still waiting when the digests are taken are shared out over more threads; every one is
// hashed once, with the same digests.
TEST_F(LocalCheck, FreshDigestsTakenWithMoreThreadsCoverEveryWaitingFile) {
    std::vector<FileEntry> files;
    for (int i = 0; i < 12; ++i)
        files.push_back(
            put("f" + std::to_string(i) + ".bin",
                std::string(static_cast<size_t>(1000 + i), static_cast<char>('a' + i))));
    FreshHashes hashes(1);
    for (const auto& f : files) hashes.add(f.path);
    hashes.add("missing.bin");
    FreshDigests fresh = hashes.take(6);
    ASSERT_EQ(fresh.size(), files.size());
    for (const auto& f : files) {
        SCOPED_TRACE(f.path);
        EXPECT_EQ(fresh.at(f.path), (Cached{f.size, file_mtime(game(f.path)), f.sha256}));
    }
    EXPECT_EQ(opened.size(), files.size());
}

TEST_F(LocalCheck, CachedDigestThatDiffersFromTheListIsNeededWithoutReading) {
    const FileEntry a = put("a.bin", "abc");
    ASSERT_TRUE(scan_files({a}, false));
    LocalState state = load_state();
    state.files["a.bin"].sha256 = sha256_hex("other");
    ASSERT_TRUE(save_state(state));
    opened.clear();
    auto needed = scan_files({a}, false);
    ASSERT_TRUE(needed);
    EXPECT_EQ(*needed, std::vector<FileEntry>{a});
    EXPECT_TRUE(opened.empty());
}

TEST_F(LocalCheck, SizeDecidesBeforeAnyReading) {
    const FileEntry a = put("a.bin", "abc");
    ASSERT_TRUE(scan_files({a}, false));
    const std::string cached = state_text();
    FileEntry longer = a;
    longer.size = 4;
    opened.clear();
    auto needed = scan_files({longer, absent("gone", "x")}, false);
    ASSERT_TRUE(needed);
    EXPECT_EQ(*needed, (std::vector<FileEntry>{longer, absent("gone", "x")}));
    EXPECT_TRUE(opened.empty());
    EXPECT_EQ(state_text(), cached);  // the entry stays, untouched
}

TEST_F(LocalCheck, RewrittenFileWithANewTimeIsHashedAgain) {
    const FileEntry a = put("a.bin", "abc");
    ASSERT_TRUE(scan_files({a}, false));
    const auto time = fs::last_write_time(host_file("a.bin"));
    ASSERT_TRUE(host().write_file(game("a.bin"), "xyz"));
    fs::last_write_time(host_file("a.bin"), time + std::chrono::seconds(5));
    opened.clear();
    auto needed = scan_files({a}, false);
    ASSERT_TRUE(needed);
    EXPECT_EQ(*needed, std::vector<FileEntry>{a});
    EXPECT_EQ(opened.size(), 1u);
    EXPECT_EQ(load_state().files.at("a.bin"),
              (Cached{3, file_mtime(game("a.bin")), sha256_hex("xyz")}));
}

TEST_F(LocalCheck, FileFromBefore1970IsCachedWithTimeZero) {
    const FileEntry a = put("old.bin", "abc");
    fs::last_write_time(
        host_file("old.bin"),
        fs::file_time_type::clock::from_sys(std::chrono::sys_time<std::chrono::seconds>(
            std::chrono::sys_days(std::chrono::year(1965) / 3 / 1))));
    ASSERT_TRUE(scan_files({a}, false));
    EXPECT_EQ(load_state().files.at("old.bin").mtime, 0u);
    opened.clear();
    auto needed = scan_files({a}, false);
    ASSERT_TRUE(needed);
    EXPECT_TRUE(needed->empty());
    EXPECT_TRUE(opened.empty());
}

TEST_F(LocalCheck, KeepLocalFilesAreOnlyLookedFor) {
    FileEntry kept = put("user.cfg", "mine, not the list's");
    kept.size = 3;
    kept.sha256 = sha256_hex("abc");
    kept.keep_local = true;
    FileEntry missing = absent("other.cfg", "x");
    missing.keep_local = true;
    LocalState state;
    state.files["user.cfg"] = Cached{1, 1, "stale"};
    ASSERT_TRUE(save_state(state));
    auto needed = scan_files({kept, missing}, false);
    ASSERT_TRUE(needed);
    EXPECT_EQ(*needed, std::vector<FileEntry>{missing});
    EXPECT_TRUE(opened.empty());
    EXPECT_EQ(load_state(), state);
    needed = scan_files({kept, missing}, true);
    ASSERT_TRUE(needed);
    EXPECT_EQ(*needed, std::vector<FileEntry>{missing});
}

TEST_F(LocalCheck, UpperCaseDigestInTheListIsAlwaysNeeded) {
    FileEntry a = put("a.bin", "abc");
    for (auto& c : a.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (bool full : {false, false, true}) {
        auto needed = scan_files({a}, full);
        ASSERT_TRUE(needed);
        EXPECT_EQ(*needed, std::vector<FileEntry>{a});
    }
}

TEST_F(LocalCheck, SamePathTwiceIsDecidedAsInOrder) {
    const FileEntry right = put("twice.bin", "same");
    FileEntry wrong = right;
    wrong.sha256 = sha256_hex("else");
    auto needed = scan_files({right, wrong, right}, false);
    ASSERT_TRUE(needed);
    EXPECT_EQ(*needed, std::vector<FileEntry>{wrong});
    EXPECT_EQ(opened.size(), 1u);
}

TEST_F(LocalCheck, ManyFilesKeepListOrder) {
    std::vector<FileEntry> files;
    std::vector<FileEntry> expected;
    for (int i = 0; i < 300; ++i) {  // enough for the probes to run on several threads
        const std::string content(static_cast<size_t>(i * 997 % 900),
                                  static_cast<char>('a' + i % 26));
        FileEntry entry = put("many/f" + std::to_string(i), content);
        if (i % 7 == 3) {
            entry.sha256 = sha256_hex("not it");
            expected.push_back(entry);
        } else if (i % 11 == 5) {
            entry = absent("many/none" + std::to_string(i), "x");
            expected.push_back(entry);
        }
        files.push_back(entry);
    }
    for (bool full : {false, false, true}) {
        auto needed = scan_files(files, full);
        ASSERT_TRUE(needed);
        EXPECT_EQ(*needed, expected);
    }
}

TEST_F(LocalCheck, UnsafePathEndsTheScanAndWritesNothing) {
    const FileEntry a = put("a.bin", "abc");
    ASSERT_TRUE(scan_files({}, false));
    const std::string before = state_text();
    for (const std::string bad : {"../x", "a/../b", "./x", "\\x", "C:x", "\\\\server\\share\\x"}) {
        FileEntry unsafe = absent(bad, "x");
        auto needed = scan_files({a, unsafe, put("b.bin", "b")}, false);
        ASSERT_FALSE(needed);
        EXPECT_EQ(needed.error(), "unsafe path in manifest: " + bad);
        EXPECT_EQ(state_text(), before);
    }
}

TEST_F(LocalCheck, OpenAndReadFailuresGiveTheSystemsText) {
    const FileEntry a = put("a.bin", "abc");
    const FileEntry b = put("b.bin", "bcd");
    ASSERT_TRUE(scan_files({}, false));
    const std::string before = state_text();

    open_fault = [this](const std::string& path,
                        OpenMode mode) -> OsResult<std::unique_ptr<FileHandle>> {
        if (path == game("b.bin")) return std::unexpected(os_error(5));
        return fake.base().open_file(path, mode);
    };
    auto needed = scan_files({a, b}, false);
    ASSERT_FALSE(needed);
    EXPECT_EQ(needed.error(), os_error(5).text());
    EXPECT_EQ(state_text(), before);
    // The first failure in list order decides, also against an unsafe path further on.
    needed = scan_files({b, absent("../x", "")}, false);
    ASSERT_FALSE(needed);
    EXPECT_EQ(needed.error(), os_error(5).text());
    needed = scan_files({absent("../x", ""), b}, false);
    ASSERT_FALSE(needed);
    EXPECT_EQ(needed.error(), "unsafe path in manifest: ../x");

    struct BrokenRead : FileHandle {
        OsResult<size_t> read(void*, size_t) override { return std::unexpected(os_error(23)); }
        OsResult<void> write_all(const void*, size_t) override { return {}; }
        OsResult<void> flush() override { return {}; }
        OsResult<void> sync() override { return {}; }
        OsResult<void> close() override { return {}; }
    };
    open_fault = [this](const std::string& path,
                        OpenMode mode) -> OsResult<std::unique_ptr<FileHandle>> {
        if (path == game("a.bin")) return std::make_unique<BrokenRead>();
        return fake.base().open_file(path, mode);
    };
    needed = scan_files({a, b}, false);
    ASSERT_FALSE(needed);
    EXPECT_EQ(needed.error(), os_error(23).text());
    EXPECT_EQ(state_text(), before);
}

TEST_F(LocalCheck, FailedSaveIsTheScansFailure) {
    const FileEntry a = put("a.bin", "abc");
    fake.rename_hook = [](const std::string&, const std::string&) -> OsResult<void> {
        return std::unexpected(os_error(5));
    };
    auto needed = scan_files({a}, false);
    ASSERT_FALSE(needed);
    EXPECT_EQ(needed.error(), os_error(5).text());
}

TEST_F(LocalCheck, StaleFilesKnownToTheCacheAreDeleted) {
    const FileEntry kept = put("kept.bin", "k");
    put("old/stale.bin", "s");
    ASSERT_TRUE(host().create_dir_all(game("old/folder")));
    ASSERT_TRUE(host().write_file("C:\\Games\\evil.bin", "e"));
    LocalState state;
    state.version = "1";
    for (const char* key : {"kept.bin", "old/stale.bin", "old/folder", "../evil.bin", "gone.bin"})
        state.files[key] = Cached{1, 1, "x"};
    ASSERT_TRUE(save_state(state));

    Manifest manifest;
    manifest.version = "2";
    manifest.files = {kept};
    auto needed = check_local_files(clone_manifest(manifest), false);
    ASSERT_TRUE(needed) << needed.error();
    EXPECT_TRUE(needed->empty());
    EXPECT_FALSE(host().metadata(game("old/stale.bin")));
    EXPECT_TRUE(host().metadata(game("old/folder")));
    EXPECT_TRUE(host().metadata("C:\\Games\\evil.bin"));
    const LocalState after = load_state();
    EXPECT_EQ(after.version, "1");
    std::vector<std::string> keys;
    for (const auto& [key, cached] : after.files) keys.push_back(key);
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"../evil.bin", "kept.bin", "old/folder"}));
}

TEST_F(LocalCheck, NoStaleKeysNoCleanUpSave) {
    const FileEntry a = put("a.bin", "abc");
    ASSERT_TRUE(scan_files({a}, false));
    std::atomic<int> renames{0};
    fake.rename_hook = [&](const std::string& from, const std::string& to) {
        ++renames;
        return fake.base().rename(from, to);
    };
    Manifest manifest;
    manifest.files = {a};
    ASSERT_TRUE(check_local_files(clone_manifest(manifest), false));
    EXPECT_EQ(renames.load(), 1);  // the scan's own save only
}

TEST_F(LocalCheck, RunsOnTheBlockingPool) {
    Manifest manifest;
    manifest.files = {put("a.bin", "abc"), absent("b.bin", "b")};
    auto run = [&] {
        return test::run_on(worker_pool(), spawn_local_check(clone_manifest(manifest), false));
    };
    auto needed = run();
    ASSERT_TRUE(needed) << needed.error();
    EXPECT_EQ(*needed, std::vector<FileEntry>{manifest.files[1]});

    // A fault inside the job (on any hashing thread) becomes the run time's text.
    ASSERT_TRUE(host().write_file(game("a.bin"), "xyz"));
    fs::last_write_time(host_file("a.bin"),
                        fs::last_write_time(host_file("a.bin")) + std::chrono::seconds(3));
    open_fault = [](const std::string&, OpenMode) -> OsResult<std::unique_ptr<FileHandle>> {
        throw std::runtime_error("disk on fire");
    };
    needed = run();
    ASSERT_FALSE(needed);
    EXPECT_TRUE(needed.error().starts_with("task ")) << needed.error();
    EXPECT_TRUE(needed.error().ends_with(" panicked with message disk on fire")) << needed.error();
}

}  // namespace
}  // namespace velkor
