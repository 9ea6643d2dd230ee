#pragma once
// The local file check: which files of the update list are missing or differ on disk.
#include <asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "update/records.h"
#include "update/state_cache.h"

namespace velkor {

// Blocking. Compares every entry with the disk (size first, then SHA-256, taken from the state
// cache while size and last-write time are unchanged) and returns copies of the entries that are
// missing or different, in list order. full: the cache's entries are discarded first. Saves the
// state cache at the end; an error leaves it unwritten.
std::expected<std::vector<FileEntry>, std::string> scan_files(const std::vector<FileEntry>& files,
                                                              bool full);

// Digests taken of files once they were written, by listed path, in the state cache's form.
using FreshDigests = std::unordered_map<std::string, Cached>;

// scan_files that takes a fresh digest, as it takes a cache entry, while the file's size and
// last-write time are those it was hashed with (full false only). The cache saved at the end holds
// the fresh digests it took.
std::expected<std::vector<FileEntry>, std::string> scan_files(const std::vector<FileEntry>& files,
                                                              bool full, FreshDigests fresh);

// Hashes listed files on threads of its own while other work goes on, so that a later scan need
// not read them again. A file that cannot be read, or changes while it is hashed, gets no digest.
class FreshHashes {
  public:
    explicit FreshHashes(unsigned threads);
    ~FreshHashes();  // waits for the files in progress
    FreshHashes(const FreshHashes&) = delete;
    FreshHashes& operator=(const FreshHashes&) = delete;

    // The file at the listed path is hashed after the ones added before it.
    void add(std::string path);
    // Blocking: waits until every file added is hashed, then hands over their digests. The files
    // still waiting are shared out over up to `threads` threads (at least as many as before).
    FreshDigests take(unsigned threads = 0);

    struct State;

  private:
    std::shared_ptr<State> state_;
};

// Blocking. Deletes the files that the state cache knows and the list no longer names, then
// scan_files over the list.
std::expected<std::vector<FileEntry>, std::string> check_local_files(Manifest manifest, bool full);

// check_local_files as a job on the blocking pool. The error is the job's text, or the run time's
// text when the job ended abnormally.
asio::awaitable<std::expected<std::vector<FileEntry>, std::string>> spawn_local_check(
    Manifest manifest, bool full);

// safe_join's rules onto a game folder that the caller looked up once (a scan does so for all its
// entries): the joined path, or "unsafe path in manifest: " + rel.
std::expected<std::string, std::string> join_listed_path(const std::string& folder,
                                                         const std::string& rel);

// Threads that probe and hash files inside one scan; 0 (the default): one per logical processor, at
// most 8.
void set_hash_threads(unsigned count);

}  // namespace velkor
