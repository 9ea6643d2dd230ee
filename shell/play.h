#pragma once
#include <expected>
#include <string>

#include "platform/webview/bridge.h"

namespace velkor {

// Starts the game at launch (relative to the game folder) and ends the launcher.
std::expected<void, std::string> play(const std::string& launch, AppHandle& app);

}  // namespace velkor
