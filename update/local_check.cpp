#include "update/local_check.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "platform/host.h"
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

struct HashJob {
    size_t entry;      // index into the list
    std::string file;  // joined path
    uint64_t mtime;
    Digest digest = std::unexpected(std::string());
};

// Hashes every job, in list order as far as the threads allow. The results land in the jobs; the
// caller takes them in order, so the outcome does not depend on how the work was shared.
void hash_all(std::vector<HashJob>& jobs) {
    const unsigned wanted = hash_threads.load();
    const unsigned threads = std::min<size_t>(
        {wanted != 0 ? wanted : std::min(std::max(1u, std::thread::hardware_concurrency()), kMaxHashThreads),
         jobs.size()});
    std::atomic<size_t> next{0};
    std::exception_ptr fault;
    std::atomic<bool> faulted{false};
    auto work = [&] {
        try {
            std::vector<unsigned char> buffer(kHashBuffer);
            for (size_t i = next++; i < jobs.size() && !faulted; i = next++) jobs[i].digest = hash_file(jobs[i].file, buffer);
        } catch (...) {
            if (!faulted.exchange(true)) fault = std::current_exception();
        }
    };
    if (threads <= 1) {
        work();
    } else {
        std::vector<std::jthread> pool;
        pool.reserve(threads - 1);
        for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
        work();
    }
    if (fault) std::rethrow_exception(fault);
}

}  // namespace

std::expected<std::vector<FileEntry>, std::string> scan_files(const std::vector<FileEntry>& files, bool full) {
    LocalState cache = load_state();
    if (full) cache.files.clear();

    // First pass, in list order: everything but the hashing. An entry is fine, needed, hashed by a
    // job, or decided by the job of an earlier entry with the same path (whose digest the
    // cache would hold by then).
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

    for (const FileEntry& entry : files) {
        auto joined = safe_join(entry.path);
        if (!joined) {
            unsafe = joined.error();
            break;
        }
        auto meta = host().metadata(*joined);
        if (entry.keep_local) {
            steps.push_back({meta ? Outcome::fine : Outcome::needed});
            continue;
        }
        if (!meta || meta->size != entry.size) {
            steps.push_back({Outcome::needed});
            continue;
        }
        const uint64_t mtime = file_mtime(*joined);
        if (auto earlier = pending.find(entry.path); earlier != pending.end()) {
            const HashJob& job = jobs[earlier->second];
            if (files[job.entry].size == entry.size && job.mtime == mtime) {
                steps.push_back({Outcome::same_as_job, earlier->second});
                continue;
            }
        } else if (!cache.files.empty()) {
            auto cached = cache.files.find(entry.path);
            if (cached != cache.files.end() && cached->second.size == entry.size && cached->second.mtime == mtime) {
                steps.push_back({cached->second.sha256 == entry.sha256 ? Outcome::fine : Outcome::needed});
                continue;
            }
        }
        pending.insert_or_assign(std::string_view(entry.path), jobs.size());
        steps.push_back({Outcome::hashed, jobs.size()});
        jobs.push_back({steps.size() - 1, std::move(*joined), mtime});
    }

    hash_all(jobs);

    // Results in list order: the first failing entry decides the error.
    for (const HashJob& job : jobs) {
        if (!job.digest) return std::unexpected(job.digest.error());
    }
    if (unsafe) return std::unexpected(*unsafe);

    std::vector<FileEntry> needed;
    for (size_t i = 0; i < steps.size(); ++i) {
        const FileEntry& entry = files[i];
        switch (steps[i].outcome) {
        case Outcome::fine: break;
        case Outcome::needed: needed.push_back(entry); break;
        case Outcome::hashed:
        case Outcome::same_as_job: {
            const HashJob& job = jobs[steps[i].job];
            if (steps[i].outcome == Outcome::hashed)
                cache.files.insert_or_assign(entry.path, Cached{entry.size, job.mtime, *job.digest});
            if (*job.digest != entry.sha256) needed.push_back(entry);
            break;
        }
        }
    }

    if (auto saved = save_state(cache); !saved) return std::unexpected(saved.error());
    return needed;
}

std::expected<std::vector<FileEntry>, std::string> check_local_files(Manifest manifest, bool full) {
    {
        LocalState cache = load_state();
        std::unordered_set<std::string_view> known;
        known.reserve(manifest.files.size());
        for (const FileEntry& entry : manifest.files) known.insert(entry.path);
        std::vector<std::string> stale;
        for (const auto& [path, cached] : cache.files) {
            if (!known.contains(path)) stale.push_back(path);
        }
        if (!stale.empty()) {
            for (const std::string& key : stale) {
                auto joined = safe_join(key);
                if (!joined) continue;
                if (host().remove_file(*joined) || !host().metadata(*joined)) cache.files.erase(key);
            }
            (void)save_state(cache);
        }
    }
    return scan_files(manifest.files, full);
}

asio::awaitable<std::expected<std::vector<FileEntry>, std::string>> spawn_local_check(Manifest manifest, bool full) {
    // A named job, not a temporary inside the co_await: GCC 12 mishandles the latter.
    auto job = [manifest = std::move(manifest), full]() mutable { return check_local_files(std::move(manifest), full); };
    auto outcome = co_await run_blocking(std::move(job));
    if (!outcome) co_return std::unexpected(outcome.error());
    co_return std::move(*outcome);
}

void set_hash_threads(unsigned count) { hash_threads = count; }

}  // namespace velkor
