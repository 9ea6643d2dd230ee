// check and update through velkor-invoke against a loopback HTTPS server that misbehaves: endless
// bodies, a decompression bomb, corrupt or misplaced ranges (a 206 that starts before or after the
// asked offset, or names no range), a drip and silence. Every case ends with a clear answer, in
// bounded memory and disk, touching nothing but the part-file folder, the state cache and the
// destination (with its decoded file beside it).
#include <gtest/gtest.h>
#include <zstd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "support/test_server.h"
#include "update_bucket_support.h"

namespace velkor {
namespace {

namespace fs = std::filesystem;
using test::TestRequest;
using test::TestResponse;

constexpr uint64_t kMiB = 1024 * 1024;
// The driver itself stays far below this; an endless list used to take gigabytes. Under
// AddressSanitizer freed blocks wait in its quarantine (256 MiB by default) and every byte is
// shadowed, and ThreadSanitizer keeps several times the memory a thread touches as its shadow
// and history, so the bound is wider there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr uint64_t kPeakMemory = 768 * kMiB;
#else
constexpr uint64_t kPeakMemory = 200 * kMiB;
#endif
const std::string kStallLimitMs = "2000";

std::string compress(const std::string& data) {
    std::string out(ZSTD_compressBound(data.size()), '\0');
    out.resize(ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3));
    return out;
}

// The answer replaced by `body` with `status`, Content-Length and nothing else.
void answer_with(TestResponse& res, std::string body, int status = 200) {
    res.status = status;
    res.reason.reset();
    res.headers.clear();
    res.body_file.reset();
    res.body = std::move(body);
}

// Files of the emulated machine by path relative to the prefix, with size and change time.
using Snapshot = std::map<std::string, std::pair<uintmax_t, fs::file_time_type>>;

Snapshot snapshot(const fs::path& root) {
    Snapshot out;
    for (const auto& item : fs::recursive_directory_iterator(root)) {
        if (!item.is_regular_file()) continue;
        const std::string rel = fs::relative(item.path(), root).generic_string();
        if (rel.starts_with("work/")) continue;  // the bucket and the publisher's key
        out[rel] = {item.file_size(), item.last_write_time()};
    }
    return out;
}

uint64_t folder_bytes(const fs::path& dir) {
    uint64_t total = 0;
    if (!fs::exists(dir)) return 0;
    for (const auto& item : fs::recursive_directory_iterator(dir))
        if (item.is_regular_file()) total += item.file_size();
    return total;
}

struct World {
    test::UpdateBucket& bucket;
    const FileEntry& entry;
    std::string list_url;
    std::string object_url;
    std::string object;  // the published object's bytes
};

struct HostileCase {
    const char* name;
    // Injects the fault into the answer of one request; `faulty` is cleared for a second update.
    std::function<void(const World&, const TestRequest&, TestResponse&)> fault;
    bool update;  // false: the fault hits the list, check alone answers
    std::function<std::string(const World&)> answer;  // the expected error; empty: success
    std::function<void(const World&)> before = [](const World&) {};
    bool second_update_succeeds = false;  // then run an update against the good server
};

bool is_object(const World& w, const TestRequest& req) {
    return req.path == "/bucket/" + w.bucket.object_name_of(w.entry);
}
bool is_list(const TestRequest& req) {
    return req.path == "/bucket/manifest.json";
}

std::string failed(const std::string& text) {
    return "1 file(s) failed. First: a.bin: " + text;
}

// A 206 carrying the object from byte `from` on, with its Content-Range.
void skewed_range(const World& w, TestResponse& res, uint64_t from) {
    answer_with(res, w.object.substr(from), 206);
    const std::string size = std::to_string(w.object.size());
    res.headers = {{"Content-Range", "bytes " + std::to_string(from) + "-" +
                                         std::to_string(w.object.size() - 1) + "/" + size}};
}

// A part file holding the object's first `length` bytes before the update.
std::function<void(const World&)> put_part(uint64_t length) {
    return [length](const World& w) {
        fs::create_directories(w.bucket.part_folder());
        std::ofstream(w.bucket.part_of(w.entry), std::ios::binary) << w.object.substr(0, length);
    };
}

std::shared_ptr<std::atomic<bool>> first_time() {
    return std::make_shared<std::atomic<bool>>(true);
}

TEST(HostileServer, EveryCaseEndsWithAClearAnswerInBoundedMemoryAndDisk) {
    const std::string bomb = compress(std::string(64 * kMiB, '\0'));
    const HostileCase cases[] = {
        {"endless update list",
         [](const World&, const TestRequest& req, TestResponse& res) {
             if (!is_list(req)) return;
             answer_with(res, std::string(64 * 1024, '['));
             res.endless = true;
         },
         false,
         [](const World& w) {
             return "response body larger than 64 MiB for url (" + w.list_url + ")";
         }},
        {"silent update list",
         [](const World&, const TestRequest& req, TestResponse& res) {
             if (is_list(req)) res.stall_after = 0;
         },
         false,
         [](const World& w) {
             return "no data received for 2 seconds for url (" + w.list_url + ")";
         }},
        {"endless object",
         [](const World& w, const TestRequest& req, TestResponse& res) {
             if (!is_object(w, req)) return;
             answer_with(res, std::string(64 * 1024, 'x'));
             res.endless = true;
         },
         true,
         [](const World& w) {
             return failed("object larger than its listed size of " +
                           std::to_string(w.entry.zsize) + " bytes for url (" + w.object_url + ")");
         }},
        {"decoded data larger than its size (64 MiB of zeros)",
         [&bomb](const World& w, const TestRequest& req, TestResponse& res) {
             if (is_object(w, req)) answer_with(res, bomb);
         },
         true,
         [](const World& w) {
             return failed("decoded data larger than the listed size of " +
                           std::to_string(w.entry.size) + " bytes");
         }},
        {"full-length corrupt object, then a good server",
         [](const World& w, const TestRequest& req, TestResponse& res) {
             if (is_object(w, req)) answer_with(res, std::string(w.entry.zsize, 'x'));
         },
         true, [](const World&) { return failed("Unknown frame descriptor"); }, [](const World&) {},
         true},
        {"206 whose range starts at 0 when 1000 was asked for",
         [](const World& w, const TestRequest& req, TestResponse& res) {
             if (!is_object(w, req)) return;
             answer_with(res, w.object, 206);
             const std::string size = std::to_string(w.object.size());
             res.headers = {
                 {"Content-Range", "bytes 0-" + std::to_string(w.object.size() - 1) + "/" + size}};
         },
         true, [](const World&) { return std::string(); },
         [](const World& w) {
             fs::create_directories(w.bucket.part_folder());
             std::ofstream(w.bucket.part_of(w.entry), std::ios::binary) << w.object.substr(0, 1000);
         }},
        {"206 from byte 19000 when 20000 was asked for",
         [](const World& w, const TestRequest& req, TestResponse& res) {
             if (is_object(w, req)) skewed_range(w, res, 19000);
         },
         true, [](const World&) { return std::string(); }, put_part(20000)},
        {"206 from past the part file, then a good answer from the start",
         [once = first_time()](const World& w, const TestRequest& req, TestResponse& res) {
             if (is_object(w, req) && once->exchange(false)) skewed_range(w, res, 21000);
         },
         true, [](const World&) { return std::string(); }, put_part(20000)},
        {"206 without a Content-Range, then a good answer from the start",
         [once = first_time()](const World& w, const TestRequest& req, TestResponse& res) {
             if (is_object(w, req) && once->exchange(false)) {
                 skewed_range(w, res, 20000);
                 res.headers.clear();
             }
         },
         true, [](const World&) { return std::string(); }, put_part(20000)},
        {"drip below the stall limit",
         [](const World& w, const TestRequest& req, TestResponse& res) {
             if (!is_object(w, req)) return;
             res.chunk_size = 8192;
             res.chunk_delay = std::chrono::milliseconds(600);
         },
         true, [](const World&) { return std::string(); }},
        {"silent object past the stall limit",
         [](const World& w, const TestRequest& req, TestResponse& res) {
             if (is_object(w, req)) res.stall_after = 0;
         },
         true,
         [](const World& w) {
             return failed("no data received for 2 seconds for url (" + w.object_url + ")");
         }},
    };

    for (const HostileCase& c : cases) {
        SCOPED_TRACE(c.name);
        test::UpdateBucket b;
        test::TestServer server;
        server.serve_folder("/bucket/", b.bucket);
        b.add("a.bin", test::UpdateBucket::random(50000, 3));
        b.publish_game();
        const FileEntry& entry = b.entry("a.bin");
        const World w{b, entry, server.url("/bucket/manifest.json"),
                      server.url("/bucket/" + b.object_name_of(entry)),
                      test::read_file(b.object_path(entry))};
        auto faulty = std::make_shared<std::atomic<bool>>(true);
        server.set_response_filter([&c, &w, faulty](const TestRequest& req, TestResponse& res) {
            if (*faulty) c.fault(w, req, res);
        });
        c.before(w);
        const Snapshot before = snapshot(b.prefix.root());

        auto s = b.session(server.url("/bucket/"), {"--stall-limit-ms", kStallLimitMs});
        auto reply = s->call("check", {{"full", false}});
        if (c.update) {
            ASSERT_TRUE(reply.ok) << reply.error;
            reply = s->call("update");
        }
        const std::string expected = c.answer(w);
        ASSERT_TRUE(reply.answered);
        if (expected.empty()) {
            EXPECT_TRUE(reply.ok) << reply.error;
            b.expect_all_in_place();
        } else {
            EXPECT_FALSE(reply.ok);
            EXPECT_EQ(reply.error, expected);
        }
        if (c.second_update_succeeds) {
            faulty->store(false);
            auto again = s->call("update");
            EXPECT_TRUE(again.ok) << again.error;
            b.expect_all_in_place();
        }

        // Bounded memory and disk: at most zsize bytes in the part file, at most size in a decoded
        // file that a failed decoding left beside the destination.
        const uint64_t peak = s->peak_memory();
        EXPECT_GT(peak, 0u);
        EXPECT_LT(peak, kPeakMemory);
        if (fs::exists(b.part_of(entry))) {
            EXPECT_LE(fs::file_size(b.part_of(entry)), entry.zsize);
        }
        const fs::path decoded = b.game_host("a.bin.velkor-new");
        if (fs::exists(decoded)) {
            EXPECT_LE(fs::file_size(decoded), entry.size);
        }
        EXPECT_LE(folder_bytes(b.game_host("")), entry.size + entry.zsize + 64 * 1024);

        // Nothing else on the machine changed.
        const fs::path root = b.prefix.root();
        const std::string game = fs::relative(b.game_host("a.bin"), root).generic_string();
        const std::string launcher =
            fs::relative(b.part_folder().parent_path(), root).generic_string() + "/";
        auto touched_only_ours = [&](const Snapshot& from, const Snapshot& to) {
            for (const auto& [rel, stamp] : to) {
                if (rel == game || rel == game + ".velkor-new" || rel.starts_with(launcher))
                    continue;
                auto was = from.find(rel);
                EXPECT_TRUE(was != from.end() && was->second == stamp) << rel;
            }
        };
        const Snapshot after = snapshot(root);
        touched_only_ours(before, after);
        touched_only_ours(after, before);
        EXPECT_EQ(s->wait_exit(), 0);
    }
}

}  // namespace
}  // namespace velkor
