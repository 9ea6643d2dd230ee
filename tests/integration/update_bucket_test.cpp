// check then update through velkor-invoke against the loopback HTTPS test server serving a
// published bucket, with faults injected into the object transfers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "support/test_server.h"
#include "update_bucket_support.h"

namespace velkor {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::TestRequest;
using test::TestResponse;

class UpdateThroughDriver : public ::testing::Test {
  protected:
    void SetUp() override { server_.serve_folder("/bucket/", b_.bucket); }

    std::unique_ptr<test::InvokeSession> session() { return b_.session(server_.url("/bucket/")); }

    // check, then update; the update's reply.
    test::InvokeSession::Reply check_and_update(test::InvokeSession& s, uint64_t expect_needed) {
        auto c = s.call("check", {{"full", false}});
        EXPECT_TRUE(c.ok) << c.error;
        EXPECT_EQ(c.value.value("files_needed", uint64_t(0)), expect_needed) << c.value;
        return s.call("update");
    }
    std::vector<std::string> ranges_for(const FileEntry& e) const {
        std::vector<std::string> out;
        for (const auto& r : server_.requests())
            if (r.path == "/bucket/" + b_.object_name_of(e))
                out.push_back(r.header("Range").value_or("(none)"));
        return out;
    }

    test::UpdateBucket b_;
    test::TestServer server_;
};

TEST_F(UpdateThroughDriver, FreshInstallOfThirtyFiles) {
    for (int i = 0; i < 30; ++i)
        b_.add("data/part" + std::to_string(i / 10) + "/file" + std::to_string(i) + ".bin",
               test::UpdateBucket::random(1000 + 7919 * i, i + 1));
    b_.publish_game("1.4.0");
    auto s = session();
    auto r = check_and_update(*s, 30);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value, json(nullptr));
    b_.expect_all_in_place();

    uint64_t total = 0;
    for (const auto& e : b_.manifest.files) total += e.zsize;
    const auto events = test::progress_events(*s);
    ASSERT_FALSE(events.empty());
    for (const auto& p : events) {
        ASSERT_EQ(p.size(), 6u) << p;
        EXPECT_EQ(p["total"], total);
        EXPECT_EQ(p["files_total"], 30);
        EXPECT_EQ(p["file"], "");
    }
    EXPECT_EQ(events.back(), (json{{"done", total},
                                   {"total", total},
                                   {"files_done", 30},
                                   {"files_total", 30},
                                   {"speed", 0},
                                   {"file", ""}}));
    for (size_t i = 1; i < events.size(); ++i)
        EXPECT_LE(events[i - 1]["files_done"], events[i]["files_done"]);

    // Every object was asked for once, from its start; nothing is left in the part folder.
    for (const auto& e : b_.manifest.files)
        EXPECT_EQ(ranges_for(e), std::vector<std::string>{"bytes=0-"});
    EXPECT_TRUE(!fs::exists(b_.part_folder()) || fs::is_empty(b_.part_folder()));

    // The installed version is recorded: the next check finds nothing to do.
    auto again = s->call("check", {{"full", false}});
    ASSERT_TRUE(again.ok) << again.error;
    EXPECT_EQ(again.value["installed_version"], "1.4.0");
    EXPECT_EQ(again.value["files_needed"], 0);
    EXPECT_EQ(s->wait_exit(), 0);
}

TEST_F(UpdateThroughDriver, UpdateBeforeCheckAnswersCheckFirst) {
    auto s = session();
    auto r = s->call("update");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "check first");
    EXPECT_TRUE(test::progress_events(*s).empty());
}

struct CutCase {
    const char* name;
    bool honour_range;
    std::vector<std::string> second;  // what the second request asks for
};

TEST_F(UpdateThroughDriver, CutBodyIsResumedOnTheNextAttempt) {
    const uint64_t cut = 700000;
    for (const CutCase& c :
         {CutCase{"server honours Range", true, {"bytes=0-", "bytes=700000-"}},
          CutCase{"server ignores Range", false, {"bytes=0-", "bytes=700000-"}}}) {
        SCOPED_TRACE(c.name);
        test::UpdateBucket b;
        test::TestServer server;
        server.serve_folder("/bucket/", b.bucket, c.honour_range);
        b.add("maps/valley.bin", test::UpdateBucket::random(2000000, 5));
        b.publish_game();
        auto seen = std::make_shared<std::atomic<int>>(0);
        server.set_response_filter([seen, cut](const TestRequest& req, TestResponse& res) {
            if (req.path.find("objects/") != std::string::npos && seen->fetch_add(1) == 0)
                res.cut_after = cut;
        });
        auto s = b.session(server.url("/bucket/"));
        ASSERT_TRUE(s->call("check", {{"full", false}}).ok);
        auto r = s->call("update");
        ASSERT_TRUE(r.ok) << r.error;
        b.expect_all_in_place();
        std::vector<std::string> ranges;
        for (const auto& req : server.requests())
            if (req.path.find("objects/") != std::string::npos)
                ranges.push_back(req.header("Range").value_or(""));
        EXPECT_EQ(ranges, c.second);
        const auto events = test::progress_events(*s);
        EXPECT_EQ(events.back()["done"], b.manifest.files[0].zsize);
    }
}

TEST_F(UpdateThroughDriver, MissingObjectFailsThatFileAlone) {
    for (int i = 0; i < 10; ++i)
        b_.add("file" + std::to_string(i) + ".bin", test::UpdateBucket::random(30000, i + 100));
    b_.publish_game();
    const FileEntry& lost = b_.entry("file3.bin");
    fs::remove(b_.object_path(lost));
    auto s = session();
    auto r = check_and_update(*s, 10);
    ASSERT_FALSE(r.ok);
    EXPECT_TRUE(r.error.starts_with("1 file(s) failed. First: file3.bin: ")) << r.error;
    EXPECT_NE(r.error.find("404"), std::string::npos) << r.error;
    EXPECT_EQ(ranges_for(lost), (std::vector<std::string>{"bytes=0-", "bytes=0-", "bytes=0-"}));
    for (const auto& [rel, content] : b_.files) {
        if (rel != "file3.bin") {
            EXPECT_TRUE(b_.read_game(rel) == content) << rel;
        }
    }
    EXPECT_FALSE(fs::exists(b_.game_host("file3.bin")));
    EXPECT_FALSE(fs::exists(b_.part_of(lost)));
}

TEST_F(UpdateThroughDriver, ObjectWithTheWrongContentIsRejected) {
    b_.add("a.bin", "the real content");
    b_.add("b.bin", "other, longer content");
    b_.publish_game();
    // b.bin's object now holds a.bin's frame: it decodes, but not to b.bin's digest.
    // Removed first: libstdc++ on Windows takes any two files for one, so no overwrite_existing.
    fs::remove(b_.object_path(b_.entry("b.bin")));
    fs::copy_file(b_.object_path(b_.entry("a.bin")), b_.object_path(b_.entry("b.bin")));
    b_.add("b.bin", "other, longer content");
    auto s = session();
    auto r = check_and_update(*s, 2);
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.error, "1 file(s) failed. First: b.bin: checksum mismatch");
    EXPECT_EQ(b_.read_game("a.bin"), "the real content");
    EXPECT_FALSE(fs::exists(b_.game_host("b.bin")));
    EXPECT_FALSE(fs::exists(b_.game_host("b.bin.velkor-new")));
    EXPECT_EQ(ranges_for(b_.entry("b.bin")).size(), 3u);  // the part file went each time
}

// A retried attempt shows as one line on the driver's standard error when VELKOR_LOG_ATTEMPTS asks
// for it; the answers and the final event are the same either way.
TEST_F(UpdateThroughDriver, RetriedAttemptIsLoggedOnStandardErrorAlone) {
    struct Case {
        const char* log;
        std::string error_output;
    };
    std::vector<json> answers[2];
    std::vector<json> final_events[2];
    int run = 0;
    for (const Case& c :
         {Case{"1",
               "velkor: attempt 1 of 3 failed: data/part0/file1.bin: error decoding response "
               "body\n"},
          Case{"0", ""}}) {
        SCOPED_TRACE(std::string("VELKOR_LOG_ATTEMPTS=") + c.log);
        test::UpdateBucket b;
        test::TestServer server;
        server.serve_folder("/bucket/", b.bucket);
        b.add("data/part0/file1.bin", test::UpdateBucket::random(200000, 41));
        b.add("data/part0/file2.bin", test::UpdateBucket::random(20000, 42));
        b.publish_game();
        const std::string cut = "/bucket/" + b.object_name_of(b.entry("data/part0/file1.bin"));
        auto seen = std::make_shared<std::atomic<int>>(0);
        server.set_response_filter([seen, cut](const TestRequest& req, TestResponse& res) {
            if (req.path == cut && seen->fetch_add(1) == 0) res.cut_after = 70000;
        });
        auto s = b.session(server.url("/bucket/"), {}, {{"VELKOR_LOG_ATTEMPTS", c.log}});
        ASSERT_TRUE(s->call("check", {{"full", false}}).ok);
        auto r = s->call("update");
        ASSERT_TRUE(r.ok) << r.error;
        b.expect_all_in_place();
        EXPECT_EQ(s->error_output(), c.error_output);
        for (json l : s->lines()) {
            if (l.contains("id")) {
                // Each bucket has a game folder of its own on Windows.
                if (l["ok"].is_object() && l["ok"].contains("dir")) {
                    EXPECT_EQ(l["ok"]["dir"], b.game_dir);
                    l["ok"]["dir"] = "<game folder>";
                }
                answers[run].push_back(l);
            } else {
                EXPECT_EQ(l.value("event", ""), "progress") << l;
            }
        }
        final_events[run].push_back(test::progress_events(*s).back());
        ++run;
    }
    EXPECT_EQ(answers[0], answers[1]);
    EXPECT_EQ(final_events[0], final_events[1]);
}

// Decoding the full-length part file fails once; the part file goes and the next attempt fetches
// the object afresh, so the file is not blocked for good.
TEST_F(UpdateThroughDriver, FullLengthPartFileThatDoesNotDecodeIsFetchedAfresh) {
    b_.add("a.bin", test::UpdateBucket::random(50000, 9));
    b_.add("b.bin", test::UpdateBucket::random(50000, 10));
    b_.publish_game();
    const FileEntry& bad = b_.entry("b.bin");
    fs::create_directories(b_.part_folder());
    const std::string garbage(bad.zsize, 'x');
    std::ofstream(b_.part_of(bad), std::ios::binary) << garbage;
    auto s = session();
    auto r = check_and_update(*s, 2);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(ranges_for(bad), std::vector<std::string>{"bytes=0-"});
    EXPECT_FALSE(fs::exists(b_.part_of(bad)));
    b_.expect_all_in_place();
}

// The server lets the object out step by step, each step only once a tick has reported every
// byte let out before it (the time-out of the wait is the fault detector). So a tick never shows
// more than the server has sent, never less than an earlier tick, and each step shows while the
// transfer still runs, however slowly the machine schedules the server, curl and the ticker.
TEST_F(UpdateThroughDriver, ProgressFollowsASlowTransfer) {
    b_.add("slow.bin", test::UpdateBucket::random(96 * 1024, 31));
    b_.publish_game();
    const FileEntry& slow = b_.entry("slow.bin");
    auto gate = std::make_shared<test::BodyGate>();
    server_.set_response_filter([&](const TestRequest& req, TestResponse& res) {
        if (req.path == "/bucket/" + b_.object_name_of(slow)) res.gate = gate;
    });
    auto s = session();
    ASSERT_TRUE(s->call("check", {{"full", false}}).ok);
    const int update = s->send("update");

    // Steps of the body: the bytes let out, and how many output lines the test held before it
    // let out more (those lines were printed while no more had been let out).
    struct Step {
        uint64_t sent;
        size_t lines_before_next;
    };
    std::vector<Step> steps;
    const uint64_t step = slow.zsize / 5 + 1;
    for (uint64_t sent = 0; sent < slow.zsize; sent += step) {
        gate->open_to(sent);
        ASSERT_TRUE(s->wait_line([sent](const json& l) {
            return l.value("event", "") == "progress" && l["payload"]["done"] >= sent;
        })) << "no tick reported the first "
            << sent << " bytes";
        steps.push_back({sent, s->lines().size()});
    }
    gate->open_to(slow.zsize);
    auto r = s->wait_answer(update);
    ASSERT_TRUE(r.ok) << r.error;
    b_.expect_all_in_place();
    EXPECT_EQ(ranges_for(slow), std::vector<std::string>{"bytes=0-"});

    const auto lines = s->lines();
    uint64_t last = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].value("event", "") != "progress") continue;
        const auto done = lines[i]["payload"]["done"].get<uint64_t>();
        uint64_t sent = slow.zsize;
        for (const Step& st : steps)
            if (i < st.lines_before_next) {
                sent = st.sent;
                break;
            }
        EXPECT_LE(done, sent) << "line " << i << ": " << lines[i];
        EXPECT_GE(done, last) << "line " << i << ": " << lines[i];
        last = done;
    }
    EXPECT_EQ(last, slow.zsize);
}

// The driver is killed in the middle of a transfer; a new run resumes from the part file, and no
// game file ever stands under its final name with partial content.
TEST_F(UpdateThroughDriver, KilledUpdateResumesInTheNextRun) {
    b_.add("big.bin", test::UpdateBucket::random(6000000, 21));
    b_.add("small.bin", "small file");
    b_.publish_game();
    const FileEntry& big = b_.entry("big.bin");
    const uint64_t stall = 3000000;
    server_.set_response_filter([&](const TestRequest& req, TestResponse& res) {
        if (req.path == "/bucket/" + b_.object_name_of(big)) res.stall_after = stall;
    });
    {
        auto s = session();
        ASSERT_TRUE(s->call("check", {{"full", false}}).ok);
        s->send("update");
        ASSERT_TRUE(server_.wait_stalled(1));
        // Wait until the bytes before the stall are on disk (they are written behind the transfer).
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline &&
               (!fs::exists(b_.part_of(big)) || fs::file_size(b_.part_of(big)) < stall / 2))
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        s.reset();  // kills the driver
    }
    const uint64_t kept = fs::file_size(b_.part_of(big));
    ASSERT_GT(kept, 0u);
    ASSERT_LE(kept, stall);
    EXPECT_EQ(test::read_file(b_.part_of(big)),
              test::read_file(b_.object_path(big)).substr(0, kept));
    EXPECT_FALSE(fs::exists(b_.game_host("big.bin")));  // never partly under its final name
    if (fs::exists(b_.game_host("small.bin"))) {
        EXPECT_EQ(b_.read_game("small.bin"), b_.files["small.bin"]);
    }

    server_.set_response_filter(nullptr);
    server_.release_stalled();
    server_.clear_requests();
    auto s = session();
    auto r = check_and_update(*s, fs::exists(b_.game_host("small.bin")) ? 1 : 2);
    ASSERT_TRUE(r.ok) << r.error;
    b_.expect_all_in_place();
    EXPECT_EQ(ranges_for(big), std::vector<std::string>{"bytes=" + std::to_string(kept) + "-"});
}

// A list that names one file twice, by one spelling or by two: the jobs for it take turns (they
// would write one decoded file at once), while the other files go ahead.
TEST_F(UpdateThroughDriver, FileListedTwiceIsFetchedByOneJobAtATime) {
    std::vector<std::string> spellings = {"data/x.bin", "data\\x.bin", "data/./x.bin",
                                          "data/x.bin."};
#ifdef _WIN32
    spellings.push_back("DATA/X.BIN");
#endif
    for (const std::string& twin : spellings) {
        SCOPED_TRACE(twin);
        test::UpdateBucket b;
        test::TestServer server;
        server.serve_folder("/bucket/", b.bucket);
        b.add("data/x.bin", test::UpdateBucket::random(300000, 3));
        b.add("data/y.bin", "y");
        b.publish_game();
        Manifest listed = clone_manifest(b.manifest);
        FileEntry again = b.entry("data/x.bin");
        again.path = twin;
        listed.files.insert(listed.files.begin() + 1, std::move(again));  // x, its twin, y
        b.publish_manifest(listed);
        const FileEntry& x = b.entry("data/x.bin");
        const std::string object = "/bucket/" + b.object_name_of(x);
        // The first request for the object is held until the other file is in place.
        auto seen = std::make_shared<std::atomic<int>>(0);
        server.set_response_filter([seen, object](const TestRequest& req, TestResponse& res) {
            if (req.path == object && seen->fetch_add(1) == 0) res.stall_after = 1000;
        });
        auto s = b.session(server.url("/bucket/"));
        auto c = s->call("check", {{"full", false}});
        ASSERT_TRUE(c.ok) << c.error;
        ASSERT_EQ(c.value.value("files_needed", uint64_t(0)), 3u) << c.value;
        const int id = s->send("update");
        ASSERT_TRUE(server.wait_stalled(1));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // Its name shows it whole; it is read once the update has answered (until then the
        // driver may hold the new name open from the rename, and Windows lets no one open it).
        while (std::chrono::steady_clock::now() < deadline &&
               !fs::exists(b.game_host("data/y.bin")))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(fs::exists(b.game_host("data/y.bin")));
        auto object_requests = [&] {
            size_t n = 0;
            for (const auto& r : server.requests()) n += r.path == object;
            return n;
        };
        // The twin's job has not started while the first one holds the file.
        EXPECT_EQ(object_requests(), 1u);
        server.release_stalled();
        auto r = s->wait_answer(id);
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(b.read_game("data/y.bin"), "y");
        EXPECT_EQ(b.read_game("data/x.bin"), b.files["data/x.bin"]);
        EXPECT_EQ(object_requests(), 2u);
        EXPECT_FALSE(fs::exists(b.game_host("data/x.bin") + ".velkor-new"));
    }
}

}  // namespace
}  // namespace velkor
