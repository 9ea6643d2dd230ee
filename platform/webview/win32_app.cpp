// The Windows backend without a web view: no WebView2 SDK is at hand to host the page, so the
// application cannot be built, and no asset table is packed for it.
#include <cstdlib>

#include "platform/webview/shell.h"

namespace velkor::webview {

struct WebviewApp::Impl {};

std::expected<std::unique_ptr<WebviewApp>, std::string> WebviewApp::create(AppConfig,
                                                                           CommandHandler) {
    return std::unexpected(
        std::string("this Windows build has no web view (it is built without the WebView2 SDK)"));
}

WebviewApp::WebviewApp(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebviewApp::~WebviewApp() = default;

// Unreachable: create never gives an application.
void WebviewApp::run() {
    std::abort();
}

std::shared_ptr<AppHandle> WebviewApp::handle() const {
    return nullptr;
}

void set_identity(const std::string&, const std::string&) {}

std::span<const EmbeddedAsset> embedded_assets() {
    return {};
}

std::span<const EmbeddedAsset> embedded_icons() {
    return {};
}

}  // namespace velkor::webview
