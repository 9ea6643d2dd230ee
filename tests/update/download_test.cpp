#include "update/download.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <asio/co_spawn.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <random>

#include "game_folder_fixture.h"
#include "platform/host.h"
#include "shell/runtime.h"
#include "shell/settings.h"
#include "support/test_ca.h"
#include "support/test_server.h"
#include "update/sha256.h"

namespace fs = std::filesystem;

namespace velkor {
namespace {

using test::TestRequest;
using test::TestResponse;
using test::TestServer;

std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

std::string compress(const std::string& data) {
    std::string out(ZSTD_compressBound(data.size()), '\0');
    out.resize(ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3));
    return out;
}

template <class T>
T run(asio::awaitable<T> task) {
    std::promise<T> done;
    asio::co_spawn(worker_pool(), std::move(task), [&done](std::exception_ptr e, T value) {
        if (e)
            done.set_exception(e);
        else
            done.set_value(std::move(value));
    });
    return done.get_future().get();
}

// One game file published as one object in a bucket folder served by the test server.
class Download : public ::testing::Test {
  protected:
    void SetUp() override {
        test::trust_test_ca();
        bucket_ = fs::path(game_.root()) / "bucket";
        fs::create_directories(bucket_);
        server_.serve_folder("/bucket/", bucket_);
        Settings s = settings();
        s.download_base = server_.url("/bucket/");
        set_settings(s);
        manifest_ = std::make_shared<Manifest>();
        manifest_->objects = "objects/{sha256}.zst";
        content_ = random_bytes(6000, 7);
        object_ = compress(content_);
        entry_ = FileEntry{"data/maps/valley.bin", content_.size(), sha256_hex(content_),
                           object_.size(), false};
        publish(entry_.sha256, object_);
    }

    void publish(const std::string& name, const std::string& bytes) {
        fs::create_directories(bucket_ / "objects");
        std::ofstream(bucket_ / "objects" / (name + ".zst"), std::ios::binary) << bytes;
    }
    std::string part_host() const {
        return game_.host_path("launcher\\tmp\\" + *part_file_name(entry_));
    }
    void put_part(const std::string& bytes) const {
        fs::create_directories(fs::path(part_host()).parent_path());
        std::ofstream(part_host(), std::ios::binary) << bytes;
    }
    std::expected<void, std::string> attempt() {
        return run(download_file(http_client(), manifest_, entry_, bytes_));
    }
    std::vector<std::string> ranges() const {
        std::vector<std::string> out;
        for (const auto& r : server_.requests())
            out.push_back(r.header("Range").value_or("(none)"));
        return out;
    }

    test::GameFolder game_;
    TestServer server_;
    fs::path bucket_;
    std::shared_ptr<Manifest> manifest_;
    std::string content_, object_;
    FileEntry entry_;
    Counter bytes_ = std::make_shared<std::atomic<uint64_t>>(0);
};

TEST_F(Download, FreshDownloadAsksFromZeroWithOrWithoutRangeSupport) {
    for (bool honour : {true, false}) {
        SCOPED_TRACE(honour);
        server_.serve_folder("/bucket/", bucket_, honour);
        server_.clear_requests();
        bytes_->store(0);
        fs::remove(game_.host_path(entry_.path));
        auto r = attempt();
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(ranges(), std::vector<std::string>{"bytes=0-"});
        EXPECT_EQ(server_.requests().at(0).path, "/bucket/objects/" + entry_.sha256 + ".zst");
        EXPECT_EQ(game_.read(entry_.path), content_);
        EXPECT_FALSE(fs::exists(part_host()));
        EXPECT_EQ(bytes_->load(), entry_.zsize);
    }
}

TEST_F(Download, ResumesFromThePartFile) {
    for (bool honour : {true, false}) {
        SCOPED_TRACE(honour);
        server_.serve_folder("/bucket/", bucket_, honour);
        server_.clear_requests();
        bytes_->store(0);
        put_part(object_.substr(0, 1000));
        auto r = attempt();
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(ranges(), std::vector<std::string>{"bytes=1000-"});
        EXPECT_EQ(game_.read(entry_.path), content_);
        EXPECT_EQ(bytes_->load(), entry_.zsize);  // 206: +1000 +rest; 200: +1000 -1000 +all
    }
}

TEST_F(Download, CutBodyKeepsWhatArrivedAndTheNextAttemptAsksForTheRest) {
    const uint64_t cut = 3000;
    auto seen = std::make_shared<std::atomic<int>>(0);
    server_.set_response_filter([cut, seen](const TestRequest&, TestResponse& response) {
        if (seen->fetch_add(1) == 0) response.cut_after = cut;
    });
    auto r = attempt();
    ASSERT_FALSE(r);
    EXPECT_EQ(test::read_file(part_host()), object_.substr(0, cut));
    EXPECT_FALSE(fs::exists(game_.host_path(entry_.path)));
    EXPECT_EQ(bytes_->load(), cut);

    r = attempt();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(ranges(), (std::vector<std::string>{"bytes=0-", "bytes=3000-"}));
    EXPECT_EQ(game_.read(entry_.path), content_);
    EXPECT_EQ(bytes_->load(), cut + entry_.zsize);  // the first attempt's bytes stay counted
}

// A 206 is written from the first byte of its Content-Range when that lies within the part file;
// otherwise the part file is emptied and the attempt ends, so the next one asks from the start.
TEST_F(Download, PartialAnswerIsPlacedByItsContentRange) {
    struct Case {
        const char* name;
        std::optional<uint64_t> start;  // none: no Content-Range
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {"starts where asked", 1000, std::nullopt},
        {"starts before the asked offset", 900, std::nullopt},
        {"starts at 0", 0, std::nullopt},
        {"starts past the part file", 1100,
         "partial answer starting at byte 1100, past the 1000 bytes on disk, for url ("},
        {"no Content-Range", std::nullopt,
         "partial answer without a valid Content-Range for url ("},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_.clear_requests();
        bytes_->store(0);
        fs::remove(game_.host_path(entry_.path));
        put_part(object_.substr(0, 1000));
        const std::string object = object_;
        auto first = std::make_shared<std::atomic<bool>>(true);
        server_.set_response_filter([&c, object, first](const TestRequest&, TestResponse& res) {
            if (!first->exchange(false)) return;
            const uint64_t from = c.start.value_or(0);
            res.status = 206;
            res.body_file.reset();
            res.body = object.substr(from);
            res.headers.clear();
            if (c.start)
                res.headers = {{"Content-Range", "bytes " + std::to_string(from) + "-" +
                                                     std::to_string(object.size() - 1) + "/" +
                                                     std::to_string(object.size())}};
        });
        auto r = attempt();
        if (!c.error) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(game_.read(entry_.path), content_);
            EXPECT_EQ(bytes_->load(), entry_.zsize);
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(),
                  *c.error + server_.url("/bucket/objects/" + entry_.sha256 + ".zst") + ")");
        EXPECT_EQ(test::read_file(part_host()), "");
        EXPECT_EQ(bytes_->load(), 0u);
        EXPECT_FALSE(fs::exists(game_.host_path(entry_.path)));
        r = attempt();
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(ranges(), (std::vector<std::string>{"bytes=1000-", "bytes=0-"}));
        EXPECT_EQ(game_.read(entry_.path), content_);
    }
}

// Decoding follows the body as it arrives; an attempt whose body fails still places nothing, even
// when the bytes written so far decode to the right content.
TEST_F(Download, FailedBodyPlacesNothingEvenWhenItsBytesDecode) {
    const std::string half = content_.substr(0, 3000);
    const std::string two_frames = compress(half) + compress(content_.substr(3000));
    entry_.zsize = two_frames.size();
    publish(entry_.sha256, two_frames);
    struct Case {
        const char* name;
        std::function<void(TestResponse&)> fault;
        std::string error_start;
    };
    const uint64_t first_frame = compress(half).size();
    const Case cases[] = {
        {"cut after the first frame",
         [first_frame](TestResponse& res) { res.cut_after = first_frame; },
         "error decoding response body"},
        {"the whole object and more",
         [two_frames](TestResponse& res) {
             res.status = 200;
             res.body_file.reset();
             res.headers.clear();
             res.body = two_frames + compress("more");
         },
         "object larger than its listed size of "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(part_host());
        auto first = std::make_shared<std::atomic<bool>>(true);
        server_.set_response_filter([&c, first](const TestRequest&, TestResponse& res) {
            if (first->exchange(false)) c.fault(res);
        });
        auto r = attempt();
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().starts_with(c.error_start)) << r.error();
        EXPECT_FALSE(fs::exists(game_.host_path(entry_.path)));
        EXPECT_FALSE(fs::exists(game_.host_path(entry_.path + ".velkor-new")));
        EXPECT_TRUE(fs::exists(part_host()));
        r = attempt();
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(game_.read(entry_.path), content_);
        fs::remove(game_.host_path(entry_.path));
    }
}

// A full-length part file is decoded at once; one that does not decode goes, so the next attempt
// fetches the object afresh instead of failing the same way for good.
TEST_F(Download, CompletePartFileIsDecodedWithoutARequest) {
    struct Case {
        const char* name;
        std::string part;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {"exact length", object_, std::nullopt},
        {"longer than zsize", object_ + "trailing bytes", std::string("Unknown frame descriptor")},
        {"full length, not zstd", std::string(object_.size(), 'x'),
         std::string("Unknown frame descriptor")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bytes_->store(0);
        put_part(c.part);
        auto r = attempt();
        EXPECT_EQ(server_.request_count(), 0u);
        EXPECT_EQ(bytes_->load(), entry_.zsize);
        if (c.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), *c.error);
            EXPECT_FALSE(fs::exists(part_host()));
            server_.clear_requests();
            auto again = attempt();
            ASSERT_TRUE(again) << again.error();
            EXPECT_EQ(ranges(), std::vector<std::string>{"bytes=0-"});
            EXPECT_EQ(game_.read(entry_.path), content_);
            server_.clear_requests();
        } else {
            ASSERT_TRUE(r) << r.error();
            EXPECT_FALSE(fs::exists(part_host()));
        }
    }
}

TEST_F(Download, RefusalsBeforeAnyRequest) {
    struct Case {
        const char* name;
        FileEntry entry;
        std::string error;
    };
    const Case cases[] = {
        {"unsafe path",
         {"..\\evil.dll", 1, entry_.sha256, 10, false},
         "unsafe path in manifest: ..\\evil.dll"},
        {"digest with a separator",
         {"a.bin", 1, "..\\..\\x", 10, false},
         "invalid object digest in manifest: ..\\..\\x"},
        {"digest with a drive",
         {"a.bin", 1, "C:x", 10, false},
         "invalid object digest in manifest: C:x"},
        {"empty digest", {"a.bin", 1, "", 10, false}, "invalid object digest in manifest: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = run(download_file(http_client(), manifest_, c.entry, bytes_));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
    }
    EXPECT_EQ(server_.request_count(), 0u);
    EXPECT_EQ(bytes_->load(), 0u);
}

TEST_F(Download, ZeroSizeObjectWithoutPartFileFailsToOpenIt) {
    entry_.zsize = 0;
    auto r = attempt();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().ends_with("(os error 2)")) << r.error();
    EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(Download, StatusErrorLeavesNoPartFile) {
    fs::remove_all(bucket_ / "objects");
    auto r = attempt();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("404"), std::string::npos) << r.error();
    EXPECT_FALSE(fs::exists(part_host()));
    EXPECT_FALSE(fs::exists(game_.host_path(entry_.path)));
}

TEST_F(Download, WrongDigestRemovesThePartFile) {
    entry_.sha256 = sha256_hex("something else");
    publish(entry_.sha256, object_);
    auto r = attempt();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "checksum mismatch");
    EXPECT_FALSE(fs::exists(part_host()));
    EXPECT_FALSE(fs::exists(game_.host_path(entry_.path)));
}

TEST(PartFileName, DigestThenPathTag) {
    const FileEntry a{"data/a.bin", 1, "abc123", 1, false};
    const FileEntry b{"data\\a.bin", 1, "abc123", 1, false};
    EXPECT_EQ(*part_file_name(a), "abc123-" + sha256_hex("data/a.bin").substr(0, 8) + ".zst.part");
    EXPECT_NE(*part_file_name(a), *part_file_name(b));
}

TEST(ObjectName, ReplacesEveryPlaceholderLeftToRight) {
    EXPECT_EQ(object_name("objects/{sha256}.zst", "ab"), "objects/ab.zst");
    EXPECT_EQ(object_name("{sha256}/{sha256}", "ab"), "ab/ab");
    EXPECT_EQ(object_name("{sha256{sha256}}", "ab"), "{sha256ab}");
    EXPECT_EQ(object_name("fixed.zst", "ab"), "fixed.zst");
}

}  // namespace
}  // namespace velkor
