#include <glib.h>

#include "platform/webview/gtk_object.h"
#include "platform/webview/origin.h"

namespace velkor::webview {

std::optional<Origin> parse_origin(const std::string& url, bool pattern, std::string* path) {
    const Owned<GUri, g_uri_unref> uri(g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr));
    if (!uri) return std::nullopt;
    const char* scheme = g_uri_get_scheme(uri.get());
    const char* host = g_uri_get_host(uri.get());
    if (scheme == nullptr || host == nullptr || *host == '\0' ||
        g_uri_get_userinfo(uri.get()) != nullptr) {
        return std::nullopt;
    }
    const GCharPtr canonical(g_uri_to_string(uri.get()));
    Origin origin{ascii_lower(scheme), ascii_lower(host), g_uri_get_port(uri.get()),
                  canonical ? canonical.get() : url};
    if (origin.port == -1) origin.port = default_port(origin.scheme);
    const std::string p = g_uri_get_path(uri.get());
    if (path != nullptr) *path = p;
    if (pattern && (p != "/*" || g_uri_get_query(uri.get()) != nullptr)) return std::nullopt;
    return origin;
}

}  // namespace velkor::webview
