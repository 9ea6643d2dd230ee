// The update against nginx serving the published bucket over HTTPS on loopback: real Range and 206
// answers of a production web server.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/nginx_bucket.h"
#include "update_bucket_support.h"

namespace velkor {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

TEST(UpdateFromNginx, FreshInstallAndResumeWithRealRanges) {
    test::UpdateBucket b;
    for (int i = 0; i < 30; ++i)
        b.add("data/file" + std::to_string(i) + ".bin",
              test::UpdateBucket::random(2000 + 6151 * i, i + 50));
    b.publish_game("3.0.0");
    test::NginxBucket nginx(b.bucket);
    ASSERT_TRUE(nginx.ok());

    // One file was half fetched by an earlier run: its part file holds the object's first half.
    const FileEntry& resumed = b.entry("data/file29.bin");
    const std::string object = test::read_file(b.object_path(resumed));
    const uint64_t half = object.size() / 2;
    fs::create_directories(b.part_folder());
    std::ofstream(b.part_of(resumed), std::ios::binary) << object.substr(0, half);

    auto s = b.session(nginx.base_url());
    auto c = s->call("check", {{"full", false}});
    ASSERT_TRUE(c.ok) << c.error;
    EXPECT_EQ(c.value["files_needed"], 30);
    auto r = s->call("update");
    ASSERT_TRUE(r.ok) << r.error;
    b.expect_all_in_place();

    uint64_t total = 0;
    for (const auto& e : b.manifest.files) total += e.zsize;
    const auto events = test::progress_events(*s);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), (json{{"done", total},
                                   {"total", total},
                                   {"files_done", 30},
                                   {"files_total", 30},
                                   {"speed", 0},
                                   {"file", ""}}));

    size_t objects = 0;
    for (const auto& req : nginx.access_log()) {
        if (req.uri == "/manifest.json") continue;
        ++objects;
        EXPECT_EQ(req.status, 206) << req.uri;
        if (req.uri == "/" + b.object_name_of(resumed)) {
            EXPECT_EQ(req.range, "bytes=" + std::to_string(half) + "-");
            EXPECT_EQ(req.body_bytes, object.size() - half);  // nothing on disk fetched again
        } else {
            EXPECT_EQ(req.range, "bytes=0-") << req.uri;
        }
    }
    EXPECT_EQ(objects, 30u);
    EXPECT_EQ(s->wait_exit(), 0);
}

}  // namespace
}  // namespace velkor
