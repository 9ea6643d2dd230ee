#include "tools/velkor-publish/publish.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "support/redirected_streams.h"
#include "support/temp_dir.h"
#include "support/temp_prefix.h"
#include "update/records.h"
#include "update/sha256.h"
#include "update/update_list.h"
// After the asio headers above: on Windows winsock2.h comes before windows.h.
#include "platform/host.h"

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

// A file name that the Manifest's JSON does not carry as it is: a quotation mark to escape (no
// Windows name can hold one) and a character beyond ASCII, whose UTF-8 crosses the host's own
// file names.
#ifdef _WIN32
const std::string kOddName = "Z 'quoted' \xC3\xA9.txt";
#else
const std::string kOddName = "Z \"quoted\" \xC3\xA9.txt";
#endif

// The host path of a UTF-8 relative path (a std::string path is in the ANSI code page on Windows).
fs::path utf8(std::string_view text) {
    return fs::path(std::u8string(text.begin(), text.end()));
}

// What a program writes at the end of a line on standard output: Windows' C runtime writes CR LF
// in text mode.
#ifdef _WIN32
const std::string kLineEnd = "\r\n";
#else
const std::string kLineEnd = "\n";
#endif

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
        write_file(game / utf8(kOddName), "x");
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
              (std::vector<std::string>{kOddName, "data/a.pak", "data/b.pak", "data/copy.pak",
                                        "options.ini", "system/Vathe.exe"}));
    size_t objects = 0;
    for (const auto& entry : fs::recursive_directory_iterator(bucket / "objects"))
        objects += entry.is_regular_file();
    EXPECT_EQ(objects, 5u);  // the two equal files share one object

    for (const auto& f : m->files) {
        const std::string content = read_file(game / utf8(f.path));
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

// velkor-publish started by the host with a Windows command line of these arguments: its exit
// code and what it wrote to standard output and error (one file, in the order written).
struct PublisherRun {
    int code = -1;
    std::string output;
};

PublisherRun run_publisher(const fs::path& output_file, const std::vector<std::string>& args) {
    test::TempPrefix prefix;  // on Linux, the machine the host emulates
    std::string program = prefix.windows_path(VELKOR_BUILD_DIR "/velkor-publish" VELKOR_EXE_SUFFIX);
    std::replace(program.begin(), program.end(), '/', '\\');
    SpawnRequest request;
    request.program = program;
    request.command_line = quote_arg(program);
    for (const std::string& arg : args) request.command_line += " " + quote_arg(arg);
    PublisherRun run;
    OsResult<uint32_t> code = std::unexpected(os_error(0));
    {
        test::RedirectedStreams redirected(output_file.string());
        auto process = host().spawn(request);
        if (process)
            code = (*process)->wait();
        else
            code = std::unexpected(process.error());
    }
    EXPECT_TRUE(code) << request.command_line << ": " << code.error().text();
    run.code = static_cast<int>(code.value_or(9999));
    run.output = read_file(output_file);
    return run;
}

TEST_F(PublishTest, CommandLine) {
    const fs::path out = tmp.path / "out.txt";
    const fs::path key2 = tmp.path / "k2.pem";
    PublisherRun run = run_publisher(out, {"--gen-key", key2.string()});
    ASSERT_EQ(run.code, 0) << run.output;
    const std::string pub = run.output;
    ASSERT_EQ(pub.size(), 44 + kLineEnd.size());
    EXPECT_TRUE(pub.ends_with(kLineEnd));
    EXPECT_TRUE(check_public_key(pub.substr(0, 44)));
#ifndef _WIN32
    // (On Windows a file's access is its ACL, which the folder's gives.)
    EXPECT_EQ((fs::status(key2).permissions() & (fs::perms::group_all | fs::perms::others_all)),
              fs::perms::none);
#endif
    run = run_publisher(out, {"--public-key", key2.string()});
    ASSERT_EQ(run.code, 0) << run.output;
    EXPECT_EQ(run.output, pub);

    run =
        run_publisher(out, {"--game", game.string(), "--out", bucket.string(), "--key",
                            key2.string(), "--version", "3", "--launch", "data/a.pak", "--objects",
                            "o/{sha256}", "--keep-local", "options.ini", "--level", "19"});
    ASSERT_EQ(run.code, 0) << run.output;
    auto m = verify_update_list(read_file(bucket / "manifest.json"), pub.substr(0, 44));
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->launch, "data/a.pak");
    EXPECT_EQ(m->objects, "o/{sha256}");
    EXPECT_FALSE(m->launcher);
    for (const auto& f : m->files) {
        EXPECT_TRUE(fs::exists(bucket / ("o/" + f.sha256))) << f.path;
        EXPECT_EQ(f.keep_local, f.path == "options.ini") << f.path;
    }

    run = run_publisher(out, {"--game", game.string()});
    EXPECT_EQ(run.code, 2);
    EXPECT_NE(run.output.find("usage:"), std::string::npos) << run.output;
}

}  // namespace
}  // namespace velkor
