#include "platform/webview/host_path.h"

#include "platform/posix/prefix.h"

namespace velkor::webview {

std::string windows_path_from_host(const std::string& host_path) {
    return posix::Prefix(posix::prefix_from_environment()).to_windows(host_path);
}

}  // namespace velkor::webview
