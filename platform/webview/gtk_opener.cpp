#include <gio/gio.h>

#include "platform/webview/gtk_object.h"
#include "platform/webview/opener.h"

namespace velkor::webview {

std::optional<std::string> launch_default_browser(const std::string& url) {
    GError* raw_error = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &raw_error)) {
        const GErrorPtr error(raw_error);
        return error ? error->message : "cannot open the URL";
    }
    return std::nullopt;
}

}  // namespace velkor::webview
