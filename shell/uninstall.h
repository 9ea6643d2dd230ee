#pragma once
#include <cstdint>
#include <expected>
#include <string>

#include "shell/command.h"

namespace velkor {

struct UninstallInfo {
    std::string dir;
    uint64_t bytes = 0;
};

UninstallInfo uninstall_info();
std::string to_json(const UninstallInfo& info);
std::expected<void, std::string> uninstall(AppHandle& app);

}  // namespace velkor
