#include "shell/http_errors.h"

#include <string_view>

#include "shell/http_status.h"

namespace velkor::http {
namespace {

std::string url_piece(const std::string& url) {
    return " for url (" + url + ")";
}

// Control characters and bytes beyond ASCII of a reason phrase, escaped so the text stays readable.
std::string escape_reason(std::string_view reason) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : reason) {
        if (c == '\t') {
            out += "\\t";
        } else if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

}  // namespace

std::string builder_error(const std::string& url) {
    return url.empty() ? "builder error" : "builder error" + url_piece(url);
}

std::string request_error(bool too_many_redirects, const std::string& url) {
    return (too_many_redirects ? "error following redirect" : "error sending request") +
           url_piece(url);
}

std::string status_error(int status, const std::string& reason, const std::string& url) {
    const std::string_view standard = standard_reason_phrase(status);
    std::string phrase;
    if (!reason.empty() && reason != standard)
        phrase = escape_reason(reason);
    else if (!standard.empty())
        phrase = standard;
    else
        phrase = "<unknown status code>";
    const char* lead = status < 500 ? "HTTP status client error" : "HTTP status server error";
    return std::string(lead) + " (" + std::to_string(status) + " " + phrase + ")" + url_piece(url);
}

std::string stall_error(std::chrono::milliseconds limit, const std::string& url) {
    const auto ms = limit.count();
    const std::string amount = ms % 1000 != 0 ? std::to_string(ms) + " ms"
                               : ms == 1000   ? std::string("1 second")
                                              : std::to_string(ms / 1000) + " seconds";
    return "no data received for " + amount + url_piece(url);
}

std::string cap_error(size_t cap, const std::string& url) {
    constexpr size_t kMiB = 1024 * 1024;
    const std::string amount =
        cap % kMiB == 0 ? std::to_string(cap / kMiB) + " MiB" : std::to_string(cap) + " bytes";
    return "response body larger than " + amount + url_piece(url);
}

}  // namespace velkor::http
