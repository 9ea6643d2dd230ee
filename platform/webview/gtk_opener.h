#pragma once
// The URL opener: hands a URL inside the configured scope to the desktop's default browser.
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/webview/shell.h"

namespace velkor::webview {

// `args` is the call's {"url": ...}.
Answer open_url(const nlohmann::json& args, const std::vector<std::string>& scope);

}  // namespace velkor::webview
