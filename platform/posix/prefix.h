#pragma once
// The emulated machine's folder ("prefix") and the mapping between Windows paths and host paths.
// C: is <prefix>/drive_c, another letter X: is <prefix>/drive_x when that folder exists, Z: is the
// host root; \\server\share is <prefix>/unc/server/share when that folder exists.
#include <string>
#include <string_view>

#include "platform/host.h"

namespace velkor::posix {

// $VELKOR_PREFIX, else $XDG_DATA_HOME/velkor, else ~/.local/share/velkor; made absolute.
// With VELKOR_PREFIX_MUST_EXIST set, a missing prefix is not made again and C: exists only while
// <prefix>/drive_c does (a test's children outliving its removed prefix).
std::string prefix_from_environment();

// The Windows user name of the known folders: $USER, else "player".
std::string user_name();

class Prefix {
  public:
    explicit Prefix(std::string root);

    const std::string& root() const { return root_; }
    std::string registry_dir() const { return root_ + "/registry"; }

    // Windows path text to host path; relative paths are taken against the current folder.
    // A missing drive gives 3, a missing share 53, a UNC path without server or share 161, a
    // name Windows refuses 123.
    OsResult<std::string> to_host(std::string_view windows_path) const;
    // Absolute host path to Windows path: the longest matching drive root, else Z:.
    std::string to_windows(std::string_view host_path) const;

    std::string known_folder(KnownFolder folder) const;  // Windows path text

    // Creates the prefix's folders, system32's cmd.exe and reg.exe and, when new, the known
    // folders and the web-view runtime record. Idempotent and safe against a concurrent creator.
    OsResult<void> ensure_created() const;

  private:
    std::string root_;
};

// Host program of our cmd.exe or reg.exe ("velkor-cmd", "velkor-reg"), or empty when not found:
// $VELKOR_TOOLS_DIR, then the running executable's folder.
std::string find_tool(std::string_view name);

// Folder of the running executable (host path).
std::string own_exe_host_path();

}  // namespace velkor::posix
