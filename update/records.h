#pragma once
// The signed update list's records and their strict readers.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkor {

struct Signed {
    std::string sig;
    std::string body;
};

struct FileEntry {
    std::string path;
    uint64_t size = 0;
    std::string sha256;
    uint64_t zsize = 0;
    bool keep_local = false;
    bool operator==(const FileEntry&) const = default;
};

struct LauncherRelease {
    std::string version;
    std::string object;
    std::string sha256;
    uint64_t size = 0;
    bool operator==(const LauncherRelease&) const = default;
};

struct Manifest {
    std::string version;
    std::string objects;
    std::string launch;
    std::vector<FileEntry> files;
    std::optional<LauncherRelease> launcher;
    bool operator==(const Manifest&) const = default;
};

// Errors carry the reader's text; read_manifest's text ends in " at line L column C" where the
// fault has a position.
std::expected<Signed, std::string> read_signed(std::string_view json);
std::expected<Manifest, std::string> read_manifest(std::string_view json);

Manifest clone_manifest(const Manifest& manifest);
std::vector<FileEntry> clone_file_list(const std::vector<FileEntry>& files);
// The sum of the entries' zsize, saturating at the largest 64-bit value instead of wrapping.
uint64_t total_zsize(const std::vector<FileEntry>& files);

}  // namespace velkor
