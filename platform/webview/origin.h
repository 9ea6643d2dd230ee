#pragma once
// The origin of a URL (scheme, host, port), as the scheme handler and the URL opener compare it.
// Each backend parses with its toolkit's own URL parser (GLib's GUri, Windows' IUri).
#include <optional>
#include <string>

namespace velkor::webview {

struct Origin {
    std::string scheme;  // lower case
    std::string host;    // lower case
    int port = -1;       // the scheme's default port when none is given
};

// None for a URL without scheme or host, or with user information. With `pattern`, the URL must
// be "<scheme>://<host>[:port]/*" without a query. `path`, when given, receives the URL's path.
std::optional<Origin> parse_origin(const std::string& url, bool pattern, std::string* path);

}  // namespace velkor::webview
