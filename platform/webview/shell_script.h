#pragma once
// The script injected at document start into every frame: defines window.__SHELL__.

namespace velkor::webview {

// Name of the script message channel the injected script posts {id, cmd, args} to.
inline constexpr const char* kMessageChannel = "velkor";

const char* shell_script();

}  // namespace velkor::webview
