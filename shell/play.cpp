#include "shell/play.h"
namespace velkor {
std::expected<void, std::string> play(SharedApp&, AppHandle&) {
    return std::unexpected("play: not built yet");
}
}  // namespace velkor
