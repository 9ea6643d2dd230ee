// The "launcher.json" reader on arbitrary bytes: it never crashes, and a folder it accepts is
// written back by save_config and read again unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "shell/folders.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto config = velkor::parse_config(text);
    if (!config) return 0;
    auto again = velkor::parse_config(velkor::save_config(*config));
    if (!again || again->game_dir != config->game_dir) std::abort();
    return 0;
}
