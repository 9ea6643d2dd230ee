#pragma once
// The URL opener: hands a URL inside the configured scope to the desktop's default browser.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/webview/shell.h"

namespace velkor::webview {

// The URL in its parser's canonical form when it lies inside one of the patterns.
std::optional<std::string> scoped_url(const std::string& url,
                                      const std::vector<std::string>& patterns);

// `args` is the call's {"url": ...}.
Answer open_url(const nlohmann::json& args, const std::vector<std::string>& scope);

// The backend's hand-over of a URL to the default browser: none, or the error's text.
std::optional<std::string> launch_default_browser(const std::string& url);

}  // namespace velkor::webview
