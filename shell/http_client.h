#pragma once
// The launcher's HTTP client: libcurl multi handles, each driven by an event thread of its own
// (a second one starts only while requests overlap, up to four); responses and body pieces are
// handed to the awaiting coroutine on that coroutine's own executor (the worker pool for command
// tasks). One client per call of http_client(); several requests may run on one client at once,
// and connections are pooled within it.
//
// Lifetime: a response keeps its event thread alive, so a response may outlive the HttpClient
// pointer. Dropping a response stops its transfer; dropping the last reference stops the thread
// (it is joined, so drop it on a worker, never on a curl callback).
// Back-pressure: a transfer is paused while an unread piece (at most about 256 KiB) waits, so a
// slow reader bounds memory. Proxies are read from the environment when the client is built.
// A URL built in the call is fine to await (co_await client->get(base + path)); runtime.h names
// the one GCC 12 pattern that is not.
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkor {

struct ClientOptions {
    std::optional<std::string> user_agent;  // none: no User-Agent of the launcher's
    long connect_timeout_ms = 0;            // 0: none
    // A request that receives no byte for this long fails ("no data received for 60 seconds for
    // url (...)"); time a slow reader holds the transfer paused does not count. 0: none.
    std::chrono::milliseconds stall_limit{0};
};

class HttpResponse {
  public:
    virtual ~HttpResponse() = default;
    virtual int status() const = 0;
    // Status 400 to 599 becomes the client's status error text; other statuses pass.
    virtual std::expected<void, std::string> check_status() const = 0;
    // First value of a header of the final response (name compared case-insensitively).
    virtual std::optional<std::string> header(std::string_view name) const = 0;
    // Next body piece; an empty optional at the end of the body. A broken body gives the client's
    // error text ("error decoding response body", or the stall text). One call at a time per
    // response.
    virtual asio::awaitable<std::expected<std::optional<std::string>, std::string>>
    next_piece() = 0;
    // The whole body, at most `cap` bytes: a longer body fails as soon as it passes the cap
    // ("response body larger than 64 MiB for url (...)") and the rest is not read.
    virtual asio::awaitable<std::expected<std::string, std::string>> bytes(size_t cap) = 0;
    // Takes back, from any thread and also after the response is gone, a piece the reader is done
    // with, so that its memory holds later pieces. Optional for the reader.
    virtual std::function<void(std::string)> recycler() const {
        return [](std::string) {};
    }
};

class HttpClient {
  public:
    virtual ~HttpClient() = default;
    // GET with an optional "Range" header value (e.g. "bytes=0-"); waits for the response head.
    // Errors are the client's texts, e.g. "error sending request for url (https://host/x)".
    virtual asio::awaitable<std::expected<std::unique_ptr<HttpResponse>, std::string>> get(
        std::string url, std::optional<std::string> range = std::nullopt) = 0;
};

std::shared_ptr<HttpClient> make_http_client(const ClientOptions& options);
// The launcher's client: user agent "VelkorLauncher/" and the launcher's version, connect time-out
// 15 s, the stall limit of the settings.
std::shared_ptr<HttpClient> http_client();

}  // namespace velkor
