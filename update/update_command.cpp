#include "update/update_command.h"

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <deque>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/json_writer.h"
#include "platform/winpath.h"
#include "shell/http_client.h"
#include "shell/runtime.h"
#include "update/app.h"
#include "update/download.h"
#include "update/local_check.h"
#include "update/state_cache.h"

namespace velkor {
namespace {

using Result = std::expected<void, std::string>;
using Clock = std::chrono::steady_clock;

// Jobs that own their captures are made in a statement of their own: GCC 12 destroys the
// captures of a lambda made inside a co_await expression twice.
constexpr size_t kMaxJobs = 4;
constexpr int kAttempts = 3;
constexpr auto kTick = std::chrono::nanoseconds(400000000);

// Two runs of this process would append to and decode the same part files.
std::atomic<bool> update_running{false};

struct RunningGuard {
    bool held = false;
    ~RunningGuard() {
        if (held) update_running.store(false);
    }
};

// The ticker lives on its own strand; `stopped` and the timer are touched only there.
struct Ticker {
    explicit Ticker(const asio::any_io_executor& exec)
        : strand(asio::make_strand(exec)), timer(strand) {}
    asio::strand<asio::any_io_executor> strand;
    asio::steady_timer timer;
    bool stopped = false;
};

asio::awaitable<void> progress_ticker(std::shared_ptr<AppHandle> app, Clock::time_point start,
                                      Counter bytes, Counter files, uint64_t total,
                                      uint64_t files_total, std::shared_ptr<Ticker> ticker) {
    for (;;) {
        ticker->timer.expires_after(kTick);
        (void)co_await ticker->timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        if (ticker->stopped) co_return;
        const uint64_t done = bytes->load();
        const uint64_t speed = progress_speed(done, Clock::now() - start);
        const uint64_t files_done = files->load();
        (void)emit_progress(app, Progress{done, total, files_done, files_total, speed, ""});
    }
}

asio::awaitable<void> stop_on_strand(Ticker* ticker) {
    ticker->stopped = true;
    ticker->timer.cancel();
    co_return;
}

// Runs on the ticker's strand, so a tick that has begun completes and none starts afterwards.
asio::awaitable<void> stop_ticker(std::shared_ptr<Ticker> ticker) {
    auto stop = asio::co_spawn(ticker->strand, stop_on_strand(ticker.get()), asio::use_awaitable);
    co_await std::move(stop);
}

// One file: up to three attempts back to back, each resuming from what its part file holds.
// A file in place is hashed for the re-check at once, while the other downloads go on (`fresh`
// is null for a destination that the list names more than once). Each failed attempt is told to the
// application handle, which keeps it from the page.
asio::awaitable<Result> file_job(std::shared_ptr<AppHandle> app, std::shared_ptr<HttpClient> client,
                                 std::shared_ptr<const Manifest> manifest, FileEntry entry,
                                 Counter bytes, Counter files, std::shared_ptr<FreshHashes> fresh) {
    std::string last_error;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        auto attempt_once = download_file(client, manifest, entry, bytes);
        auto r = co_await std::move(attempt_once);
        if (r) {
            files->fetch_add(1);
            if (fresh) fresh->add(entry.path);
            co_return Result{};
        }
        last_error = std::move(r.error());
        if (app) app->attempt_failed({attempt, kAttempts, entry.path, last_error});
    }
    co_return std::unexpected(entry.path + ": " + last_error);
}

// One text for every spelling of a listed path that names the same file on Windows: separators,
// "." components, the trailing dots and blanks that Win32 drops, and ASCII case.
std::string destination_key(std::string_view path) {
    const std::vector<winpath::Component> parts = winpath::components(path);
    std::string key;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (parts[i].kind == winpath::ComponentKind::cur_dir) continue;
        if (!key.empty()) key += '\\';
        for (char c : winpath::normalized_name(parts[i].text, i + 1 == parts.size()))
            key += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return key;
}

// The order in which the needed entries' jobs start: the list's, except that jobs for one
// destination take turns, since they would share its decoded file (and for one spelling, its part
// file). An entry whose destination is busy waits; the entries after it go ahead.
class JobOrder {
  public:
    explicit JobOrder(const std::vector<FileEntry>& needed) : needed_(needed) {}

    // The next entry to start, marked running; none while every entry left waits for a busy
    // destination.
    std::optional<size_t> next() {
        for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
            if (busy_.contains(key(*it))) continue;
            const size_t index = *it;
            waiting_.erase(it);
            return start(index);
        }
        while (next_ < needed_.size()) {
            const size_t index = next_++;
            if (!busy_.contains(key(index))) return start(index);
            waiting_.push_back(index);
        }
        return std::nullopt;
    }
    void finished(size_t index) {
        if (running_.erase(index) > 0) busy_.erase(key(index));
    }
    size_t running() const { return running_.size(); }
    bool done() const { return next_ == needed_.size() && waiting_.empty() && running_.empty(); }
    std::string key(size_t index) const { return destination_key(needed_[index].path); }

  private:
    size_t start(size_t index) {
        running_.insert(index);
        busy_.insert(key(index));
        return index;
    }

    const std::vector<FileEntry>& needed_;
    size_t next_ = 0;
    std::deque<size_t> waiting_;  // in list order
    std::unordered_set<size_t> running_;
    std::unordered_set<std::string> busy_;  // the running jobs' destinations
};

using Finished = asio::experimental::concurrent_channel<void(asio::error_code, size_t, Result)>;

// Starts the job for entry `index`; its result, or a fault of the job, goes to `finished`.
void spawn_file_job(const asio::any_io_executor& exec, const std::shared_ptr<Finished>& finished,
                    size_t index, asio::awaitable<Result> job) {
    asio::co_spawn(exec, std::move(job), [finished, index](std::exception_ptr fault, Result r) {
        if (fault) r = std::unexpected(std::string("background task failed"));
        finished->try_send(asio::error_code{}, index, std::move(r));
    });
}

}  // namespace

std::string progress_json(const Progress& p) {
    nlohmann::ordered_json j;
    j["done"] = p.done;
    j["total"] = p.total;
    j["files_done"] = p.files_done;
    j["files_total"] = p.files_total;
    j["speed"] = p.speed;
    j["file"] = p.file;
    return json::compact(j);
}

bool emit_progress(const std::shared_ptr<AppHandle>& app, Progress progress) {
    if (!app) return false;
    return app->emit("progress", progress_json(progress));
}

uint64_t progress_speed(uint64_t done, Clock::duration elapsed) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
    const double seconds =
        static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
    const double speed = static_cast<double>(done) / std::max(seconds, 0.5);
    if (!(speed > 0)) return 0;
    if (speed >= 18446744073709551616.0) return UINT64_MAX;
    return static_cast<uint64_t>(speed);
}

std::expected<uint64_t, std::string> recheck_files(const Manifest& manifest, FreshDigests fresh) {
    auto needed = scan_files(manifest.files, false, std::move(fresh));
    if (!needed) return std::unexpected(needed.error());
    return static_cast<uint64_t>(needed->size());
}

asio::awaitable<Result> update(std::shared_ptr<AppHandle> app, std::shared_ptr<SharedApp> state) {
    // Copies out of App under its lock.
    std::shared_ptr<const Manifest> manifest;
    std::vector<FileEntry> needed;
    {
        std::lock_guard lock(state->mutex);
        if (!state->app.manifest) co_return std::unexpected(std::string("check first"));
        manifest = std::make_shared<const Manifest>(clone_manifest(*state->app.manifest));
        needed = clone_file_list(state->app.needed);
    }
    RunningGuard guard;
    if (update_running.exchange(true))
        co_return std::unexpected(std::string("an update is already running"));
    guard.held = true;

    // One client for every job, the totals, the counters and the start instant.
    auto client = http_client();
    const uint64_t total = total_zsize(needed);
    const uint64_t files_total = needed.size();
    auto bytes = std::make_shared<std::atomic<uint64_t>>(0);
    auto files = std::make_shared<std::atomic<uint64_t>>(0);
    const auto start = Clock::now();

    // The progress ticker, a task of its own.
    auto exec = co_await asio::this_coro::executor;
    auto ticker = std::make_shared<Ticker>(exec);
    asio::co_spawn(ticker->strand,
                   progress_ticker(app, start, bytes, files, total, files_total, ticker),
                   [](std::exception_ptr) {});

    // Files in place are hashed for the re-check on threads beside the downloads: half the
    // logical processors, at most four.
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    auto fresh = std::make_shared<FreshHashes>(std::min(4u, std::max(1u, cores / 2)));
    std::unordered_map<std::string, int> listed;
    for (const FileEntry& entry : manifest->files) ++listed[destination_key(entry.path)];

    // At most four jobs at a time, started lazily in list order; results in finishing order.
    auto finished = std::make_shared<Finished>(exec, kMaxJobs);
    std::vector<Result> results;
    // On the heap: GCC 12 warns falsely of the frame's delete when it is a local of the frame.
    auto order = std::make_unique<JobOrder>(needed);
    while (!order->done()) {
        while (order->running() < kMaxJobs) {
            const std::optional<size_t> index = order->next();
            if (!index) break;
            auto hashes = listed[order->key(*index)] == 1 ? fresh : nullptr;
            spawn_file_job(exec, finished, *index,
                           file_job(app, client, manifest, needed[*index], bytes, files, hashes));
        }
        auto [ec, index, r] =
            co_await finished->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
        order->finished(index);
        results.push_back(ec ? Result(std::unexpected(ec.message())) : std::move(r));
    }

    // No progress tick after this.
    auto stop = stop_ticker(ticker);
    co_await std::move(stop);

    // Failures in the order they happened.
    std::vector<std::string> failures;
    for (auto& r : results)
        if (!r) failures.push_back(std::move(r.error()));

    // Every listed file is checked again, with the digests taken of the files just placed.
    // The files placed last are hashed on every core (up to eight threads), as a scan would.
    const unsigned take_threads = std::min(8u, cores);
    auto recheck_job = run_blocking([m = clone_manifest(*manifest), fresh, take_threads] {
        return recheck_files(m, fresh->take(take_threads));
    });
    auto recheck = co_await std::move(recheck_job);

    if (!recheck) co_return std::unexpected(recheck.error());
    if (!*recheck) co_return std::unexpected(recheck->error());
    if (!failures.empty())
        co_return std::unexpected(std::to_string(failures.size()) +
                                  " file(s) failed. First: " + failures.front());
    if (**recheck > 0)
        co_return std::unexpected(std::to_string(**recheck) +
                                  " file(s) still differ after the update: press Repair");
    LocalState local = load_state();
    local.version = manifest->version;
    if (auto saved = save_state(local); !saved) co_return std::unexpected(saved.error());

    // The final progress event.
    (void)emit_progress(app, Progress{total, total, files_total, files_total, 0, ""});
    co_return Result{};
}

void spawn_update_command(Call call, std::shared_ptr<SharedApp> state) {
    spawn_task([call = std::move(call), state = std::move(state)]() -> asio::awaitable<void> {
        auto run = update(call.app, state);
        auto result = co_await std::move(run);
        if (result) {
            call.respond(Answer::success("null"));
        } else {
            call.respond(Answer::failure(std::move(result.error())));
        }
    });
}

}  // namespace velkor
