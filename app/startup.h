#pragma once
// The program's start: leftover removal, the web-view runtime check and bootstrap, the window.
#include <asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "platform/host.h"
#include "platform/webview/bridge.h"
#include "update/app.h"

namespace velkor {

inline constexpr const char* kRuntimeClientKey =
    "Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
inline constexpr const char* kSetupFileName = "MicrosoftEdgeWebview2Setup.exe";

// Runs the launcher: returns when start-up ends without a window (exit code 0); once the window
// exists the process ends from within its event loop.
void run();

// True when one of the three registry locations records an installed runtime.
bool webview_installed();
// The version text a "pv" value records, or none when it counts as no runtime.
std::optional<std::string> runtime_version(const RegValue& value);

// A modal box captioned "Velkor" with the information icon; Yes/No or OK. True only for Yes.
bool message_box(const std::string& text, bool yes_no);

// The bootstrapper's bytes from the link host (any status), or none on any failure.
asio::awaitable<std::optional<std::string>> download_webview_setup();

// Asks, downloads, installs and checks again; true when the runtime is there afterwards.
bool bootstrap_webview();

// The window's command handler over this state: the dispatcher, and command_not_found for an
// unknown name.
CommandHandler page_handler(std::shared_ptr<SharedApp> state);

// True when the text is standard Base64 of exactly 32 bytes.
bool public_key_usable(const std::string& base64);

}  // namespace velkor
