#pragma once
// One GET as the event thread and its reader share it: the head and body pieces curl hands over,
// kept until the reader takes them. At most kPieceLimit bytes wait: beyond that the transfer is
// paused until the reader takes the piece, so memory stays bounded however slow the reader is.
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

namespace velkor::http {

inline constexpr size_t kPieceLimit = 256 * 1024;
inline constexpr long kMaxRedirects = 10;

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

struct Transfer {
    // Fixed before the transfer starts.
    std::string url;  // serialised: the text that is sent and that error texts show
    std::string scheme;
    std::optional<std::string> range;

    // Event thread only.
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    int line_status = 0;
    std::string line_reason;
    std::vector<std::pair<std::string, std::string>> line_headers;
    std::chrono::steady_clock::time_point last_byte;
    std::string location;     // of the current head
    std::string current_url;  // url, then each redirect target followed, serialised the same way
    bool head_seen = false;
    // The final head ends the response: a 101 (no HTTP body follows it), or a 3xx whose Location
    // curl cannot resolve, which it then fails to follow once the body is in.
    bool ends_at_head = false;
    bool redirect_refused = false;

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
    Completion<PieceResult> piece_waiter;                // only while `pending` is empty
};

// Header names compare without regard to case.
bool same_header_name(std::string_view a, std::string_view b);

// curl's header and write callbacks; their user data is the Transfer.
size_t on_header(char* data, size_t size, size_t count, void* user) noexcept;
size_t on_body(char* data, size_t size, size_t count, void* user) noexcept;

}  // namespace velkor::http
