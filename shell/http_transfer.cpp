#include "shell/http_transfer.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "shell/http_url.h"

namespace velkor::http {
namespace {

// Hands the final response's head to the waiting request, once.
void deliver_head(Transfer* t) {
    std::unique_lock lock(t->m);
    if (t->head_done) return;
    t->head_done = true;
    t->status = t->line_status;
    t->reason = t->line_reason;
    t->response_headers = std::move(t->line_headers);
    t->effective_url = t->current_url;
    auto waiter = std::move(t->head_waiter);
    t->head_waiter = nullptr;
    lock.unlock();
    if (waiter) waiter(std::nullopt);
}

// Where `location` leads from `base`, serialised; none when curl cannot resolve it and so does
// not follow it. curl sends the target encoded its own way; the text shows it as a request URL.
std::optional<std::string> redirect_target(const std::string& base, const std::string& location) {
    CURLU* u = curl_url();
    if (u == nullptr) return std::nullopt;
    const bool followed = curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
                          curl_url_set(u, CURLUPART_URL, location.c_str(),
                                       CURLU_URLENCODE | CURLU_ALLOW_SPACE) == CURLUE_OK;
    char* sent = nullptr;
    std::optional<std::string> out;
    if (followed && curl_url_get(u, CURLUPART_URL, &sent, 0) == CURLUE_OK && sent != nullptr) {
        auto target = resolve_url(base, location);
        if (!target) target = parse_url(sent);
        out = target ? target->text : std::string(sent);
    }
    curl_free(sent);
    curl_url_cleanup(u);
    return out;
}

long redirects_followed(CURL* easy) {
    long count = 0;
    curl_easy_getinfo(easy, CURLINFO_REDIRECT_COUNT, &count);
    return count;
}

}  // namespace

bool same_header_name(std::string_view a, std::string_view b) {
    return std::ranges::equal(
        a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

size_t on_header(char* data, size_t size, size_t count, void* user) noexcept {
    auto* t = static_cast<Transfer*>(user);
    const size_t length = size * count;
    t->last_byte = std::chrono::steady_clock::now();
    if (t->head_seen) return length;  // trailers
    try {
        std::string_view line(data, length);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
        if (line.starts_with("HTTP/")) {
            const size_t space = line.find(' ');
            t->line_status = 0;
            t->line_reason.clear();
            t->location.clear();
            t->line_headers.clear();
            if (space != std::string_view::npos && line.size() >= space + 4) {
                t->line_status = std::atoi(std::string(line.substr(space + 1, 3)).c_str());
                if (line.size() > space + 4 && line[space + 4] == ' ')
                    t->line_reason = line.substr(space + 5);
            }
        } else if (const size_t colon = line.find(':');
                   colon != std::string_view::npos && colon > 0) {
            std::string name(line.substr(0, colon));
            std::string_view value = line.substr(colon + 1);
            const size_t first = value.find_first_not_of(" \t");
            value = first == std::string_view::npos ? std::string_view() : value.substr(first);
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
                value.remove_suffix(1);
            if (same_header_name(name, "location")) t->location = value;
            t->line_headers.emplace_back(std::move(name), std::string(value));
        } else if (line.empty()) {
            const int code = t->line_status;
            const bool interim = code >= 100 && code < 200 && code != 101;
            const bool redirect = code >= 300 && code < 400 && !t->location.empty();
            const auto target =
                redirect ? redirect_target(t->current_url, t->location) : std::nullopt;
            t->redirect_refused = redirect && !target;
            if (target && redirects_followed(t->easy) < kMaxRedirects) t->current_url = *target;
            if (!interim && (!redirect || t->redirect_refused)) {
                t->head_seen = true;
                deliver_head(t);
                if (code == 101) {
                    t->ends_at_head = true;
                    return 0;  // ends the transfer; finish() takes it as the end of the body
                }
            }
        }
    } catch (...) {
        return 0;  // aborts the transfer
    }
    return length;
}

size_t on_body(char* data, size_t size, size_t count, void* user) noexcept {
    auto* t = static_cast<Transfer*>(user);
    const size_t length = size * count;
    t->last_byte = std::chrono::steady_clock::now();
    try {
        if (!t->head_seen) {
            t->head_seen = true;
            deliver_head(t);
        }
        std::unique_lock lock(t->m);
        if (t->piece_waiter && t->pending.empty()) {
            auto waiter = std::move(t->piece_waiter);
            t->piece_waiter = nullptr;
            lock.unlock();
            waiter(PieceResult(std::string(data, length)));
            return length;
        }
        if (t->pending.size() >= kPieceLimit) {
            t->paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        t->pending.append(data, length);
    } catch (...) {
        return 0;
    }
    return length;
}

}  // namespace velkor::http
