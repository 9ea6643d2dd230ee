#pragma once
// The built-in configuration record of the application and its one window.
#include <string>
#include <vector>

#include "platform/webview/app_config.h"
#include "shell/settings.h"

namespace velkor {

inline constexpr const char* kIdentifier = "com.velkor.launcher";
inline constexpr const char* kPackageName = "velkor-launcher";
inline constexpr const char* kPackageDescription =
    "Velkor launcher: installs, updates and starts the game";

// "default-src 'self'; img-src ...; connect-src ...; style-src 'self' 'unsafe-inline'".
std::string content_security_policy(const Settings& s);
// The URL opener's three patterns: the site, the chat invite host and the chat main host.
std::vector<std::string> opener_scope(const Settings& s);
// The whole record, with the given asset and icon tables.
webview::AppConfig app_config(const Settings& s, std::span<const webview::EmbeddedAsset> assets,
                              std::span<const webview::EmbeddedAsset> icons);

}  // namespace velkor
