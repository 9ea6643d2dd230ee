#include "shell/setup_info.h"

#include <nlohmann/json.hpp>

#include "platform/host.h"
#include "platform/json_writer.h"
#include "shell/settings.h"

namespace velkor {

SetupInfo setup_info() {
    SetupInfo info;
    info.game_dir = load_config();
    info.default_dir = kDefaultDir;
    info.need_bytes = kNeedBytes;
    // Read anew on every call; the program path counts as one of the arguments.
    for (const auto& arg : host().command_line_args()) {
        if (arg == "--uninstall") {
            info.uninstall = true;
            break;
        }
    }
    info.version = kLauncherVersion;
    return info;
}

std::string to_json(const SetupInfo& info) {
    nlohmann::ordered_json j;
    j["game_dir"] = info.game_dir ? nlohmann::ordered_json(*info.game_dir) : nullptr;
    j["default_dir"] = info.default_dir;
    j["need_bytes"] = info.need_bytes;
    j["uninstall"] = info.uninstall;
    j["version"] = info.version;
    // Texts that are not valid UTF-8 go out with U+FFFD in place of the broken parts.
    return json::compact(j);
}

std::string to_json(const DiskSpace& space) {
    nlohmann::ordered_json j;
    j["free"] = space.free;
    j["total"] = space.total;
    j["drive"] = space.drive;
    return json::compact(j);
}

std::expected<DiskSpace, std::string> free_space(const std::string& path) {
    return disk_space(path);
}

}  // namespace velkor
