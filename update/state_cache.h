#pragma once
// The state cache "state.json" under the game folder's "launcher" folder: per game file the size,
// last-write time and SHA-256 of its last hashing, and the installed client version.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace velkor {

struct Cached {
    uint64_t size = 0;
    uint64_t mtime = 0;  // whole seconds since 1970 of the last write; 0 when unknown or earlier
    std::string sha256;
    bool operator==(const Cached&) const = default;
};

struct LocalState {
    std::string version;                            // empty when none is recorded
    std::unordered_map<std::string, Cached> files;  // keyed by the update list's path
    bool operator==(const LocalState&) const = default;
};

// Reads "state.json"; a missing, unreadable or invalid file gives the empty state.
LocalState load_state();
// Replaces "state.json" whole: writes "state.tmp" beside it, then renames it over. The error is the
// system's error text.
std::expected<void, std::string> save_state(const LocalState& state);

// The document as stored, and its strict reading (none for anything that is not a valid state).
std::string write_local_state(const LocalState& state);
std::optional<LocalState> read_local_state(std::string_view json);

// Whole seconds since 1970 from a Windows FILETIME; 0 before 1970.
uint64_t mtime_from_filetime(int64_t filetime);
// The mtime of a file by the rule above; 0 when its metadata cannot be read.
uint64_t file_mtime(const std::string& path);

}  // namespace velkor
