#pragma once
// A folder for one test on the host's own disk, as a Windows path text: on Linux inside a fresh
// temporary prefix (on drive C:), on Windows below the system's temporary folder. Removed with
// everything in it at the end. The tests that use it run against either host unchanged.
#include <memory>
#include <string>
#include <string_view>

namespace velkor::test {

class TempPrefix;

class ScratchFolder {
  public:
    ScratchFolder();
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::string& path() const { return path_; }
    // The folder joined with a relative path.
    std::string operator/(std::string_view relative) const;
    // The path the system's own calls take for a Windows path: on Linux the prefix's host path.
    std::string host_path(std::string_view windows_path) const;

  private:
    std::unique_ptr<TempPrefix> prefix_;  // Linux only
    std::string path_;
};

}  // namespace velkor::test
