#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "platform/webview/bridge.h"

namespace velkor {

// Installs into path; asks app to exit when it started the installed copy.
std::expected<void, std::string> install(const std::string& path, bool desktop, AppHandle& app);

// The folder rules of install for an already trimmed folder text (absolute path, no Program Files
// or Windows folder): the refusal text, or none when the folder passes.
std::optional<std::string> install_folder_refusal(const std::string& folder);

// "Not enough space: X.X GB free, 8.6 GB needed." for free bytes below the need, else none.
std::optional<std::string> space_refusal(uint64_t free);

}  // namespace velkor
