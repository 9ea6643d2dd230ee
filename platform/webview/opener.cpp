#include "platform/webview/opener.h"

#include "platform/webview/origin.h"

namespace velkor::webview {

std::optional<std::string> scoped_url(const std::string& url,
                                      const std::vector<std::string>& patterns) {
    const std::optional<Origin> target = parse_origin(url, false, nullptr);
    if (!target) return std::nullopt;
    for (const auto& pattern : patterns) {
        const std::optional<Origin> allowed = parse_origin(pattern, true, nullptr);
        if (allowed && allowed->scheme == target->scheme && allowed->host == target->host &&
            allowed->port == target->port) {
            return target->url;
        }
    }
    return std::nullopt;
}

bool url_in_scope(const std::string& url, const std::vector<std::string>& patterns) {
    return scoped_url(url, patterns).has_value();
}

Answer open_url(const nlohmann::json& args, const std::vector<std::string>& scope) {
    if (!args.is_object() || !args.contains("url") || !args["url"].is_string()) {
        return Answer::failure("invalid args `url` for command `open_url`");
    }
    const std::string url = args["url"].get<std::string>();
    // What is opened is the URL as the scope check read it, not the text beside it.
    const std::optional<std::string> scoped = scoped_url(url, scope);
    if (!scoped) return Answer::failure("Not allowed to open url " + url);
    if (std::optional<std::string> error = launch_default_browser(*scoped)) {
        return Answer::failure(*error);
    }
    return Answer::success("null");
}

}  // namespace velkor::webview
