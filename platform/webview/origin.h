#pragma once
// The origin of a URL (scheme, host, port), as the scheme handler and the URL opener compare it.
// Each backend parses with its toolkit's own URL parser (GLib's GUri, Windows' IUri).
#include <optional>
#include <string>
#include <string_view>

namespace velkor::webview {

struct Origin {
    std::string scheme;  // lower case
    std::string host;    // lower case
    int port = -1;       // the scheme's default port when none is given
    std::string url;     // the whole URL in the parser's canonical form
};

// The port of a scheme's URLs that name none: 443 for https, 80 for http, else -1.
inline int default_port(std::string_view scheme) {
    if (scheme == "https") return 443;
    if (scheme == "http") return 80;
    return -1;
}

// ASCII letters in lower case; every other byte as it is.
inline std::string ascii_lower(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

// None for a URL without scheme or host, or with user information. With `pattern`, the URL must
// be "<scheme>://<host>[:port]/*" without a query. `path`, when given, receives the URL's path.
std::optional<Origin> parse_origin(const std::string& url, bool pattern, std::string* path);

}  // namespace velkor::webview
