#include "tools/velkor-publish/publish.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "support/temp_dir.h"
#include "update/records.h"
#include "update/sha256.h"
#include "update/update_list.h"

namespace velkor {
namespace {

namespace fs = std::filesystem;

using test::read_file;
using test::write_file;

struct TempDir : test::TempDir {
    TempDir() : test::TempDir("velkor-publish") {}
};

std::string decompress(const std::string& frame) {
    unsigned long long size = ZSTD_getFrameContentSize(frame.data(), frame.size());
    EXPECT_NE(size, ZSTD_CONTENTSIZE_ERROR);
    EXPECT_NE(size, ZSTD_CONTENTSIZE_UNKNOWN);
    std::string out(size_t(size), '\0');
    size_t n = ZSTD_decompress(out.data(), out.size(), frame.data(), frame.size());
    EXPECT_FALSE(ZSTD_isError(n)) << ZSTD_getErrorName(n);
    return out;
}

class PublishTest : public ::testing::Test {
  protected:
    void SetUp() override {
        game = tmp.path / "game";
        bucket = tmp.path / "bucket";
        key = tmp.path / "key.pem";
        auto pub = publish::generate_key(key);
        ASSERT_TRUE(pub) << pub.error();
        public_key = *pub;
        // a large file crosses several compression buffers
        std::string big;
        std::mt19937 rng(7);
        for (int i = 0; i < 300000; ++i) big += char('a' + rng() % 4);
        write_file(game / "system/Vathe.exe", "MZ game");
        write_file(game / "data/b.pak", big);
        write_file(game / "data/a.pak", "same content");
        write_file(game / "data/copy.pak", "same content");
        write_file(game / "options.ini", "");
        write_file(game / "Z \"quoted\" \xC3\xA9.txt", "x");
    }

    TempDir tmp;
    fs::path game, bucket, key;
    std::string public_key;
};

TEST_F(PublishTest, WritesAVerifiableBucket) {
    write_file(tmp.path / "Velkor.exe", "launcher bytes");
    publish::Options o;
    o.game_dir = game;
    o.out_dir = bucket;
    o.key_pem = key;
    o.version = "2.0.1";
    o.keep_local = {"options.ini"};
    o.launcher_exe = tmp.path / "Velkor.exe";
    o.launcher_version = "0.4.0";
    auto published = publish::publish(o);
    ASSERT_TRUE(published) << published.error();

    // manifest.json verifies with the public key and gives the same Manifest.
    auto m = verify_update_list(read_file(bucket / "manifest.json"), public_key);
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(*m, published->manifest);
    EXPECT_EQ(m->version, "2.0.1");
    EXPECT_EQ(m->launch, "system/Vathe.exe");
    EXPECT_EQ(m->objects, "objects/{sha256}.zst");

    std::vector<std::string> paths;
    for (const auto& f : m->files) paths.push_back(f.path);
    EXPECT_EQ(paths,
              (std::vector<std::string>{"Z \"quoted\" \xC3\xA9.txt", "data/a.pak", "data/b.pak",
                                        "data/copy.pak", "options.ini", "system/Vathe.exe"}));
    size_t objects = 0;
    for (const auto& entry : fs::recursive_directory_iterator(bucket / "objects"))
        objects += entry.is_regular_file();
    EXPECT_EQ(objects, 5u);  // the two equal files share one object

    for (const auto& f : m->files) {
        const std::string content = read_file(game / f.path);
        EXPECT_EQ(f.size, content.size()) << f.path;
        EXPECT_EQ(f.sha256, sha256_hex(content)) << f.path;
        EXPECT_EQ(f.keep_local, f.path == "options.ini") << f.path;
        const fs::path object = bucket / ("objects/" + f.sha256 + ".zst");
        const std::string frame = read_file(object);
        EXPECT_EQ(f.zsize, frame.size()) << f.path;
        // magic number, then the frame header descriptor whose bit 2 announces the checksum
        ASSERT_GE(frame.size(), 5u);
        EXPECT_EQ(frame.substr(0, 4), "\x28\xB5\x2F\xFD") << f.path;
        EXPECT_TRUE(uint8_t(frame[4]) & 0x04) << f.path;
        EXPECT_EQ(decompress(frame), content) << f.path;
    }
    ASSERT_TRUE(m->launcher);
    EXPECT_EQ(m->launcher->version, "0.4.0");
    EXPECT_EQ(m->launcher->object, "launcher/Velkor-0.4.0.exe");
    EXPECT_EQ(m->launcher->size, 14u);
    EXPECT_EQ(m->launcher->sha256, sha256_hex("launcher bytes"));
    EXPECT_EQ(read_file(bucket / m->launcher->object), "launcher bytes");

    // The signed text is the Manifest in object shape, fields in declaration order.
    EXPECT_EQ(published->body.rfind(
                  "{\"version\":\"2.0.1\",\"objects\":\"objects/{sha256}.zst\",\"launch\":", 0),
              0u);
    EXPECT_NE(published->body.find("{\"path\":\"options.ini\",\"size\":0,\"sha256\":\"" +
                                   sha256_hex("") + "\",\"zsize\":"),
              std::string::npos);
    // no temporary files left behind
    for (const auto& entry : fs::recursive_directory_iterator(bucket))
        EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos)
            << entry.path();
}

TEST_F(PublishTest, Refusals) {
    publish::Options o;
    o.game_dir = game;
    o.out_dir = bucket;
    o.key_pem = key;
    o.version = "1";
    {
        auto bad = o;
        bad.keep_local = {"missing.ini"};
        EXPECT_EQ(publish::publish(bad).error(), "no such file for --keep-local: missing.ini");
    }
    {
        auto bad = o;
        bad.objects = "objects/fixed.zst";
        EXPECT_EQ(publish::publish(bad).error(), "the object template must contain {sha256}");
    }
    {
        auto bad = o;
        bad.objects = "../{sha256}";
        EXPECT_FALSE(publish::publish(bad));
    }
    {
        auto bad = o;
        bad.out_dir = game / "bucket";
        EXPECT_EQ(publish::publish(bad).error(),
                  "the bucket folder must not lie inside the game folder");
    }
    {
        auto bad = o;
        write_file(tmp.path / "not-a-key.pem", "junk");
        bad.key_pem = tmp.path / "not-a-key.pem";
        EXPECT_FALSE(publish::publish(bad));
    }
    EXPECT_FALSE(fs::exists(bucket / "manifest.json"));
}

TEST_F(PublishTest, CommandLine) {
    const std::string exe = std::string(VELKOR_BUILD_DIR "/velkor-publish" VELKOR_EXE_SUFFIX);
    const fs::path out = tmp.path / "out.txt";
    auto run = [&](const std::string& args) {
        return std::system((exe + " " + args + " >'" + out.string() + "' 2>&1").c_str());
    };
    const fs::path key2 = tmp.path / "k2.pem";
    ASSERT_EQ(run("--gen-key '" + key2.string() + "'"), 0);
    const std::string pub = read_file(out);
    ASSERT_EQ(pub.size(), 45u);  // 44 characters and a line feed
    EXPECT_TRUE(check_public_key(pub.substr(0, 44)));
    EXPECT_EQ((fs::status(key2).permissions() & (fs::perms::group_all | fs::perms::others_all)),
              fs::perms::none);
    ASSERT_EQ(run("--public-key '" + key2.string() + "'"), 0);
    EXPECT_EQ(read_file(out), pub);

    ASSERT_EQ(run("--game '" + game.string() + "' --out '" + bucket.string() + "' --key '" +
                  key2.string() +
                  "' --version 3 --launch data/a.pak --objects 'o/{sha256}' --keep-local "
                  "options.ini --level 19"),
              0)
        << read_file(out);
    auto m = verify_update_list(read_file(bucket / "manifest.json"), pub.substr(0, 44));
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->launch, "data/a.pak");
    EXPECT_EQ(m->objects, "o/{sha256}");
    EXPECT_FALSE(m->launcher);
    for (const auto& f : m->files) EXPECT_TRUE(fs::exists(bucket / ("o/" + f.sha256))) << f.path;

    EXPECT_EQ(run("--game '" + game.string() + "'"), 2 << 8);
    EXPECT_NE(read_file(out).find("usage:"), std::string::npos);
}

}  // namespace
}  // namespace velkor
