#include "platform/webview/host_path.h"

#include <cstdlib>
#include <filesystem>
#include <string_view>

namespace velkor::webview {
namespace {

namespace fs = std::filesystem;

fs::path prefix_folder() {
    if (const char* p = std::getenv("VELKOR_PREFIX"); p != nullptr && *p != '\0') return p;
    if (const char* x = std::getenv("XDG_DATA_HOME"); x != nullptr && *x != '\0') {
        return fs::path(x) / "velkor";
    }
    const char* home = std::getenv("HOME");
    return fs::path(home != nullptr ? home : "/") / ".local" / "share" / "velkor";
}

// The rest of host_path below root, or none when root is not a prefix of it by components.
bool below(std::string_view host_path, std::string_view root, std::string_view& rest) {
    while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
    if (!host_path.starts_with(root)) return false;
    rest = host_path.substr(root.size());
    return rest.empty() || rest.front() == '/';
}

std::string windows_text(char drive, std::string_view rest) {
    std::string out{drive, ':'};
    if (rest.empty()) return out + "\\";
    for (char c : rest) out += (c == '/') ? '\\' : c;
    return out;
}

}  // namespace

std::string windows_path_from_host(const std::string& host_path) {
    std::error_code ec;
    const fs::path prefix = fs::weakly_canonical(prefix_folder(), ec);
    std::string_view best_rest;
    char best_drive = 0;
    size_t best_len = 0;
    for (char letter = 'a'; letter <= 'y'; ++letter) {
        const fs::path root = prefix / (std::string("drive_") + letter);
        if (letter != 'c' && !fs::is_directory(root, ec)) continue;
        const std::string root_text = root.string();
        std::string_view rest;
        if (below(host_path, root_text, rest) && root_text.size() > best_len) {
            best_len = root_text.size();
            best_rest = rest;
            best_drive = static_cast<char>(letter - 'a' + 'A');
        }
    }
    if (best_drive != 0) return windows_text(best_drive, best_rest);
    return windows_text('Z', host_path);
}

}  // namespace velkor::webview
