#pragma once
// A fresh emulated machine for one test: a prefix folder under /tmp, made the host's prefix for
// this process and its children (VELKOR_PREFIX), removed again at the end.
//
//   velkor::test::TempPrefix prefix;
//   velkor::host().write_file("C:\\Games\\x.txt", "hi");
//   std::string on_disk = prefix.host_path("C:\\Games\\x.txt");  // <root>/drive_c/Games/x.txt
//
// On Windows (temp_prefix_win32.cpp) there is nothing to emulate: the prefix is a fresh folder
// under the temporary folder, host paths are the Windows paths themselves, and what the test adds
// to C:\, the users' folders (the user's own, Downloads, the desktop), the start menu's programs
// and the uninstall entries is removed at the end.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::test {

class TempPrefix {
  public:
    TempPrefix();
    ~TempPrefix();
    TempPrefix(const TempPrefix&) = delete;
    TempPrefix& operator=(const TempPrefix&) = delete;

    const std::string& root() const { return root_; }  // host path of the prefix
    // Host path of a Windows path in this prefix ("" when it maps to nothing, e.g. a missing
    // drive).
    std::string host_path(std::string_view windows_path) const;
    // Windows path of a host path.
    std::string windows_path(std::string_view host_path) const;
    // Makes drive X: exist (<root>/drive_x) and returns its host folder.
    std::string add_drive(char letter) const;

  private:
    std::string root_;
    std::optional<std::string> saved_prefix_;
    // Windows: what the machine's shared folders and uninstall entries held before.
    std::vector<std::string> existing_;
    std::vector<std::wstring> existing_uninstall_;
};

}  // namespace velkor::test
