#include "shell/install.h"
namespace velkor {
std::expected<void, std::string> install(const std::string&, bool, AppHandle&) {
    return std::unexpected("install: not built yet");
}
}  // namespace velkor
