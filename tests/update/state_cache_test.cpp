#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "update/state_cache.h"

namespace velkor {
namespace {

const std::string kDigest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

LocalState one_file_state() {
    LocalState state;
    state.version = "1.2";
    state.files["system/a.bin"] = Cached{4, 1700000000, kDigest};
    return state;
}

TEST(StateDocument, ReadsBothShapesAndSkipsUnknownMembers) {
    const std::string entry = R"({"size":4,"mtime":1700000000,"sha256":")" + kDigest + R"("})";
    const std::vector<std::string> documents = {
        R"({"version":"1.2","files":{"system/a.bin":)" + entry + "}}",
        " \t\r\n" R"({"files":{"system/a.bin":)" + entry + R"(},"version":"1.2"})" "\n ",
        R"(["1.2",{"system/a.bin":[4,1700000000,")" + kDigest + R"("]}])",
        R"({"note":[1,{"x":null}],"version":"1.2","note":true,"files":{"system/a.bin":{"sha256":")" + kDigest +
            R"(","extra":{"deep":[1,2]},"mtime":1700000000,"size":4,"extra":"again"}}})",
        // A key given twice inside files: the later value wins.
        R"({"version":"1.2","files":{"system/a.bin":[1,2,"old"],"system/a.bin":)" + entry + "}}",
    };
    for (const auto& document : documents) {
        auto state = read_local_state(document);
        ASSERT_TRUE(state) << document;
        EXPECT_EQ(*state, one_file_state()) << document;
    }
}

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

TEST(StateDocument, TruncatedDocumentsAreRefused) {
    const std::string whole = write_local_state(one_file_state());
    ASSERT_TRUE(read_local_state(whole));
    for (size_t n = 0; n < whole.size(); ++n) EXPECT_FALSE(read_local_state(whole.substr(0, n))) << n;
}

TEST(StateDocument, LargestSizeIsAccepted) {
    auto state = read_local_state(
        R"({"version":"","files":{"a":{"size":18446744073709551615,"mtime":0,"sha256":""}}})");
    ASSERT_TRUE(state);
    EXPECT_EQ(state->files.at("a").size, std::numeric_limits<uint64_t>::max());
}

TEST(StateDocument, WrittenCompactInFieldOrder) {
    EXPECT_EQ(write_local_state(LocalState{}), R"({"version":"","files":{}})");
    EXPECT_EQ(write_local_state(one_file_state()),
              R"({"version":"1.2","files":{"system/a.bin":{"size":4,"mtime":1700000000,"sha256":")" + kDigest +
                  R"("}}})");
}

TEST(StateDocument, TextsUseStandardEscapes) {
    LocalState state;
    state.version = "q\"b\\n\nt\tc\x01\x1f\x7f\xc3\xa9/";
    state.files["dir\\f\b\f\r"] = Cached{0, 0, ""};
    const std::string written = write_local_state(state);
    EXPECT_EQ(written, "{\"version\":\"q\\\"b\\\\n\\nt\\tc\\u0001\\u001f\x7f\xc3\xa9/\",\"files\":{\"dir\\\\f\\b\\f\\r\":"
                       "{\"size\":0,\"mtime\":0,\"sha256\":\"\"}}}");
    EXPECT_EQ(read_local_state(written), state);
}

TEST(StateDocument, ManyEntriesRoundTrip) {
    LocalState state;
    state.version = "9";
    for (uint64_t i = 0; i < 500; ++i)
        state.files["data/" + std::to_string(i)] = Cached{i, i * 7, std::string(64, "0123456789abcdef"[i % 16])};
    EXPECT_EQ(read_local_state(write_local_state(state)), state);
}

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
        {std::numeric_limits<int64_t>::max(), static_cast<uint64_t>((std::numeric_limits<int64_t>::max() - epoch) / 10000000)},
    };
    for (const auto& [filetime, mtime] : cases) EXPECT_EQ(mtime_from_filetime(filetime), mtime) << filetime;
}

}  // namespace
}  // namespace velkor
