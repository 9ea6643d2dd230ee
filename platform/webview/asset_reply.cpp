/*
 * Serves embedded assets to the web view. check_start_page checks the configured page at setup,
 * reply_for_asset maps a request path to a decoded asset with its content type, and reply_headers
 * builds the headers sent with it. Asset names carry a leading "/", so window.url "index.html" is
 * looked up as "/index.html".
 */
#include "platform/webview/asset_reply.h"

#include <optional>

namespace velkor::webview {

std::expected<void, std::string> check_start_page(const AppConfig& config) {
    if (find_asset(config.assets, "/" + config.window.url) != nullptr) return {};
    return std::unexpected("the window's page \"" + config.window.url +
                           "\" is not among the embedded assets");
}

HeaderList reply_headers(const std::string& content_type, const std::string& policy) {
    HeaderList headers;
    if (!policy.empty()) headers.emplace_back("Content-Security-Policy", policy);
    headers.emplace_back("Content-Type", content_type);
    headers.emplace_back("X-Content-Type-Options", "nosniff");
    return headers;
}

AssetReply asset_not_found() {
    return {404, "Not Found", "text/plain", "not found"};
}

AssetReply reply_for_asset(std::span<const EmbeddedAsset> assets, std::string path,
                           const std::string& start_page) {
    if (path.empty() || path == "/") path = start_page;
    const EmbeddedAsset* asset = find_asset(assets, path);
    if (asset == nullptr) return asset_not_found();
    std::optional<std::string> content = decode_asset(*asset);
    // An asset that is present but fails to decode gives 500, unlike a missing one, which gives
    // 404.
    if (!content) return {500, "Internal Server Error", "text/plain", "broken asset"};
    return {200, "OK", std::string(content_type_for(path)), std::move(*content)};
}

}  // namespace velkor::webview
