#pragma once
#include <expected>
#include <optional>
#include <string>

#include "shell/folders.h"

namespace velkor {

struct SetupInfo {
    std::optional<std::string> game_dir;
    std::string default_dir;
    uint64_t need_bytes = 0;
    bool uninstall = false;
    std::string version;
};

SetupInfo setup_info();
std::string to_json(const SetupInfo& info);
std::string to_json(const DiskSpace& space);
std::expected<DiskSpace, std::string> free_space(const std::string& path);

}  // namespace velkor
