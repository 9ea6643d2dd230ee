#include "shell/window_config.h"

namespace velkor {

std::string content_security_policy(const Settings& s) {
    return "default-src 'self'; img-src 'self' " + s.site_base + " https://" + s.chat_cdn_host +
           " https://" + s.chat_media_host +
           " data:; connect-src 'self' ipc: http://ipc.localhost " + s.site_base +
           "; style-src 'self' 'unsafe-inline'";
}

std::vector<std::string> opener_scope(const Settings& s) {
    return {s.site_base + "/*", "https://" + s.chat_invite_host + "/*",
            "https://" + s.chat_main_host + "/*"};
}

webview::AppConfig app_config(const Settings& s, std::span<const webview::EmbeddedAsset> assets,
                              std::span<const webview::EmbeddedAsset> icons) {
    webview::AppConfig config;
    config.product_name = kProductName;
    config.version = kLauncherVersion;
    config.identifier = kIdentifier;
    config.window.label = "main";
    config.window.url = "index.html";
    config.window.title = "Velkor";
    config.window.width = 1000;
    config.window.height = 620;
    config.window.center = true;
    config.window.resizable = false;
    config.window.maximizable = false;
    config.window.decorations = true;
    config.content_security_policy = content_security_policy(s);
    config.opener_scope = opener_scope(s);
    config.dialog_open = true;
    config.assets = assets;
    config.icons = icons;
    return config;
}

}  // namespace velkor
