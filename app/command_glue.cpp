/*
 * Gives the shell's commands the launch path, read under the shared state's lock with the built-in
 * fallback, and the keys of the cached files.
 */
#include "app/command_glue.h"

#include <mutex>

#include "shell/settings.h"
#include "update/state_cache.h"

namespace velkor {

std::string launch_path(SharedApp& state) {
    // The lock covers the copy only.
    std::lock_guard lock(state.mutex);
    return state.app.manifest ? state.app.manifest->launch : std::string(kFallbackLaunch);
}

std::vector<std::string> cached_file_keys() {
    std::vector<std::string> keys;
    for (const auto& [key, cached] : load_state().files) keys.push_back(key);
    return keys;
}

}  // namespace velkor
