/*
 * Tests the update coroutine, which downloads the needed objects, decompresses them into the game
 * folder, retries, reports progress and records the installed version. The Update fixture builds a
 * game folder and a bucket folder served by a loopback HTTPS server, then points download_base at
 * it. add_files writes zstd objects named by their SHA-256 and adds their entries to the manifest.
 * app_state builds the SharedApp a check would leave, and run_update blocks until update() ends on
 * worker_pool. RecordingApp gathers events and failed attempts under a mutex, since update can
 * call it from worker threads.
 */
#include <gtest/gtest.h>
#include <zstd.h>

#include <asio/co_spawn.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>

#include "game_folder_fixture.h"
#include "shell/runtime.h"
#include "shell/settings.h"
#include "support/test_ca.h"
#include "support/test_server.h"
#include "update/app.h"
#include "update/sha256.h"
#include "update/state_cache.h"
#include "update/update_command.h"

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace velkor {
namespace {

using test::TestRequest;
using test::TestResponse;
using test::TestServer;

// emit always reports success, and request_exit is ignored.
class RecordingApp : public AppHandle {
  public:
    void request_exit(int) override {}
    bool emit(std::string_view event, std::string payload) override {
        std::lock_guard lock(mutex_);
        events_.push_back({std::string(event), std::move(payload)});
        return true;
    }
    std::vector<std::pair<std::string, std::string>> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    void attempt_failed(const FailedAttempt& a) override {
        std::lock_guard lock(mutex_);
        // Copies subject and error into owned strings, so the records remain after the call
        // returns.
        attempts_.push_back({a.number, a.of, std::string(a.subject), std::string(a.error)});
    }
    struct Attempt {
        int number, of;
        std::string subject, error;
        bool operator==(const Attempt&) const = default;
    };
    std::vector<Attempt> attempts() {
        std::lock_guard lock(mutex_);
        return attempts_;
    }

  private:
    std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> events_;
    std::vector<Attempt> attempts_;
};

// Lets gtest print an Attempt readably when a comparison of attempt lists fails.
void PrintTo(const RecordingApp::Attempt& a, std::ostream* os) {
    *os << a.number << " of " << a.of << ": " << a.subject << ": " << a.error;
}

template <class T>
T run(asio::awaitable<T> task) {
    // The handler sets the promise and get() blocks until then, so the captured reference to done
    // is used only while this frame waits. An exception from the coroutine is rethrown by get().
    std::promise<T> done;
    asio::co_spawn(worker_pool(), std::move(task), [&done](std::exception_ptr e, T value) {
        if (e)
            done.set_exception(e);
        else
            done.set_value(std::move(value));
    });
    return done.get_future().get();
}

std::string random_bytes(size_t n, unsigned seed) {
    // Seeding makes the content repeatable: the same n and seed always give the same bytes.
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

class Update : public ::testing::Test {
  protected:
    void SetUp() override {
        test::trust_test_ca();
        bucket_ = fs::path(game_.root()) / "bucket";
        fs::create_directories(bucket_);
        server_.serve_folder("/bucket/", bucket_);
        Settings s = settings();
        s.download_base = server_.url("/bucket/");
        set_settings(s);
        manifest_.version = "2.0.0";
        manifest_.objects = "{sha256}.zst";
        manifest_.launch = "system/Vathe.exe";
    }

    // Adds n files to the manifest and their objects to the bucket.
    void add_files(size_t n, size_t size = 20000) {
        for (size_t i = 0; i < n; ++i) {
            // k counts every file already in the manifest, so repeated calls keep numbering. With
            // k, each file's size and seed differ, which gives distinct hashes and object names.
            // For example, add_files(2, 1000) on an empty manifest makes sizes 1000 and 1001 with
            // seeds 1 and 2.
            const size_t k = manifest_.files.size();
            const std::string content = random_bytes(size + k, static_cast<unsigned>(k + 1));
            std::string object(ZSTD_compressBound(content.size()), '\0');
            // Compresses at level 1 and then shrinks the buffer to the compressed size. That size
            // becomes the entry's zsize, which progress counts.
            object.resize(
                ZSTD_compress(object.data(), object.size(), content.data(), content.size(), 1));
            FileEntry e{"data/file" + std::to_string(k) + ".bin", content.size(),
                        sha256_hex(content), object.size(), false};
            // The object is named sha256 plus ".zst", matching the "{sha256}.zst" pattern set in
            // SetUp.
            std::ofstream(bucket_ / (e.sha256 + ".zst"), std::ios::binary) << object;
            manifest_.files.push_back(e);
            contents_.push_back(content);
        }
    }
    // What a check would leave in App: the manifest and the given needed entries.
    std::shared_ptr<SharedApp> app_state(
        std::optional<std::vector<FileEntry>> needed = std::nullopt) {
        auto state = std::make_shared<SharedApp>();
        state->app.manifest = manifest_;
        // With no list given, every manifest file counts as needed.
        state->app.needed = needed ? *needed : manifest_.files;
        return state;
    }
    std::expected<void, std::string> run_update(std::shared_ptr<SharedApp> state) {
        return run(update(events_, std::move(state)));
    }
    std::string path_of(const FileEntry& e) const { return "/bucket/" + e.sha256 + ".zst"; }
    // Counts all requests for one object, retries included.
    size_t requests_for(const FileEntry& e) const {
        size_t n = 0;
        for (const auto& r : server_.requests()) n += r.path == path_of(e);
        return n;
    }

    test::GameFolder game_;
    TestServer server_;
    fs::path bucket_;
    Manifest manifest_;
    std::vector<std::string> contents_;
    std::shared_ptr<RecordingApp> events_ = std::make_shared<RecordingApp>();
};

TEST_F(Update, WithoutACheckFailsAndEmitsNothing) {
    // A SharedApp with no manifest is refused before any event or request.
    auto r = run_update(std::make_shared<SharedApp>());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "check first");
    EXPECT_TRUE(events_->events().empty());
    EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(Update, NothingNeededRecordsTheVersionAndEmitsTheFinalEvent) {
    auto r = run_update(app_state());
    ASSERT_TRUE(r) << r.error();
    const auto ev = events_->events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].first, "progress");
    // With nothing to fetch, only the final progress record is sent, with every count at zero.
    EXPECT_EQ(ev[0].second,
              R"({"done":0,"total":0,"files_done":0,"files_total":0,"speed":0,"file":""})");
    EXPECT_EQ(load_state().version, "2.0.0");
}

TEST_F(Update, FetchesEveryNeededFileAndEndsWithDoneAtTotal) {
    add_files(9);
    auto r = run_update(app_state());
    ASSERT_TRUE(r) << r.error();
    for (size_t i = 0; i < manifest_.files.size(); ++i)
        EXPECT_EQ(game_.read(manifest_.files[i].path), contents_[i]);
    uint64_t total = 0;
    // total sums compressed sizes, so done counts downloaded object bytes, not file bytes.
    for (const auto& e : manifest_.files) total += e.zsize;
    const auto ev = events_->events();
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(
        json::parse(ev.back().second),
        json::parse(R"({"done":)" + std::to_string(total) + R"(,"total":)" + std::to_string(total) +
                    R"(,"files_done":9,"files_total":9,"speed":0,"file":""})"));
    const auto state = load_state();
    EXPECT_EQ(state.version, "2.0.0");
    EXPECT_EQ(state.files.size(), 9u);
    EXPECT_TRUE(events_->attempts().empty());
    // The temporary folder may remain after success, but it must be empty.
    EXPECT_FALSE(fs::exists(game_.host_path("launcher\\tmp")) &&
                 !fs::is_empty(game_.host_path("launcher\\tmp")));
}

TEST_F(Update, AtMostFourRequestsAtOnceStartedInListOrder) {
    add_files(7, 3000);
    // stall_after = 0 makes every response hang before its body. wait_stalled(4) then waits for
    // four downloads in flight at once.
    server_.set_response_filter(
        [](const TestRequest&, TestResponse& response) { response.stall_after = 0; });
    auto state = app_state();
    auto pending = std::async(std::launch::async, [&] { return run_update(state); });
    ASSERT_TRUE(server_.wait_stalled(4));
    std::vector<std::string> first;
    for (const auto& req : server_.requests()) first.push_back(req.path);
    // Requests can arrive in any order, so both lists are sorted. The check is that the four in
    // flight are the first four manifest entries.
    std::sort(first.begin(), first.end());
    std::vector<std::string> expected;
    for (size_t i = 0; i < 4; ++i) expected.push_back(path_of(manifest_.files[i]));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(first, expected);

    // A second update while this one runs is refused at once.
    auto second = run_update(app_state());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "an update is already running");

    // The filter is cleared before the stalled responses are released, so the remaining requests
    // are served normally.
    server_.set_response_filter(nullptr);
    server_.release_stalled();
    auto r = pending.get();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(server_.request_count(), 7u);
    for (size_t i = 0; i < 7; ++i) EXPECT_EQ(requests_for(manifest_.files[i]), 1u);
}

TEST_F(Update, OneMissingObjectFailsAfterThreeAttemptsWhileTheOthersLand) {
    add_files(10, 2000);
    // Deleting file 2's object makes every request for it return 404.
    fs::remove(bucket_ / (manifest_.files[2].sha256 + ".zst"));
    auto r = run_update(app_state());
    ASSERT_FALSE(r);
    const std::string lead = "1 file(s) failed. First: " + manifest_.files[2].path + ": ";
    EXPECT_TRUE(r.error().starts_with(lead)) << r.error();
    EXPECT_NE(r.error().find("404"), std::string::npos) << r.error();
    EXPECT_EQ(requests_for(manifest_.files[2]), 3u);
    // Each attempt is told with its number; the last one's text is the answer's.
    const std::string last = r.error().substr(lead.size());
    const std::string& path = manifest_.files[2].path;
    // Each of the three attempts reports the same text that ends the final error.
    EXPECT_EQ(events_->attempts(),
              (std::vector<RecordingApp::Attempt>{
                  {1, 3, path, last}, {2, 3, path, last}, {3, 3, path, last}}));
    for (size_t i = 0; i < 10; ++i) {
        if (i != 2) {
            EXPECT_EQ(game_.read(manifest_.files[i].path), contents_[i]);
        }
    }
    EXPECT_EQ(load_state().version, "");       // not recorded
    EXPECT_EQ(load_state().files.size(), 9u);  // the re-check refreshed the cache anyway
    for (const auto& e : events_->events()) {  // no final event after a failure
        const auto p = json::parse(e.second);
        EXPECT_FALSE(p["speed"] == 0 && p["done"] == p["total"] && p["files_done"] == 10)
            << e.second;
    }
}

TEST_F(Update, TwoBrokenAttemptsThenASuccessCountsAsDone) {
    add_files(1, 50000);
    auto seen = std::make_shared<std::atomic<int>>(0);
    // seen is shared by every copy of the filter. The first response is cut after 1000 bytes and
    // the second after 2000, so the resumes start at 1000 and then 1000 + 2000 = 3000.
    server_.set_response_filter([seen](const TestRequest&, TestResponse& response) {
        if (const int n = ++*seen; n <= 2)
            response.cut_after = 1000 * n;  // the filter is copied per request
    });
    auto r = run_update(app_state());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(game_.read(manifest_.files[0].path), contents_[0]);
    std::vector<std::string> ranges;
    for (const auto& req : server_.requests()) ranges.push_back(req.header("Range").value_or(""));
    EXPECT_EQ(ranges, (std::vector<std::string>{"bytes=0-", "bytes=1000-", "bytes=3000-"}));
    const std::string& path = manifest_.files[0].path;
    EXPECT_EQ(events_->attempts(),
              (std::vector<RecordingApp::Attempt>{{1, 3, path, "error decoding response body"},
                                                  {2, 3, path, "error decoding response body"}}));
}

TEST_F(Update, FilesStillDifferingAfterTheJobsAreReported) {
    add_files(3, 1000);
    // The check saw only the first file as needed; the other two are missing too.
    auto r = run_update(app_state(std::vector<FileEntry>{manifest_.files[0]}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "2 file(s) still differ after the update: press Repair");
    EXPECT_EQ(load_state().version, "");
}

TEST_F(Update, AFailingRecheckHidesTheDownloadFailures) {
    add_files(2, 1000);
    fs::remove(bucket_ / (manifest_.files[1].sha256 + ".zst"));
    // The list also names a path that the re-check refuses; the check left it out of the needed
    // list.
    FileEntry unsafe{"..\\outside.bin", 1, std::string(64, 'a'), 1, false};
    // The unsafe entry is left out of the needed list. The re-check refuses the manifest because
    // of it, and that error replaces file 1's 404, while file 0 still lands.
    const std::vector<FileEntry> needed = manifest_.files;
    manifest_.files.push_back(unsafe);
    auto r = run_update(app_state(needed));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "unsafe path in manifest: ..\\outside.bin");
    EXPECT_EQ(game_.read(manifest_.files[0].path), contents_[0]);
}

TEST_F(Update, HeldDestinationFailsWithTheRenameText) {
    add_files(1, 1000);
    // Only a rename onto the final destination fails, with OS error 32; every other rename goes to
    // the base file system.
    game_.fake.rename_hook = [&](const std::string& from, const std::string& to) -> OsResult<void> {
        if (winpath::equal(to, winpath::join(test::GameFolder::kDir, manifest_.files[0].path)))
            return std::unexpected(os_error(32));
        return game_.fake.base().rename(from, to);
    };
    auto r = run_update(app_state());
    ASSERT_FALSE(r);
    const std::string target = winpath::join(test::GameFolder::kDir, manifest_.files[0].path);
    EXPECT_EQ(r.error(), "1 file(s) failed. First: " + manifest_.files[0].path + ": " + target +
                             ": " + os_error(32).text() + " (is the game running?)");
    EXPECT_EQ(requests_for(manifest_.files[0]), 3u);  // the part file went each time
    // Each attempt downloads the part file in full, so it holds the full content, but the
    // destination file is never created.
    EXPECT_EQ(game_.read(manifest_.files[0].path + ".velkor-new"), contents_[0]);
    EXPECT_FALSE(fs::exists(game_.host_path(manifest_.files[0].path)));
}

TEST(ProgressRecord, KeysInOrderAndSpeedRule) {
    EXPECT_EQ(progress_json(Progress{5, 10, 1, 2, 3, ""}),
              R"({"done":5,"total":10,"files_done":1,"files_total":2,"speed":3,"file":""})");
    using std::chrono::milliseconds;
    // Speed is bytes per second with elapsed time raised to at least half a second, so 1000 bytes
    // in 400 ms count as 500 ms and give 2000. Over 3000 ms the result 333.3 truncates to 333,
    // zero bytes give 0, and an overflowing product saturates at UINT64_MAX.
    EXPECT_EQ(progress_speed(1000, milliseconds(400)), 2000u);  // at least half a second
    EXPECT_EQ(progress_speed(1000, milliseconds(2000)), 500u);
    EXPECT_EQ(progress_speed(1000, milliseconds(3000)), 333u);  // truncated
    EXPECT_EQ(progress_speed(0, milliseconds(0)), 0u);
    EXPECT_EQ(progress_speed(UINT64_MAX, milliseconds(100)), UINT64_MAX);  // saturated
}

}  // namespace
}  // namespace velkor
