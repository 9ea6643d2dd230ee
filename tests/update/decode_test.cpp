#include "update/decode.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <filesystem>
#include <random>
#include <string>

#include "support/scratch_folder.h"
#include "support/temp_dir.h"
#include "update/sha256.h"

namespace fs = std::filesystem;
using velkor::decode_and_verify;

namespace {

std::string frame(const std::string& data, bool checksum = false) {
    ZSTD_CCtx* c = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, checksum ? 1 : 0);
    std::string out(ZSTD_compressBound(data.size()), '\0');
    const size_t n = ZSTD_compress2(c, out.data(), out.size(), data.data(), data.size());
    ZSTD_freeCCtx(c);
    out.resize(n);
    return out;
}

std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

// Files in a scratch folder, by path relative to it: `win` gives the Windows path the code under
// test takes, `host` the path the test's own reads and writes use.
class Decode : public ::testing::Test {
  protected:
    std::string win(const std::string& rel) const { return scratch_ / rel; }
    fs::path host(const std::string& rel) const { return scratch_.host_path(scratch_ / rel); }
    void put(const std::string& rel, const std::string& bytes) const {
        velkor::test::write_file(host(rel), bytes);
    }
    std::string get(const std::string& rel) const { return velkor::test::read_file(host(rel)); }
    bool exists(const std::string& rel) const { return fs::exists(host(rel)); }

    velkor::test::ScratchFolder scratch_;
};

TEST_F(Decode, GoodPartReplacesDestinationAndLeavesNothingBehind) {
    struct Case {
        const char* name;
        std::string content;
        std::string part;
    };
    const std::string big =
        std::string(3 << 20, 'v') + random_bytes(300000, 1);  // many 1 MiB pieces
    const std::string a = random_bytes(5000, 2), b = "second frame";
    const Case cases[] = {
        {"one frame", "hello, Velkor", frame("hello, Velkor")},
        {"two frames", a + b, frame(a) + frame(b)},
        {"with checksum", a, frame(a, true)},
        {"empty content", "", frame("")},
        {"large", big, frame(big)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        put("game/data.pak", "old content");
        put("obj.zst.part", c.part);
        auto r = decode_and_verify(win("obj.zst.part"), win("game/data.pak"),
                                   velkor::sha256_hex(c.content), c.content.size());
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(get("game/data.pak"), c.content);
        EXPECT_FALSE(exists("obj.zst.part"));
        EXPECT_FALSE(exists("game/data.pak.velkor-new"));
    }
}

TEST_F(Decode, FailuresBeforeTheEndKeepThePartFile) {
    const std::string content = random_bytes(20000, 3);
    const std::string whole = frame(content);
    std::string corrupt = frame(content, true);
    corrupt[corrupt.size() - 2] ^= 0x55;  // inside the content checksum
    struct Case {
        const char* name;
        std::string part;
        std::string error;
    };
    const Case cases[] = {
        {"empty", "", "incomplete frame"},
        {"cut inside the frame", whole.substr(0, whole.size() / 2), "incomplete frame"},
        {"not a frame", "this is no zstd data", "Unknown frame descriptor"},
        {"frame then garbage", whole + "garbage!", "Unknown frame descriptor"},
        {"bad checksum", corrupt, "Restored data doesn't match checksum"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        put("game/data.pak", "old content");
        put("obj.zst.part", c.part);
        auto r = decode_and_verify(win("obj.zst.part"), win("game/data.pak"),
                                   velkor::sha256_hex(content), content.size());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
        EXPECT_EQ(get("obj.zst.part"), c.part);
        EXPECT_EQ(get("game/data.pak"), "old content");
    }
}

// What was decoded before a failure is in the decoded file, whole or as a prefix.
TEST_F(Decode, BytesDecodedBeforeAFailureAreKeptInTheDecodedFile) {
    const std::string content = random_bytes(3 << 20, 4) + std::string((1 << 20) + 5000, 'k');
    const std::string whole = frame(content);
    struct Case {
        const char* name;
        std::string part;
        std::string error;
        bool whole_content;  // otherwise a prefix of it, at least a block long
    };
    const Case cases[] = {
        {"frame then garbage", whole + "garbage!", "Unknown frame descriptor", true},
        {"cut inside the frame", whole.substr(0, whole.size() / 2), "incomplete frame", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        put("obj.zst.part", c.part);
        auto r = decode_and_verify(win("obj.zst.part"), win("game/data.pak"),
                                   velkor::sha256_hex(content), content.size());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
        const std::string decoded = get("game/data.pak.velkor-new");
        if (c.whole_content) {
            EXPECT_EQ(decoded.size(), content.size());
            EXPECT_TRUE(decoded == content);
        } else {
            EXPECT_GE(decoded.size(), 128u * 1024u);
            EXPECT_TRUE(decoded == content.substr(0, decoded.size()));
        }
    }
}

TEST_F(Decode, DigestMismatchRemovesPartAndDecodedFile) {
    const std::string content = "payload";
    std::string upper = velkor::sha256_hex(content);
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    for (const std::string& expected : {std::string(64, '0'), upper, std::string()}) {
        SCOPED_TRACE(expected);
        put("game/data.pak", "old content");
        put("obj.zst.part", frame(content));
        auto r =
            decode_and_verify(win("obj.zst.part"), win("game/data.pak"), expected, content.size());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "checksum mismatch");
        EXPECT_FALSE(exists("obj.zst.part"));
        EXPECT_FALSE(exists("game/data.pak.velkor-new"));
        EXPECT_EQ(get("game/data.pak"), "old content");
    }
}

TEST_F(Decode, OutputPastTheListedSizeStopsAndRemovesPartAndDecodedFile) {
    struct Case {
        const char* name;
        std::string content;
        uint64_t size;
    };
    const Case cases[] = {
        {"one byte over", "hello, Velkor", 12},
        {"nothing listed", "x", 0},
        {"a bomb: 64 MiB of zeros listed as 1000 bytes", std::string(64 << 20, '\0'), 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        put("game/data.pak", "old content");
        put("obj.zst.part", frame(c.content));
        auto r = decode_and_verify(win("obj.zst.part"), win("game/data.pak"),
                                   velkor::sha256_hex(c.content), c.size);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), velkor::oversize_error(c.size));
        EXPECT_EQ(r.error(), "decoded data larger than the listed size of " +
                                 std::to_string(c.size) + " bytes");
        EXPECT_FALSE(exists("obj.zst.part"));
        EXPECT_FALSE(exists("game/data.pak.velkor-new"));
        EXPECT_EQ(get("game/data.pak"), "old content");
    }
}

TEST_F(Decode, CreatesMissingFoldersAndReplacesLeftoverDecodedFile) {
    put("game/sub/deeper/x.bin.velkor-new", std::string(100000, 'x'));
    fs::remove_all(host("game/sub/deeper"));
    put("obj.zst.part", frame("fresh"));
    auto r = decode_and_verify(win("obj.zst.part"), win("game/sub/deeper/x.bin"),
                               velkor::sha256_hex("fresh"), 5);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(get("game/sub/deeper/x.bin"), "fresh");

    put("obj.zst.part", frame("new y"));
    put("game/y.bin.velkor-new", std::string(100000, 'y'));
    r = decode_and_verify(win("obj.zst.part"), win("game/y.bin"), velkor::sha256_hex("new y"), 5);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(get("game/y.bin"), "new y");
    EXPECT_FALSE(exists("game/y.bin.velkor-new"));
}

TEST_F(Decode, MissingPartFileGivesTheSystemText) {
    auto r = decode_and_verify(win("none.zst.part"), win("game/a.bin"), velkor::sha256_hex(""), 0);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().ends_with("(os error 2)")) << r.error();
    EXPECT_FALSE(exists("game/a.bin.velkor-new"));
}

TEST(RenameError, NamesDestinationAndAsksAboutTheGame) {
    velkor::OsError e{
        32, "The process cannot access the file because it is being used by another process."};
    EXPECT_EQ(velkor::rename_error("C:\\Games\\Velkor\\Vathe.exe", e),
              "C:\\Games\\Velkor\\Vathe.exe: The process cannot access the file because it is "
              "being used by "
              "another process. (os error 32) (is the game running?)");
}

}  // namespace
