#include "update/local_check.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "platform/host.h"
#include "platform/winpath.h"
#include "shell/folders.h"
#include "shell/runtime.h"
#include "update/sha256.h"
#include "update/state_cache.h"

namespace velkor {

namespace {

constexpr size_t kHashBuffer = 1048576;
constexpr unsigned kMaxHashThreads = 8;

std::atomic<unsigned> hash_threads{0};

using Digest = std::expected<std::string, std::string>;

Digest hash_file(const std::string& path, std::vector<unsigned char>& buffer) {
    auto file = host().open_file(path, OpenMode{.read = true});
    if (!file) return std::unexpected(file.error().text());
    Sha256 hasher;
    for (;;) {
        auto got = (*file)->read(buffer.data(), buffer.size());
        if (!got) return std::unexpected(got.error().text());
        if (*got == 0) break;
        hasher.update(buffer.data(), *got);
    }
    (void)(*file)->close();
    return hasher.finish_hex();
}

unsigned thread_count(size_t items) {
    const unsigned wanted = hash_threads.load();
    const unsigned automatic =
        std::min(std::max(1u, std::thread::hardware_concurrency()), kMaxHashThreads);
    return static_cast<unsigned>(std::min<size_t>(wanted != 0 ? wanted : automatic, items));
}

// Runs work(i, scratch) for every i below count on up to `threads` threads, lower indexes first;
// scratch is one buffer per thread, empty until work sizes it. A fault on any thread stops the
// others and is rethrown here, as the job's own fault.
template <class Work>
void parallel_for(size_t count, unsigned threads, Work work) {
    std::atomic<size_t> next{0};
    std::atomic<bool> faulted{false};
    std::exception_ptr fault;
    auto run = [&] {
        try {
            std::vector<unsigned char> scratch;
            for (size_t i = next++; i < count && !faulted; i = next++) work(i, scratch);
        } catch (...) {
            if (!faulted.exchange(true)) fault = std::current_exception();
        }
    };
    if (threads <= 1) {
        run();
    } else {
        std::vector<std::jthread> pool;
        pool.reserve(threads - 1);
        for (unsigned t = 1; t < threads; ++t) pool.emplace_back(run);
        run();
    }
    if (fault) std::rethrow_exception(fault);
}

// Below this many entries the probes run on the calling thread alone.
constexpr size_t kParallelProbes = 256;

// What the file system says about one entry, gathered before the entries are decided in order.
struct Probe {
    std::expected<std::string, std::string> joined = std::unexpected(std::string());
    bool exists = false;
    uint64_t length = 0;
    uint64_t mtime = 0;  // taken only when the length matches
};

struct HashJob {
    size_t entry;  // index into the list
    Digest digest = std::unexpected(std::string());
};

}  // namespace

std::expected<std::string, std::string> join_listed_path(const std::string& folder,
                                                         const std::string& rel) {
    // The rules of safe_join, onto a game folder looked up once for a whole scan.
    const auto parts = winpath::components(rel);
    for (size_t i = 0; i < parts.size(); ++i) {
        const auto kind = parts[i].kind;
        if (kind == winpath::ComponentKind::normal ||
            (kind == winpath::ComponentKind::cur_dir && i != 0))
            continue;
        return std::unexpected("unsafe path in manifest: " + rel);
    }
    return winpath::join(folder, rel);
}

namespace {

// scan_files on a state cache the caller has just loaded (or saved) itself.
std::expected<std::vector<FileEntry>, std::string> scan_with(LocalState cache,
                                                             const std::vector<FileEntry>& files,
                                                             bool full, FreshDigests fresh = {}) {
    if (full) cache.files.clear();
    if (!full) {
        for (auto& [path, cached] : fresh) cache.files.insert_or_assign(path, std::move(cached));
    }
    const std::string folder = game_folder();

    // The metadata of every entry, on several threads for long lists. Only reads happen here.
    std::vector<Probe> probes(files.size());
    parallel_for(files.size(), files.size() < kParallelProbes ? 1 : thread_count(files.size()),
                 [&](size_t i, std::vector<unsigned char>&) {
                     const FileEntry& entry = files[i];
                     Probe& probe = probes[i];
                     probe.joined = join_listed_path(folder, entry.path);
                     if (!probe.joined) return;
                     auto meta = host().metadata(*probe.joined);
                     probe.exists = meta.has_value();
                     probe.length = meta ? meta->size : 0;
                     // The time comes from the same query: a second one would only race with
                     // a writer the same way.
                     if (probe.exists && !entry.keep_local && probe.length == entry.size)
                         probe.mtime = mtime_from_filetime(meta->last_write);
                 });

    // The entries in list order: fine, needed, hashed by a job, or decided by the job of an
    // earlier entry with the same path (whose digest the cache would hold by then).
    enum class Outcome { fine, needed, hashed, same_as_job };
    struct Step {
        Outcome outcome;
        size_t job = 0;
    };
    std::vector<Step> steps;
    steps.reserve(files.size());
    std::vector<HashJob> jobs;
    std::unordered_map<std::string_view, size_t> pending;  // path -> its latest job
    std::optional<std::string> unsafe;

    for (size_t i = 0; i < files.size(); ++i) {
        const FileEntry& entry = files[i];
        const Probe& probe = probes[i];
        if (!probe.joined) {
            unsafe = probe.joined.error();
            break;
        }
        if (entry.keep_local) {
            steps.push_back({probe.exists ? Outcome::fine : Outcome::needed});
            continue;
        }
        if (!probe.exists || probe.length != entry.size) {
            steps.push_back({Outcome::needed});
            continue;
        }
        if (auto earlier = pending.find(entry.path); earlier != pending.end()) {
            const size_t first = jobs[earlier->second].entry;
            if (files[first].size == entry.size && probes[first].mtime == probe.mtime) {
                steps.push_back({Outcome::same_as_job, earlier->second});
                continue;
            }
        } else if (!cache.files.empty()) {
            auto cached = cache.files.find(entry.path);
            if (cached != cache.files.end() && cached->second.size == entry.size &&
                cached->second.mtime == probe.mtime) {
                steps.push_back(
                    {cached->second.sha256 == entry.sha256 ? Outcome::fine : Outcome::needed});
                continue;
            }
        }
        pending.insert_or_assign(std::string_view(entry.path), jobs.size());
        steps.push_back({Outcome::hashed, jobs.size()});
        jobs.push_back({i});
    }

    // Hashing, on several threads, the biggest files first so that no big file is left to one
    // thread at the end; each thread reuses one buffer for the files it reads.
    std::vector<size_t> order(jobs.size());
    for (size_t j = 0; j < order.size(); ++j) order[j] = j;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return files[jobs[a].entry].size > files[jobs[b].entry].size;
    });
    parallel_for(order.size(), thread_count(order.size()),
                 [&](size_t k, std::vector<unsigned char>& buffer) {
                     HashJob& job = jobs[order[k]];
                     if (buffer.size() != kHashBuffer) buffer.assign(kHashBuffer, 0);
                     job.digest = hash_file(*probes[job.entry].joined, buffer);
                 });

    // Results in list order: the first failing entry decides the error.
    for (const HashJob& job : jobs) {
        if (!job.digest) return std::unexpected(job.digest.error());
    }
    if (unsafe) return std::unexpected(*unsafe);

    std::vector<FileEntry> needed;
    for (size_t i = 0; i < steps.size(); ++i) {
        const FileEntry& entry = files[i];
        switch (steps[i].outcome) {
            case Outcome::fine:
                break;
            case Outcome::needed:
                needed.push_back(entry);
                break;
            case Outcome::hashed:
            case Outcome::same_as_job: {
                const HashJob& job = jobs[steps[i].job];
                if (steps[i].outcome == Outcome::hashed)
                    cache.files.insert_or_assign(entry.path,
                                                 Cached{entry.size, probes[i].mtime, *job.digest});
                if (*job.digest != entry.sha256) needed.push_back(entry);
                break;
            }
        }
    }

    if (auto saved = save_state(cache); !saved) return std::unexpected(saved.error());
    return needed;
}

}  // namespace

std::expected<std::vector<FileEntry>, std::string> scan_files(const std::vector<FileEntry>& files,
                                                              bool full) {
    return scan_with(load_state(), files, full);
}

std::expected<std::vector<FileEntry>, std::string> scan_files(const std::vector<FileEntry>& files,
                                                              bool full, FreshDigests fresh) {
    return scan_with(load_state(), files, full, std::move(fresh));
}

struct FreshHashes::State {
    explicit State(unsigned count) : max_threads(count) {}

    // On a thread of its own: hashes queued files until take() closes the queue.
    void run() {
        std::vector<unsigned char> buffer(kHashBuffer, 0);
        std::unique_lock lock(m);
        for (;;) {
            wakeup.wait(lock, [&] { return closing || !queue.empty(); });
            if (queue.empty()) return;
            std::string path = std::move(queue.front());
            queue.pop_front();
            lock.unlock();
            std::optional<Cached> cached;
            try {
                cached = hash_now(path, buffer);
            } catch (...) {
                // No digest: the scan hashes the file itself.
            }
            lock.lock();
            if (cached) digests.insert_or_assign(std::move(path), std::move(*cached));
        }
    }

    static std::optional<Cached> hash_now(const std::string& path,
                                          std::vector<unsigned char>& buffer) {
        auto joined = safe_join(path);
        if (!joined) return std::nullopt;
        auto before = host().metadata(*joined);
        if (!before) return std::nullopt;
        const uint64_t mtime = file_mtime(*joined);
        auto digest = hash_file(*joined, buffer);
        auto after = host().metadata(*joined);
        if (!digest || !after || after->size != before->size || file_mtime(*joined) != mtime)
            return std::nullopt;
        return Cached{before->size, mtime, std::move(*digest)};
    }

    const unsigned max_threads;
    std::mutex m;
    std::condition_variable wakeup;
    std::deque<std::string> queue;
    bool closing = false;
    std::vector<std::thread> threads;
    FreshDigests digests;
};

FreshHashes::FreshHashes(unsigned threads)
    : state_(std::make_shared<State>(std::max(1u, threads))) {}

FreshHashes::~FreshHashes() {
    (void)take();
}

void FreshHashes::add(std::string path) {
    std::lock_guard lock(state_->m);
    if (state_->closing) return;
    state_->queue.push_back(std::move(path));
    state_->wakeup.notify_one();
    if (state_->threads.size() < state_->max_threads)
        state_->threads.emplace_back([state = state_] { state->run(); });
}

FreshDigests FreshHashes::take(unsigned more) {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(state_->m);
        state_->closing = true;
        // Every thread leaves once the queue is empty.
        const size_t waiting = state_->queue.size();
        for (size_t added = 0; added < waiting && state_->threads.size() < more; ++added)
            state_->threads.emplace_back([state = state_] { state->run(); });
        state_->wakeup.notify_all();
        threads = std::move(state_->threads);
        state_->threads.clear();
    }
    for (auto& t : threads) t.join();
    std::lock_guard lock(state_->m);
    return std::move(state_->digests);
}

std::expected<std::vector<FileEntry>, std::string> check_local_files(Manifest manifest, bool full) {
    LocalState cache = load_state();
    std::unordered_set<std::string_view> known;
    known.reserve(manifest.files.size());
    for (const FileEntry& entry : manifest.files) known.insert(entry.path);
    std::vector<std::string> stale;
    for (const auto& [path, cached] : cache.files) {
        if (!known.contains(path)) stale.push_back(path);
    }
    if (stale.empty()) return scan_with(std::move(cache), manifest.files, full);

    for (const std::string& key : stale) {
        auto joined = safe_join(key);
        if (!joined) continue;
        if (host().remove_file(*joined) || !host().metadata(*joined)) cache.files.erase(key);
    }
    // The scan goes on from the state just written; after a failed save it reads the file again.
    if (save_state(cache)) return scan_with(std::move(cache), manifest.files, full);
    return scan_files(manifest.files, full);
}

asio::awaitable<std::expected<std::vector<FileEntry>, std::string>> spawn_local_check(
    Manifest manifest, bool full) {
    // A named job: GCC 12 destroys the captures of a lambda made inside a co_await twice.
    auto job = [manifest = std::move(manifest), full]() mutable {
        return check_local_files(std::move(manifest), full);
    };
    auto outcome = co_await run_blocking(std::move(job));
    if (!outcome) co_return std::unexpected(outcome.error());
    co_return std::move(*outcome);
}

void set_hash_threads(unsigned count) {
    hash_threads = count;
}

}  // namespace velkor
