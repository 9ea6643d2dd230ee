#include "support/scratch_folder.h"

#include <gtest/gtest.h>

#include <random>

#include "platform/host.h"
#include "platform/winpath.h"
#ifndef _WIN32
#include "support/temp_prefix.h"
#endif

namespace velkor::test {

#ifdef _WIN32
// Defined so that the unique_ptr member can be destroyed; never made on Windows.
class TempPrefix {};
#endif

ScratchFolder::ScratchFolder() {
#ifdef _WIN32
    std::random_device random;
    const std::string base = host().known_folder(KnownFolder::temp).value_or("C:\\");
    path_ =
        winpath::join(base, "velkor-test-" + std::to_string(random()) + std::to_string(random()));
#else
    prefix_ = std::make_unique<TempPrefix>();
    path_ = "C:\\scratch";
#endif
    if (auto made = host().create_dir_all(path_); !made)
        ADD_FAILURE() << "cannot make " << path_ << ": " << made.error().text();
}

ScratchFolder::~ScratchFolder() {
    (void)host().remove_dir_all(path_);
}

std::string ScratchFolder::operator/(std::string_view relative) const {
    return winpath::join(path_, relative);
}

std::string ScratchFolder::host_path(std::string_view windows_path) const {
#ifdef _WIN32
    return std::string(windows_path);
#else
    return prefix_->host_path(windows_path);
#endif
}

}  // namespace velkor::test
