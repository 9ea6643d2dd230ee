/*
 * Gives each test its own emulated prefix: a randomly named folder under /tmp that VELKOR_PREFIX
 * names for this process and its children. The constructor saves any earlier VELKOR_PREFIX,
 * creates the folder, points the variable at it, calls reset_host and creates the prefix layout.
 * The destructor restores the variable and calls reset_host before deleting the folder. Path
 * mapping goes through a posix::Prefix built on the root at each call.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "platform/host.h"
#include "platform/posix/prefix.h"
#include "support/temp_dir.h"
#include "support/temp_prefix.h"

namespace velkor::test {
namespace fs = std::filesystem;

TempPrefix::TempPrefix() {
    if (const char* old = std::getenv("VELKOR_PREFIX")) saved_prefix_ = old;
    std::random_device random;
    std::error_code ec;
    // create_directory fails when the name already exists, so a name clash just draws another
    // name, up to 100 times; ec keeps a failure from throwing.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string candidate =
            "/tmp/velkor-prefix-" + std::to_string(random()) + std::to_string(random());
        if (fs::create_directory(candidate, ec)) {
            root_ = candidate;
            break;
        }
    }
    // The failure does not stop the test, so the steps below still run, with an empty root.
    if (root_.empty()) ADD_FAILURE() << "cannot make a temporary prefix";
    ::setenv("VELKOR_PREFIX", root_.c_str(), 1);
    // Comes after setenv, so the host is rebuilt while VELKOR_PREFIX already names the new folder.
    reset_host();
    if (auto made = posix::Prefix(root_).ensure_created(); !made)
        ADD_FAILURE() << "cannot create the prefix: " << made.error().text();
    // A child still running after the test must not make the removed prefix again.
    ::setenv("VELKOR_PREFIX_MUST_EXIST", "1", 1);
}

TempPrefix::~TempPrefix() {
    ::unsetenv("VELKOR_PREFIX_MUST_EXIST");
    if (saved_prefix_) {
        ::setenv("VELKOR_PREFIX", saved_prefix_->c_str(), 1);
    } else {
        ::unsetenv("VELKOR_PREFIX");
    }
    // The variable is put back first, so the rebuilt host no longer points at the folder that is
    // deleted next.
    reset_host();
    remove_tree(root_);
}

std::string TempPrefix::host_path(std::string_view windows_path) const {
    auto mapped = posix::Prefix(root_).to_host(windows_path);
    return mapped ? *mapped : std::string();
}

std::string TempPrefix::windows_path(std::string_view host_path) const {
    return posix::Prefix(root_).to_windows(host_path);
}

std::string TempPrefix::add_drive(char letter) const {
    std::string dir = root_ + "/drive_" + std::string(1, static_cast<char>(std::tolower(letter)));
    std::error_code ec;
    fs::create_directories(dir, ec);
    return dir;
}

}  // namespace velkor::test
