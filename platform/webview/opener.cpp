#include "platform/webview/opener.h"

#include "platform/webview/origin.h"

namespace velkor::webview {

bool url_in_scope(const std::string& url, const std::vector<std::string>& patterns) {
    std::string path;
    const std::optional<Origin> target = parse_origin(url, false, &path);
    if (!target) return false;
    for (const auto& pattern : patterns) {
        const std::optional<Origin> allowed = parse_origin(pattern, true, nullptr);
        if (allowed && allowed->scheme == target->scheme && allowed->host == target->host &&
            allowed->port == target->port) {
            return true;
        }
    }
    return false;
}

Answer open_url(const nlohmann::json& args, const std::vector<std::string>& scope) {
    if (!args.is_object() || !args.contains("url") || !args["url"].is_string()) {
        return Answer::failure("invalid args `url` for command `open_url`");
    }
    const std::string url = args["url"].get<std::string>();
    if (!url_in_scope(url, scope)) return Answer::failure("Not allowed to open url " + url);
    if (std::optional<std::string> error = launch_default_browser(url)) {
        return Answer::failure(*error);
    }
    return Answer::success("null");
}

}  // namespace velkor::webview
