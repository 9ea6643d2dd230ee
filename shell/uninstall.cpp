#include "shell/uninstall.h"
namespace velkor {
UninstallInfo uninstall_info() { return {}; }
std::string to_json(const UninstallInfo&) { return "null"; }
std::expected<void, std::string> uninstall(AppHandle&) {
    return std::unexpected("uninstall: not built yet");
}
}  // namespace velkor
