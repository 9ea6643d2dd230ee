#pragma once
// The configuration record the web-view shell builds its application and window from.
#include <span>
#include <string>
#include <vector>

#include "platform/webview/assets.h"

namespace velkor::webview {

struct WindowConfig {
    std::string label = "main";
    std::string url = "index.html";  // asset path below the application scheme's root
    std::string title;
    int width = 800;  // inner size, logical pixels
    int height = 600;
    bool center = true;
    bool resizable = true;
    bool maximizable = true;
    bool decorations = true;
};

struct AppConfig {
    std::string product_name;
    std::string version;
    std::string identifier;
    WindowConfig window;
    std::string content_security_policy;  // sent with every asset
    // URL opener scope: patterns "<scheme>://<host>[:port]/*"; anything else is refused.
    std::vector<std::string> opener_scope;
    bool dialog_open = true;  // the folder/file picker
    std::span<const EmbeddedAsset> assets;
    // PNG files of the window icon (Brotli streams like the assets).
    std::span<const EmbeddedAsset> icons;
};

}  // namespace velkor::webview
