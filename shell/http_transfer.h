#pragma once
// One GET as the event thread and its reader share it: the head and body pieces curl hands over,
// kept until the reader takes them. At most kPieceLimit bytes wait: beyond that the transfer is
// paused until the reader takes the piece, so memory stays bounded however slow the reader is.
// A waiting reader is woken once kHandOverSize bytes are in, or kHoldLimit after the first of them
// arrived, or at the end: one wake-up per piece of that size rather than per TLS record.
#include <curl/curl.h>

#include <asio/associated_executor.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/http_errors.h"
#include "shell/http_url.h"

namespace velkor::http {

inline constexpr size_t kPieceLimit = 256 * 1024;
inline constexpr size_t kHandOverSize = 128 * 1024;
inline constexpr size_t kReceiveBuffer = 64 * 1024;  // curl's buffer: the most one callback brings
inline constexpr size_t kSparePieces = 6;
inline constexpr auto kHoldLimit = std::chrono::milliseconds(4);
inline constexpr int kMaxRedirects = 10;
// A redirect's body is read past, so the connection can carry the next request; beyond this many
// bytes the connection is given up instead.
inline constexpr size_t kSkippedBodyLimit = 64 * 1024;

using PieceResult = std::expected<std::optional<std::string>, std::string>;

// A waiting coroutine's continuation, type-erased and copyable: posts the value to the
// coroutine's own executor and keeps that executor busy until then.
template <class T>
using Completion = std::function<void(T)>;

template <class T, class Handler>
Completion<T> make_completion(Handler&& handler) {
    auto held = std::make_shared<std::decay_t<Handler>>(std::forward<Handler>(handler));
    auto executor = asio::prefer(asio::get_associated_executor(*held),
                                 asio::execution::outstanding_work.tracked);
    return [held, executor](T value) {
        asio::post(executor, [held, value = std::move(value)]() mutable {
            std::move (*held)(std::move(value));
        });
    };
}

// Emptied piece buffers that readers gave back, for the next pieces of an event thread's
// transfers: fresh ones would cost a page fault for every 4 KiB they fill.
struct PiecePool {
    // An empty buffer with room for a piece to hand over.
    std::string take();
    // Keeps `piece`'s memory when it has that room and the pool is not full.
    void give(std::string piece);

    std::mutex m;
    std::vector<std::string> spare;
};

struct Transfer {
    // Fixed before the transfer starts.
    std::optional<std::string> range;  // sent again to every redirect target
    std::shared_ptr<PiecePool> pool;   // of the event thread that runs the transfer

    // The URL asked for, then each redirect target followed: serialised, the text that is sent
    // and that error texts show. Set before the transfer starts, then on the event thread only.
    std::string current_url;
    std::string scheme;

    // Event thread only.
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    int redirects = 0;
    int line_status = 0;
    std::string line_reason;
    std::vector<std::pair<std::string, std::string>> line_headers;
    std::chrono::steady_clock::time_point last_byte;
    // The current request has gone out on a set-up connection: only from then on does silence
    // count against the stall limit (the connect time-out bounds the setting-up).
    bool sent = false;
    std::string location;  // the first non-empty one of the current head
    // Set by a redirect's head: where to go once its body has been read past.
    std::optional<ParsedUrl> redirect;
    size_t skipped = 0;
    bool head_seen = false;
    bool ends_at_head = false;                         // a 101: no HTTP body follows its head
    std::chrono::steady_clock::time_point held_since;  // arrival of pending's first byte

    std::mutex m;
    bool head_done = false;
    int status = 0;
    std::string reason;
    std::vector<std::pair<std::string, std::string>> response_headers;
    std::string effective_url;
    std::string pending;
    bool paused = false;
    bool finished = false;
    bool failed = false;
    std::string error = kBodyError;                      // the text of a failed body
    Completion<std::optional<std::string>> head_waiter;  // nullopt: the head arrived
    Completion<PieceResult> piece_waiter;  // while `pending` is below a piece to hand over
};

// 301, 302, 303, 307 and 308 are followed when their Location leads to a URL; any other
// status, and a redirect that cannot be followed, is the response.
bool is_redirect_status(int status);

// Header names compare without regard to case.
bool same_header_name(std::string_view a, std::string_view b);

// curl's header and write callbacks; their user data is the Transfer.
size_t on_header(char* data, size_t size, size_t count, void* user) noexcept;
size_t on_body(char* data, size_t size, size_t count, void* user) noexcept;
// curl's call just before a request is sent on its connection, new or reused.
int on_request_sent(void* user, char*, char*, int, int) noexcept;

}  // namespace velkor::http
