/*
 * Tests the local state document, a version string plus a size, an mtime and a sha256 text for
 * each relative file path. The first part checks the pure reader and writer: both the object and
 * array shapes are read, a fault anywhere refuses the whole document, and writing is compact,
 * keeps field order and round-trips. Mtime conversion from file times to whole seconds is checked
 * as well. The second part checks the state file under the configured game folder, which is saved
 * through a temporary file and a rename. A missing, broken or unreadable file loads as an empty
 * LocalState.
 */
#include "update/state_cache.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace velkor {
namespace {

// A fixed 64-character lower-case hex text, used only as a sample digest value.
const std::string kDigest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

LocalState one_file_state() {
    LocalState state;
    state.version = "1.2";
    state.files["system/a.bin"] = Cached{4, 1700000000, kDigest};
    return state;
}

// All five documents must give the same state. They use object members in either order with
// whitespace around them, the array shape with a three-element entry array, and unknown members
// that repeat at any depth. In the last, a key repeated inside files keeps its later value,
// whereas a repeated version or files is refused by the next test.
TEST(StateDocument, ReadsBothShapesAndSkipsUnknownMembers) {
    const std::string entry = R"({"size":4,"mtime":1700000000,"sha256":")" + kDigest + R"("})";
    const std::vector<std::string> documents = {
        R"({"version":"1.2","files":{"system/a.bin":)" + entry + "}}",
        " \t\r\n"
        R"({"files":{"system/a.bin":)" +
            entry +
            R"(},"version":"1.2"})"
            "\n ",
        R"(["1.2",{"system/a.bin":[4,1700000000,")" + kDigest + R"("]}])",
        R"({"note":[1,{"x":null}],"version":"1.2","note":true,"files":{"system/a.bin":{"sha256":")" +
            kDigest + R"(","extra":{"deep":[1,2]},"mtime":1700000000,"size":4,"extra":"again"}}})",
        // A key given twice inside files: the later value wins.
        R"({"version":"1.2","files":{"system/a.bin":[1,2,"old"],"system/a.bin":)" + entry + "}}",
    };
    for (const auto& document : documents) {
        auto state = read_local_state(document);
        ASSERT_TRUE(state) << document;
        EXPECT_EQ(*state, one_file_state()) << document;
    }
}

// A single fault refuses the whole document. The faults are: bytes before the object, anything
// after it, a cut end, missing or repeated known members, and wrong types, including files given
// as an array. State arrays must have exactly 2 elements and entry arrays exactly 3. Sizes that
// are negative, fractional, in exponent form or past u64 are refused, and so is input that is not
// text at all.
TEST(StateDocument, RefusesEveryFaultWhole) {
    const std::vector<std::string> documents = {
        "",
        "null",
        "\xEF\xBB\xBF{\"version\":\"\",\"files\":{}}",
        R"({"version":"","files":{}} x)",
        R"({"version":"","files":{}}{})",
        R"({"version":"","files":{})",
        R"({"files":{}})",
        R"({"version":""})",
        R"({"version":"","version":"","files":{}})",
        R"({"version":"","files":{},"files":{}})",
        R"({"version":1,"files":{}})",
        R"({"version":"","files":[]})",
        R"({"version":"","files":null})",
        R"([""])",
        R"(["",{},1])",
        R"([])",
        R"({"version":"","files":{"a":{"size":1,"mtime":2}}})",
        R"({"version":"","files":{"a":{"size":1,"sha256":"x"}}})",
        R"({"version":"","files":{"a":{"size":1,"size":1,"mtime":2,"sha256":"x"}}})",
        R"({"version":"","files":{"a":{"size":-1,"mtime":2,"sha256":"x"}}})",
        R"({"version":"","files":{"a":{"size":1.5,"mtime":2,"sha256":"x"}}})",
        R"({"version":"","files":{"a":{"size":1e3,"mtime":2,"sha256":"x"}}})",
        R"({"version":"","files":{"a":{"size":18446744073709551616,"mtime":2,"sha256":"x"}}})",
        R"({"version":"","files":{"a":{"size":"1","mtime":2,"sha256":"x"}}})",
        R"({"version":"","files":{"a":{"size":1,"mtime":2,"sha256":null}}})",
        R"({"version":"","files":{"a":[1,2]}})",
        R"({"version":"","files":{"a":[1,2,"x",3]}})",
        R"({"version":"","files":{"a":"x"}})",
        "\x93\x01\xff garbage \x00",
    };
    for (const auto& document : documents) EXPECT_FALSE(read_local_state(document)) << document;
}

// Every proper prefix of a written document must be refused, starting with the empty one at n = 0.
// A cut-off file therefore never loads as a smaller state.
TEST(StateDocument, TruncatedDocumentsAreRefused) {
    const std::string whole = write_local_state(one_file_state());
    ASSERT_TRUE(read_local_state(whole));
    for (size_t n = 0; n < whole.size(); ++n)
        EXPECT_FALSE(read_local_state(whole.substr(0, n))) << n;
}

// 18446744073709551615 is the largest u64, so the accepted range ends exactly where the refusal of
// 2^64 begins.
TEST(StateDocument, LargestSizeIsAccepted) {
    auto state = read_local_state(
        R"({"version":"","files":{"a":{"size":18446744073709551615,"mtime":0,"sha256":""}}})");
    ASSERT_TRUE(state);
    EXPECT_EQ(state->files.at("a").size, std::numeric_limits<uint64_t>::max());
}

// No whitespace is written. Members come in the order version, files, and entries in the order
// size, mtime, sha256. An empty state still writes both members.
TEST(StateDocument, WrittenCompactInFieldOrder) {
    EXPECT_EQ(write_local_state(LocalState{}), R"({"version":"","files":{}})");
    EXPECT_EQ(
        write_local_state(one_file_state()),
        R"({"version":"1.2","files":{"system/a.bin":{"size":4,"mtime":1700000000,"sha256":")" +
            kDigest + R"("}}})");
}

TEST(StateDocument, TextsUseStandardEscapes) {
    LocalState state;
    state.version = "q\"b\\n\nt\tc\x01\x1f\x7f\xc3\xa9/";
    state.files["dir\\f\b\f\r"] = Cached{0, 0, ""};
    const std::string written = write_local_state(state);
    EXPECT_EQ(written,
              "{\"version\":\"q\\\"b\\\\n\\nt\\tc\\u0001\\u001f\x7f\xc3\xa9/"
              "\",\"files\":{\"dir\\\\f\\b\\f\\r\":"
              "{\"size\":0,\"mtime\":0,\"sha256\":\"\"}}}");
    EXPECT_EQ(read_local_state(written), state);
}

// Five hundred entries with distinct sizes and mtimes. Each digest is one hex digit picked by i %
// 16, repeated 64 times.
TEST(StateDocument, ManyEntriesRoundTrip) {
    LocalState state;
    state.version = "9";
    for (uint64_t i = 0; i < 500; ++i)
        state.files["data/" + std::to_string(i)] =
            Cached{i, i * 7, std::string(64, "0123456789abcdef"[i % 16])};
    EXPECT_EQ(read_local_state(write_local_state(state)), state);
}

// The cases show the conversion. epoch gives 0, and each 10000000 units add one second, truncated:
// epoch + 19999999 gives 1. Anything before epoch, down to the lowest int64, gives 0. The highest
// int64 gives (max − epoch) / 10000000 without overflow.
TEST(Mtime, WholeSecondsSince1970) {
    constexpr int64_t epoch = 116444736000000000;
    const std::vector<std::pair<int64_t, uint64_t>> cases = {
        {epoch, 0},
        {epoch + 5000000, 0},  // 00:00:00.5
        {epoch + 10000000, 1},
        {epoch + 19999999, 1},
        {epoch - 1, 0},
        {0, 0},
        {-1, 0},
        {std::numeric_limits<int64_t>::min(), 0},
        {epoch + 17000000000000000, 1700000000},
        {std::numeric_limits<int64_t>::max(),
         static_cast<uint64_t>((std::numeric_limits<int64_t>::max() - epoch) / 10000000)},
    };
    for (const auto& [filetime, mtime] : cases)
        EXPECT_EQ(mtime_from_filetime(filetime), mtime) << filetime;
}

}  // namespace
}  // namespace velkor

// The file itself, in a temporary prefix with a configured game folder.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/host.h"
#include "shell/folders.h"
#include "support/fake_host.h"
#include "support/temp_prefix.h"

namespace velkor {
namespace {

namespace fs = std::filesystem;

// The executable is in C:\Velkor and its config names C:\Games\Velkor as the game folder, so the
// state lives at C:\Games\Velkor\launcher\state.json.
class StateFile : public ::testing::Test {
  protected:
    void SetUp() override {
        fake.current_exe_hook = [] { return OsResult<std::string>("C:\\Velkor\\Velkor.exe"); };
        ASSERT_TRUE(host().create_dir_all("C:\\Velkor"));
        ASSERT_TRUE(host().write_file("C:\\Velkor\\launcher.json",
                                      save_config({.game_dir = "C:\\Games\\Velkor"})));
    }
    // Returns "<missing>" for an unreadable path, so a file's absence can be compared like its
    // content.
    std::string on_disk(std::string_view windows_path) {
        auto bytes = host().read_file(std::string(windows_path));
        return bytes ? *bytes : "<missing>";
    }
    static constexpr const char* kState = "C:\\Games\\Velkor\\launcher\\state.json";
    static constexpr const char* kTemporary = "C:\\Games\\Velkor\\launcher\\state.tmp";

    test::TempPrefix prefix;
    test::FakeHost fake;
};

// The launcher folder does not exist yet, so the first save must create it. No temporary file is
// left behind afterwards.
TEST_F(StateFile, MissingFileIsEmptyAndTheFirstSaveCreatesTheFolder) {
    EXPECT_EQ(state_path(), kState);
    EXPECT_EQ(load_state(), LocalState{});
    ASSERT_TRUE(save_state(one_file_state()));
    EXPECT_EQ(on_disk(kState), write_local_state(one_file_state()));
    EXPECT_EQ(load_state(), one_file_state());
    EXPECT_EQ(on_disk(kTemporary), "<missing>");
}

// Checks at once: every save succeeds and every read sees one whole saved state, also where a
// file open for reading cannot be replaced (Windows).
TEST_F(StateFile, SavesAndReadsAtOnceTakeTurns) {
    LocalState small = one_file_state();
    LocalState big;
    for (int i = 0; i < 200; ++i) big.files["f" + std::to_string(i)] = Cached{1, 2, "h"};
    std::atomic<int> failed_saves = 0;
    std::atomic<int> torn_reads = 0;
    std::vector<std::thread> threads;
    // Four threads each save and then load 50 times. Odd threads save the 200-entry state and even
    // ones the one-file state, so a load that matches neither counts as torn.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                if (!save_state(t % 2 ? big : small)) ++failed_saves;
                const LocalState read = load_state();
                if (read != small && read != big) ++torn_reads;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failed_saves, 0);
    EXPECT_EQ(torn_reads, 0);
    EXPECT_EQ(on_disk(kTemporary), "<missing>");
}

// Random bytes, half of a valid document, a repeated version and a missing version each load as
// empty. The next save then writes its own document over the file in full.
TEST_F(StateFile, BrokenFilesAreEmptyAndReplacedWholeByTheNextSave) {
    const std::string good = write_local_state(one_file_state());
    std::string random(4096, '\0');
    uint32_t x = 12345;
    // A fixed seed gives the same bytes on each run.
    for (auto& c : random) c = static_cast<char>((x = x * 1103515245 + 12345) >> 16);
    const std::vector<std::string> broken = {
        random,
        good.substr(0, good.size() / 2),
        R"({"version":"1","version":"1","files":{}})",
        R"({"files":{"a":{"size":1,"mtime":1,"sha256":"x"}}})",
    };
    for (const auto& bytes : broken) {
        // The folder may not exist yet before the first write of broken bytes.
        ASSERT_TRUE(host().create_dir_all("C:\\Games\\Velkor\\launcher"));
        ASSERT_TRUE(host().write_file(kState, bytes));
        EXPECT_EQ(load_state(), LocalState{});
        LocalState next;
        next.files["b"] = Cached{2, 3, "y"};
        ASSERT_TRUE(save_state(next));
        EXPECT_EQ(on_disk(kState),
                  R"({"version":"","files":{"b":{"size":2,"mtime":3,"sha256":"y"}}})");
    }
}

// When the rename fails, save_state returns the OS error's text, state.json keeps its earlier
// contents and state.tmp holds the new document. Loading still reads state.json, and the next
// successful save replaces state.tmp's role and removes it.
TEST_F(StateFile, AFailedRenameKeepsThePreviousFileAndLeavesTheTemporary) {
    ASSERT_TRUE(save_state(one_file_state()));
    const std::string before = on_disk(kState);
    fake.rename_hook = [](const std::string&, const std::string&) -> OsResult<void> {
        return std::unexpected(os_error(kErrorFileNotFound));
    };
    auto saved = save_state(LocalState{});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), os_error(kErrorFileNotFound).text());
    EXPECT_EQ(on_disk(kState), before);
    EXPECT_EQ(on_disk(kTemporary), R"({"version":"","files":{}})");
    // The leftover does not disturb reading and is overwritten by the next save.
    EXPECT_EQ(load_state(), one_file_state());
    fake.rename_hook = nullptr;
    LocalState next;
    next.version = "2";
    ASSERT_TRUE(save_state(next));
    EXPECT_EQ(on_disk(kState), R"({"version":"2","files":{}})");
    EXPECT_EQ(on_disk(kTemporary), "<missing>");
}

// A failure to create the folder and a failure to open the temporary file each return that OS
// error's text. Since neither step reaches the rename, state.json is never created.
TEST_F(StateFile, FailuresGiveTheSystemsText) {
    fake.create_dir_all_hook = [](const std::string&) -> OsResult<void> {
        return std::unexpected(os_error(5));
    };
    auto saved = save_state(one_file_state());
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), os_error(5).text());
    fake.create_dir_all_hook = nullptr;
    fake.open_file_hook = [](const std::string&,
                             OpenMode) -> OsResult<std::unique_ptr<FileHandle>> {
        return std::unexpected(os_error(112));
    };
    saved = save_state(one_file_state());
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), os_error(112).text());
    EXPECT_EQ(on_disk(kState), "<missing>");
}

// A read failure loads as an empty state, as a missing file does.
TEST_F(StateFile, UnreadableFileIsEmpty) {
    ASSERT_TRUE(save_state(one_file_state()));
    fake.read_file_hook = [](const std::string&) -> OsResult<std::string> {
        return std::unexpected(os_error(5));
    };
    EXPECT_EQ(load_state(), LocalState{});
}

// Sets the real file's last-write time through std::filesystem on the host path behind the prefix,
// then reads it back through file_mtime. Fractions of a second are cut off, a time before 1970
// gives 0, and a missing file gives 0.
TEST_F(StateFile, MtimeOfRealFiles) {
    ASSERT_TRUE(host().create_dir_all("C:\\Games"));
    ASSERT_TRUE(host().write_file("C:\\Games\\f", "x"));
    const fs::path file = prefix.host_path("C:\\Games\\f");
    using namespace std::chrono;
    const auto at = [&](nanoseconds since_1970) {
        fs::last_write_time(file,
                            fs::file_time_type::clock::from_sys(sys_time<nanoseconds>(since_1970)));
        return file_mtime("C:\\Games\\f");
    };
    EXPECT_EQ(at(milliseconds(500)), 0u);
    EXPECT_EQ(at(seconds(1)), 1u);
    EXPECT_EQ(at(seconds(1700000000) + milliseconds(999)), 1700000000u);
    EXPECT_EQ(at(-hours(24 * 365)), 0u);
    EXPECT_EQ(file_mtime("C:\\Games\\missing"), 0u);
}

}  // namespace
}  // namespace velkor
