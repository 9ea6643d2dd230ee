#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/webview/bridge.h"

namespace velkor {

struct UninstallInfo {
    std::string dir;
    uint64_t bytes = 0;
};

// The file keys the launcher recorded for the installed files (paths as the update list gives
// them), read when a command needs them.
using CachedFileKeys = std::function<std::vector<std::string>()>;

UninstallInfo uninstall_info(const CachedFileKeys& cached_files);
std::string to_json(const UninstallInfo& info);
std::expected<void, std::string> uninstall(const CachedFileKeys& cached_files, AppHandle& app);

// The path without its last component, or none.
std::optional<std::string> parent_folder(const std::string& path);
// Most path components first; stable.
void sort_deepest_first(std::vector<std::string>& folders);
// The command text cmd runs after "/c" to remove the executable and the game folder.
std::string self_removal_command(const std::string& exe, const std::string& game_dir);

}  // namespace velkor
