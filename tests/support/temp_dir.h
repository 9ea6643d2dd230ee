#pragma once
// A host folder under the system's temporary folder, removed with everything in it at the end,
// and plain whole-file reads and writes for test fixtures.
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <string_view>

namespace velkor::test {

// Removes the folder with everything in it, also what a test left without write permission.
inline void remove_tree(const std::filesystem::path& root) {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    if (!ec) return;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code ignored;
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
    }
    std::filesystem::remove_all(root, ec);
}

struct TempDir {
    std::filesystem::path path;
    explicit TempDir(std::string_view stem = "velkor-test") {
        std::random_device rd;
        path = std::filesystem::temp_directory_path() /
               (std::string(stem) + "-" + std::to_string(rd()) + std::to_string(rd()));
        std::filesystem::create_directories(path);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
};

namespace detail {
// Each host's read (temp_dir_posix.cpp, temp_dir_win32.cpp): nothing for a missing file or
// folder when absent_is_nothing, else the bytes or a throw.
std::optional<std::string> read_whole(const std::filesystem::path& p, bool absent_is_nothing);
}  // namespace detail

// The file's bytes. A file that cannot be opened or read throws std::runtime_error naming the path
// and the system's error (gtest reports it as a failure of the test): it never reads as empty.
// On Windows it is opened as std::ifstream opens it, shared for reading and writing.
inline std::string read_file(const std::filesystem::path& p) {
    return *detail::read_whole(p, false);
}
// The same, but nothing when the file (or its folder) does not exist, such as a captured stream
// of a program that never started.
inline std::optional<std::string> read_file_if_exists(const std::filesystem::path& p) {
    return detail::read_whole(p, true);
}

// Creates the parent folders, then writes the bytes as the whole file.
inline void write_file(const std::filesystem::path& p, std::string_view bytes) {
    if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out.write(bytes.data(), std::streamsize(bytes.size()));
}

}  // namespace velkor::test
