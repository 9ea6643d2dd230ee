#include "shell/http_transfer.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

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

}  // namespace

std::string PiecePool::take() {
    {
        std::lock_guard lock(m);
        if (!spare.empty()) {
            std::string piece = std::move(spare.back());
            spare.pop_back();
            return piece;
        }
    }
    std::string piece;
    piece.reserve(kHandOverSize + kReceiveBuffer);
    return piece;
}

void PiecePool::give(std::string piece) {
    if (piece.capacity() < kHandOverSize + kReceiveBuffer) return;
    piece.clear();
    std::lock_guard lock(m);
    if (spare.size() < kSparePieces) spare.push_back(std::move(piece));
}

bool is_redirect_status(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool same_header_name(std::string_view a, std::string_view b) {
    return std::ranges::equal(
        a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

size_t on_header(char* data, size_t size, size_t count, void* user) noexcept {
    auto* t = static_cast<Transfer*>(user);
    const size_t length = size * count;
    t->last_byte = std::chrono::steady_clock::now();
    if (t->head_seen || t->redirect) return length;  // trailers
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
            if (same_header_name(name, "location") && t->location.empty()) t->location = value;
            t->line_headers.emplace_back(std::move(name), std::string(value));
        } else if (line.empty()) {
            const int code = t->line_status;
            if (code >= 100 && code < 200 && code != 101) return length;  // interim
            if (is_redirect_status(code) && !t->location.empty()) {
                t->redirect = resolve_url(t->current_url, t->location);
                if (t->redirect) return length;  // the engine follows it once the body is past
            }
            t->head_seen = true;
            deliver_head(t);
            if (code == 101) {
                t->ends_at_head = true;
                return 0;  // ends the transfer; finish() takes it as the end of the body
            }
        }
    } catch (...) {
        return 0;  // aborts the transfer
    }
    return length;
}

int on_request_sent(void* user, char*, char*, int, int) noexcept {
    auto* t = static_cast<Transfer*>(user);
    t->sent = true;
    t->last_byte = std::chrono::steady_clock::now();
    return CURL_PREREQFUNC_OK;
}

size_t on_body(char* data, size_t size, size_t count, void* user) noexcept {
    auto* t = static_cast<Transfer*>(user);
    const size_t length = size * count;
    t->last_byte = std::chrono::steady_clock::now();
    if (t->redirect) {
        t->skipped += length;
        return t->skipped > kSkippedBodyLimit ? 0 : length;  // 0 ends the transfer at once
    }
    try {
        if (!t->head_seen) {
            t->head_seen = true;
            deliver_head(t);
        }
        std::lock_guard lock(t->m);
        if (t->pending.size() >= kPieceLimit) {
            t->paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        if (t->pending.empty()) {
            t->held_since = t->last_byte;
            if (t->pending.capacity() < kHandOverSize + kReceiveBuffer)
                t->pending = t->pool->take();
        }
        t->pending.append(data, length);
    } catch (...) {
        return 0;
    }
    return length;
}

}  // namespace velkor::http
