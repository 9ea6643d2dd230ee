#pragma once
// Maps a path of this machine back to the Windows path text the layer above uses.
#include <string>

namespace velkor::webview {

// The longest matching drive root of the prefix (C: is <prefix>/drive_c, X: is <prefix>/drive_x
// when that folder exists), else Z: (the host root).
std::string windows_path_from_host(const std::string& host_path);

}  // namespace velkor::webview
