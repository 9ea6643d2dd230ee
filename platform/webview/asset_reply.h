#pragma once
// The answer to the web view's request for an asset of the application's origin, as both
// backends serve it: the decoded bytes with their content type, or 404.
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/webview/app_config.h"
#include "platform/webview/assets.h"

namespace velkor::webview {

struct AssetReply {
    int status = 200;
    std::string reason;  // "OK", "Not Found", ...
    std::string content_type;
    std::string body;
};

// `path` is the request's path, unescaped, without query or fragment; "" and "/" are the start
// page ("/index.html").
AssetReply reply_for_asset(std::span<const EmbeddedAsset> assets, std::string path,
                           const std::string& start_page);
using HeaderList = std::vector<std::pair<std::string, std::string>>;
// The reply's headers, as both backends send them: the policy (unless empty), the content type,
// and no sniffing of another type.
HeaderList reply_headers(const std::string& content_type, const std::string& policy);

// The window's page must be among the assets.
std::expected<void, std::string> check_start_page(const AppConfig& config);
// The answer to a request outside the application's origin or its table.
AssetReply asset_not_found();

}  // namespace velkor::webview
