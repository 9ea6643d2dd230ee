#include "shell/http_url.h"

#include <curl/curl.h>

#include <cctype>

namespace velkor::http {
namespace {

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string curl_part(CURLU* u, CURLUPart part) {
    char* text = nullptr;
    if (curl_url_get(u, part, &text, 0) != CURLUE_OK || text == nullptr) return {};
    std::string out = text;
    curl_free(text);
    return out;
}

}  // namespace

std::optional<ParsedUrl> parse_url(const std::string& raw) {
    CURLU* u = curl_url();
    if (u == nullptr) return std::nullopt;
    if (curl_url_set(u, CURLUPART_URL, raw.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        curl_url_cleanup(u);
        return std::nullopt;
    }
    ParsedUrl out;
    out.scheme = lower(curl_part(u, CURLUPART_SCHEME));
    const std::string user = curl_part(u, CURLUPART_USER);
    const std::string password = curl_part(u, CURLUPART_PASSWORD);
    std::string host = curl_part(u, CURLUPART_HOST);
    const std::string port = curl_part(u, CURLUPART_PORT);
    std::string path = curl_part(u, CURLUPART_PATH);
    char* query = nullptr;
    const bool has_query =
        curl_url_get(u, CURLUPART_QUERY, &query, 0) == CURLUE_OK && query != nullptr;
    const std::string query_text = has_query ? query : "";
    if (query != nullptr) curl_free(query);
    const std::string fragment = curl_part(u, CURLUPART_FRAGMENT);
    curl_url_cleanup(u);

    const bool default_port =
        (out.scheme == "https" && port == "443") || (out.scheme == "http" && port == "80");
    // push_back rather than assigning "/": GCC 12 warns falsely (-Wrestrict) on the assignment.
    if (path.empty()) path.push_back('/');
    out.text = out.scheme + "://";
    if (!user.empty() || !password.empty()) {
        out.text += user;
        if (!password.empty()) out.text += ":" + password;
        out.text += "@";
    }
    out.text += lower(host);
    if (!port.empty() && !default_port) out.text += ":" + port;
    out.text += path;
    if (has_query) out.text += "?" + query_text;
    if (!fragment.empty()) out.text += "#" + fragment;
    return out;
}

}  // namespace velkor::http
