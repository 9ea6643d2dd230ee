// libcurl's multi interface driven by one event thread per client. A request's head, each body
// piece and its end are handed to the awaiting coroutine by posting to that coroutine's executor.
// At most kPieceLimit bytes wait per transfer: beyond that the transfer is paused until the
// consumer takes the piece, so memory stays bounded however slow the reader is. A transfer that
// receives nothing for the stall limit while it is not paused is ended by the event thread.
#include "shell/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "shell/http_status.h"
#include "shell/settings.h"

namespace velkor {
namespace {

constexpr size_t kPieceLimit = 256 * 1024;
constexpr const char* kBodyError = "error decoding response body";

using PieceResult = std::expected<std::optional<std::string>, std::string>;

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string env_first(const char* upper, const char* lower_name) {
    for (const char* name : {upper, lower_name}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') return value;
    }
    return {};
}

struct Proxies {
    std::string https, http, all, no;
};

Proxies proxies_from_environment() {
    return {env_first("HTTPS_PROXY", "https_proxy"), env_first("HTTP_PROXY", "http_proxy"),
            env_first("ALL_PROXY", "all_proxy"), env_first("NO_PROXY", "no_proxy")};
}

std::string curl_part(CURLU* u, CURLUPart part) {
    char* text = nullptr;
    if (curl_url_get(u, part, &text, 0) != CURLUE_OK || text == nullptr) return {};
    std::string out = text;
    curl_free(text);
    return out;
}

struct ParsedUrl {
    std::string scheme;
    std::string text;  // WHATWG serialisation
};

// Scheme and host lower case, a default port left out, "/" for an empty path.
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
    if (path.empty()) path = "/";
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

std::string url_piece(const std::string& url) {
    return " for url (" + url + ")";
}

std::string stall_text(std::chrono::milliseconds limit, const std::string& url) {
    const auto ms = limit.count();
    const std::string amount = ms % 1000 != 0 ? std::to_string(ms) + " ms"
                               : ms == 1000   ? std::string("1 second")
                                              : std::to_string(ms / 1000) + " seconds";
    return "no data received for " + amount + url_piece(url);
}

std::string cap_text(size_t cap, const std::string& url) {
    constexpr size_t kMiB = 1024 * 1024;
    const std::string amount =
        cap % kMiB == 0 ? std::to_string(cap / kMiB) + " MiB" : std::to_string(cap) + " bytes";
    return "response body larger than " + amount + url_piece(url);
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
    std::string url;
    std::string display_url;  // the request URL as error texts show it
    std::string scheme;
    std::optional<std::string> range;

    // Event thread only.
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    int line_status = 0;
    std::string line_reason;
    std::vector<std::pair<std::string, std::string>> line_headers;
    std::chrono::steady_clock::time_point last_byte;
    bool location_seen = false;
    bool head_seen = false;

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

std::string effective_url(CURL* easy, const std::string& fallback) {
    char* url = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url) != CURLE_OK || url == nullptr ||
        *url == '\0')
        return fallback;
    const auto parsed = parse_url(url);
    return parsed ? parsed->text : std::string(url);
}

void deliver_head(Transfer* t) {
    std::unique_lock lock(t->m);
    if (t->head_done) return;
    t->head_done = true;
    t->status = t->line_status;
    t->reason = t->line_reason;
    t->response_headers = std::move(t->line_headers);
    t->effective_url = effective_url(t->easy, t->display_url);
    auto waiter = std::move(t->head_waiter);
    t->head_waiter = nullptr;
    lock.unlock();
    if (waiter) waiter(std::nullopt);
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
            t->location_seen = false;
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
            if (lower(name) == "location") t->location_seen = !value.empty();
            t->line_headers.emplace_back(std::move(name), std::string(value));
        } else if (line.empty()) {
            const int code = t->line_status;
            const bool interim = code >= 100 && code < 200 && code != 101;
            const bool followed = code >= 300 && code < 400 && t->location_seen;  // curl follows it
            if (!interim && !followed) {
                t->head_seen = true;
                deliver_head(t);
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

class Engine {
  public:
    explicit Engine(ClientOptions options)
        : options_(std::move(options)),
          proxies_(proxies_from_environment()),
          roots_(settings().roots_pem) {
        static std::once_flag once;
        std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
        multi_ = curl_multi_init();
        thread_ = std::thread([this] { run(); });
    }

    ~Engine() {
        {
            std::lock_guard lock(m_);
            stopping_ = true;
        }
        curl_multi_wakeup(multi_);
        thread_.join();
        for (auto& [raw, t] : active_) release(*t);
        active_.clear();
        curl_multi_cleanup(multi_);
    }

    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    enum class Op { start, resume, cancel };
    void post(Op op, std::shared_ptr<Transfer> t) {
        {
            std::lock_guard lock(m_);
            queue_.push_back({op, std::move(t)});
        }
        curl_multi_wakeup(multi_);
    }

  private:
    struct Command {
        Op op;
        std::shared_ptr<Transfer> t;
    };

    void run() {
        std::vector<Command> commands;
        for (;;) {
            {
                std::lock_guard lock(m_);
                if (stopping_) return;
                commands.swap(queue_);
            }
            for (auto& c : commands) apply(c);
            commands.clear();
            int running = 0;
            curl_multi_perform(multi_, &running);
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
                if (msg->msg != CURLMSG_DONE) continue;
                Transfer* t = nullptr;
                curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
                const CURLcode code = msg->data.result;
                if (t != nullptr) finish(t, code);
            }
            end_stalled();
            curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
        }
    }

    void apply(Command& c) {
        Transfer& t = *c.t;
        switch (c.op) {
            case Op::start:
                if (!begin(c.t)) fail_before_head(t, CURLE_FAILED_INIT);
                break;
            case Op::resume:
                if (t.easy != nullptr) {
                    t.last_byte = std::chrono::steady_clock::now();  // the pause was the reader's
                    curl_easy_pause(t.easy, CURLPAUSE_CONT);
                }
                break;
            case Op::cancel:
                if (t.easy != nullptr) {
                    release(t);
                    active_.erase(&t);
                }
                break;
        }
    }

    bool begin(const std::shared_ptr<Transfer>& shared) {
        Transfer& t = *shared;
        CURL* e = curl_easy_init();
        if (e == nullptr) return false;
        t.easy = e;
        curl_easy_setopt(e, CURLOPT_URL, t.url.c_str());
        curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
        curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
        curl_easy_setopt(e, CURLOPT_PROXY_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
        // Only the built-in root list: no bundle file, no certificate folder of the system.
        curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
        curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
        curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, nullptr);
        curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, nullptr);
        curl_blob roots{roots_.data(), roots_.size(), CURL_BLOB_COPY};
        curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &roots);
        curl_easy_setopt(e, CURLOPT_PROXY_CAINFO_BLOB, &roots);
        curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
        curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, 15L);
        curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, 15L);
        curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, 90L);
        // curl's own default would be 300 s; without a time-out the bound is practically none.
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                         options_.connect_timeout_ms > 0 ? options_.connect_timeout_ms
                                                         : static_cast<long>(INT_MAX));
        if (options_.user_agent)
            curl_easy_setopt(e, CURLOPT_USERAGENT, options_.user_agent->c_str());
        // Bodies are taken exactly as sent: no Accept-Encoding, no decoding.
        curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
        t.headers = curl_slist_append(t.headers, "Accept: */*");
        if (t.range) t.headers = curl_slist_append(t.headers, ("Range: " + *t.range).c_str());
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headers);
        curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        // An explicit proxy (or "" for none) for both spellings of the variables; curl alone
        // would read only the lower-case http_proxy.
        const std::string& proxy = t.scheme == "https"
                                       ? (proxies_.https.empty() ? proxies_.all : proxies_.https)
                                       : (proxies_.http.empty() ? proxies_.all : proxies_.http);
        curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
        curl_easy_setopt(e, CURLOPT_NOPROXY, proxies_.no.c_str());
        curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 65536L);
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
        curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
        if (curl_multi_add_handle(multi_, e) != CURLM_OK) {
            release(t);
            return false;
        }
        t.last_byte = std::chrono::steady_clock::now();
        active_[&t] = shared;
        return true;
    }

    // Ends every transfer that has waited longer than the stall limit for a byte while not
    // paused by its reader.
    void end_stalled() {
        if (options_.stall_limit.count() <= 0) return;
        const auto now = std::chrono::steady_clock::now();
        std::vector<Transfer*> stalled;
        for (auto& [raw, t] : active_) {
            if (now - raw->last_byte < options_.stall_limit) continue;
            std::lock_guard lock(raw->m);
            if (!raw->paused) stalled.push_back(raw);
        }
        for (Transfer* raw : stalled) {
            const std::string url = effective_url(raw->easy, raw->display_url);
            end(raw, stall_text(options_.stall_limit, url));
        }
    }

    void release(Transfer& t) {
        if (t.easy != nullptr) {
            curl_multi_remove_handle(multi_, t.easy);
            curl_easy_cleanup(t.easy);
            t.easy = nullptr;
        }
        curl_slist_free_all(t.headers);
        t.headers = nullptr;
    }

    void fail_before_head(Transfer& t, CURLcode code) {
        const std::string url =
            t.easy != nullptr ? effective_url(t.easy, t.display_url) : t.display_url;
        fail_before_head(t, code == CURLE_TOO_MANY_REDIRECTS
                                ? "error following redirect" + url_piece(url)
                                : "error sending request" + url_piece(url));
    }

    void fail_before_head(Transfer& t, std::string text) {
        std::unique_lock lock(t.m);
        t.finished = true;
        t.failed = true;
        t.head_done = true;
        auto waiter = std::move(t.head_waiter);
        t.head_waiter = nullptr;
        lock.unlock();
        if (waiter) waiter(std::move(text));
    }

    void finish(Transfer* raw, CURLcode code) {
        if (head_done(*raw) || code == CURLE_OK) {
            end(raw, code == CURLE_OK ? std::nullopt : std::optional<std::string>(kBodyError));
            return;
        }
        auto keep = active_[raw];
        fail_before_head(*raw, code);
        release(*raw);
        active_.erase(raw);
    }

    static bool head_done(Transfer& t) {
        std::lock_guard lock(t.m);
        return t.head_done;
    }

    // Ends a transfer: before its head with `error` (or "error sending request" when the
    // connection closed without one), after it by handing the end or `error` to the reader.
    void end(Transfer* raw, std::optional<std::string> error) {
        auto keep = active_[raw];
        Transfer& t = *raw;
        if (!head_done(t)) {
            if (error)
                fail_before_head(t, std::move(*error));
            else
                fail_before_head(t, CURLE_GOT_NOTHING);
        } else {
            std::unique_lock lock(t.m);
            t.finished = true;
            t.failed = error.has_value();
            if (error) t.error = std::move(*error);
            Completion<PieceResult> waiter;
            if (t.pending.empty()) {
                waiter = std::move(t.piece_waiter);
                t.piece_waiter = nullptr;
            }
            const PieceResult result =
                t.failed ? PieceResult(std::unexpected(t.error)) : PieceResult(std::nullopt);
            lock.unlock();
            if (waiter) waiter(result);
        }
        release(t);
        active_.erase(raw);
    }

    ClientOptions options_;
    Proxies proxies_;
    std::string roots_;
    CURLM* multi_ = nullptr;
    std::thread thread_;
    std::mutex m_;
    bool stopping_ = false;
    std::vector<Command> queue_;
    std::unordered_map<Transfer*, std::shared_ptr<Transfer>> active_;  // event thread only
};

class CurlResponse final : public HttpResponse {
  public:
    CurlResponse(std::shared_ptr<Engine> engine, std::shared_ptr<Transfer> t)
        : engine_(std::move(engine)), t_(std::move(t)) {}
    ~CurlResponse() override { engine_->post(Engine::Op::cancel, t_); }

    int status() const override { return t_->status; }

    std::expected<void, std::string> check_status() const override {
        if (t_->status >= 400 && t_->status <= 599)
            return std::unexpected(status_error(t_->status, t_->reason, t_->effective_url));
        return {};
    }

    std::optional<std::string> header(std::string_view name) const override {
        const std::string wanted = lower(std::string(name));
        for (const auto& [key, value] : t_->response_headers)
            if (lower(key) == wanted) return value;
        return std::nullopt;
    }

    asio::awaitable<PieceResult> next_piece() override {
        // The initiation holds plain pointers only: GCC 12 may destroy temporaries of a co_await
        // expression twice. This frame keeps both objects alive.
        Engine* engine = engine_.get();
        std::shared_ptr<Transfer>* transfer = &t_;
        PieceResult result =
            co_await asio::async_initiate<decltype(asio::use_awaitable), void(PieceResult)>(
                [engine, transfer](auto handler) {
                    const std::shared_ptr<Transfer>& t = *transfer;
                    auto done = make_completion<PieceResult>(std::move(handler));
                    std::unique_lock lock(t->m);
                    if (!t->pending.empty()) {
                        std::string piece = std::move(t->pending);
                        t->pending.clear();
                        const bool resume = t->paused;
                        t->paused = false;
                        lock.unlock();
                        if (resume) engine->post(Engine::Op::resume, t);
                        done(PieceResult(std::move(piece)));
                    } else if (t->finished) {
                        PieceResult end = t->failed ? PieceResult(std::unexpected(t->error))
                                                    : PieceResult(std::nullopt);
                        lock.unlock();
                        done(std::move(end));
                    } else {
                        t->piece_waiter = std::move(done);
                    }
                },
                asio::use_awaitable);
        co_return result;
    }

    asio::awaitable<std::expected<std::string, std::string>> bytes(size_t cap) override {
        std::string body;
        for (;;) {
            auto piece = co_await next_piece();
            if (!piece) co_return std::unexpected(piece.error());
            if (!*piece) co_return body;
            if ((*piece)->size() > cap - body.size())
                co_return std::unexpected(cap_text(cap, t_->effective_url));
            body += **piece;
        }
    }

  private:
    std::shared_ptr<Engine> engine_;
    std::shared_ptr<Transfer> t_;
};

class CurlClient final : public HttpClient {
  public:
    explicit CurlClient(ClientOptions options)
        : engine_(std::make_shared<Engine>(std::move(options))) {}

    asio::awaitable<std::expected<std::unique_ptr<HttpResponse>, std::string>> get(
        std::string url, std::optional<std::string> range) override {
        auto engine = engine_;
        const auto parsed = parse_url(url);
        if (!parsed) co_return std::unexpected(std::string("builder error"));
        if (parsed->scheme != "http" && parsed->scheme != "https")
            co_return std::unexpected("builder error" + url_piece(parsed->text));
        auto t = std::make_shared<Transfer>();
        t->url = std::move(url);
        t->display_url = parsed->text;
        t->scheme = parsed->scheme;
        t->range = std::move(range);
        Engine* raw_engine = engine.get();
        std::shared_ptr<Transfer>* transfer = &t;  // plain pointers only, as in next_piece
        std::optional<std::string> error =
            co_await asio::async_initiate<decltype(asio::use_awaitable),
                                          void(std::optional<std::string>)>(
                [raw_engine, transfer](auto handler) {
                    {
                        std::lock_guard lock((*transfer)->m);
                        (*transfer)->head_waiter =
                            make_completion<std::optional<std::string>>(std::move(handler));
                    }
                    raw_engine->post(Engine::Op::start, *transfer);
                },
                asio::use_awaitable);
        if (error) co_return std::unexpected(std::move(*error));
        co_return std::make_unique<CurlResponse>(engine, t);
    }

  private:
    std::shared_ptr<Engine> engine_;
};

}  // namespace

std::shared_ptr<HttpClient> make_http_client(const ClientOptions& options) {
    return std::make_shared<CurlClient>(options);
}

std::shared_ptr<HttpClient> http_client() {
    return make_http_client(ClientOptions{.user_agent = kUserAgent,
                                          .connect_timeout_ms = 15000,
                                          .stall_limit = settings().stall_limit});
}

}  // namespace velkor
