#pragma once
// The local file check: which files of the update list are missing or differ on disk.
#include <asio/awaitable.hpp>
#include <expected>
#include <string>
#include <vector>

#include "update/records.h"

namespace velkor {

// Blocking. Compares every entry with the disk (size first, then SHA-256, taken from the state
// cache while size and last-write time are unchanged) and returns copies of the entries that are
// missing or different, in list order. full: the cache's entries are discarded first. Saves the
// state cache at the end; an error leaves it unwritten.
std::expected<std::vector<FileEntry>, std::string> scan_files(const std::vector<FileEntry>& files,
                                                              bool full);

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
