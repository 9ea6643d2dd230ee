#include "shell/http_engine.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>

#include "shell/settings.h"

namespace velkor::http {
namespace {

std::string env_first(const char* upper, const char* lower_name) {
    for (const char* name : {upper, lower_name}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') return value;
    }
    return {};
}

bool head_done(Transfer& t) {
    std::lock_guard lock(t.m);
    return t.head_done;
}

}  // namespace

Proxies proxies_from_environment() {
    return {env_first("HTTPS_PROXY", "https_proxy"), env_first("HTTP_PROXY", "http_proxy"),
            env_first("ALL_PROXY", "all_proxy"), env_first("NO_PROXY", "no_proxy")};
}

Engine::Engine(ClientOptions options, Proxies proxies)
    : options_(std::move(options)), proxies_(std::move(proxies)), roots_(settings().roots_pem) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    multi_ = curl_multi_init();
    thread_ = std::thread([this] { run(); });
}

Engine::~Engine() {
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

void Engine::post(Op op, std::shared_ptr<Transfer> t) {
    {
        std::lock_guard lock(m_);
        queue_.push_back({op, std::move(t)});
    }
    curl_multi_wakeup(multi_);
}

void Engine::run() {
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
        const int wait_ms = hand_over_pieces();
        curl_multi_poll(multi_, nullptr, 0, wait_ms, nullptr);
    }
}

// Wakes each waiting reader whose piece is big enough or has waited long enough; the time until
// the next held piece is due, in milliseconds, for the poll.
int Engine::hand_over_pieces() {
    using std::chrono::steady_clock;
    const auto now = steady_clock::now();
    auto wait = std::chrono::milliseconds(1000);
    for (auto& [raw, t] : active_) {
        std::unique_lock lock(raw->m);
        if (!raw->piece_waiter || raw->pending.empty()) continue;
        const auto due = raw->held_since + kHoldLimit;
        if (raw->pending.size() < kHandOverSize && now < due) {
            wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(due - now));
            continue;
        }
        auto waiter = std::move(raw->piece_waiter);
        raw->piece_waiter = nullptr;
        std::string piece = std::move(raw->pending);
        raw->pending = std::string();
        const bool resume = raw->paused;
        raw->paused = false;
        lock.unlock();
        if (resume) {
            raw->last_byte = now;  // the pause was the reader's
            curl_easy_pause(raw->easy, CURLPAUSE_CONT);
        }
        waiter(PieceResult(std::move(piece)));
    }
    return static_cast<int>(wait.count());
}

void Engine::apply(Command& c) {
    Transfer& t = *c.t;
    switch (c.op) {
        case Op::start:
            if (!begin(c.t)) {
                load_.fetch_sub(1);
                fail_before_head(t, request_error(false, t.current_url));
            }
            break;
        case Op::resume:
            if (t.easy != nullptr) {
                t.last_byte = std::chrono::steady_clock::now();  // the pause was the reader's
                {
                    std::lock_guard lock(t.m);
                    t.paused = false;
                }
                curl_easy_pause(t.easy, CURLPAUSE_CONT);
            }
            break;
        case Op::cancel:
            if (t.easy != nullptr) {
                release(t);
                active_.erase(&t);
                load_.fetch_sub(1);
            }
            break;
    }
}

bool Engine::begin(const std::shared_ptr<Transfer>& shared) {
    Transfer& t = *shared;
    CURL* e = curl_easy_init();
    if (e == nullptr) return false;
    t.easy = e;
    aim(t);
    curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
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
    // Where the TLS library checks revocation (Windows' Schannel), a revoked certificate is
    // refused, but one whose state cannot be learned (no revocation list named, or its server out
    // of reach) is taken, as browsers do.
    curl_easy_setopt(e, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
    curl_easy_setopt(e, CURLOPT_PROXY_SSL_OPTIONS,
                     static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, 15L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, 15L);
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, 90L);
    // curl's own default would be 300 s; without a time-out the bound is practically none.
    curl_easy_setopt(
        e, CURLOPT_CONNECTTIMEOUT_MS,
        options_.connect_timeout_ms > 0 ? options_.connect_timeout_ms : static_cast<long>(INT_MAX));
    if (options_.user_agent) curl_easy_setopt(e, CURLOPT_USERAGENT, options_.user_agent->c_str());
    // Bodies are taken exactly as sent: no Accept-Encoding, no decoding.
    curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    t.headers = curl_slist_append(t.headers, "Accept: */*");
    if (t.range) t.headers = curl_slist_append(t.headers, ("Range: " + *t.range).c_str());
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headers);
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_NOPROXY, proxies_.no.c_str());
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(kReceiveBuffer));
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &on_request_sent);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, &t);
    if (curl_multi_add_handle(multi_, e) != CURLM_OK) {
        release(t);
        return false;
    }
    t.last_byte = std::chrono::steady_clock::now();
    active_[&t] = shared;
    return true;
}

// The URL of the next request, and the proxy for its scheme.
void Engine::aim(Transfer& t) {
    curl_easy_setopt(t.easy, CURLOPT_URL, t.current_url.c_str());
    // An explicit proxy (or "" for none) for both spellings of the variables; curl alone
    // would read only the lower-case http_proxy.
    const std::string& proxy = t.scheme == "https"
                                   ? (proxies_.https.empty() ? proxies_.all : proxies_.https)
                                   : (proxies_.http.empty() ? proxies_.all : proxies_.http);
    curl_easy_setopt(t.easy, CURLOPT_PROXY, proxy.c_str());
}

// The redirect's head is in and its body read past or given up: the same GET, with the same
// headers, goes to the target, over a pooled connection where one is free.
void Engine::follow(Transfer& t) {
    ParsedUrl target = std::move(*t.redirect);
    t.redirect.reset();
    t.skipped = 0;
    if (t.redirects == kMaxRedirects) {
        end(&t, request_error(true, t.current_url));
        return;
    }
    ++t.redirects;
    t.current_url = std::move(target.text);
    t.scheme = std::move(target.scheme);
    if (t.scheme != "http" && t.scheme != "https") {
        end(&t, request_error(false, t.current_url));
        return;
    }
    curl_multi_remove_handle(multi_, t.easy);
    aim(t);
    t.sent = false;
    t.last_byte = std::chrono::steady_clock::now();
    if (curl_multi_add_handle(multi_, t.easy) != CURLM_OK)
        end(&t, request_error(false, t.current_url));
}

// Ends every transfer that has waited longer than the stall limit for a byte, since its request
// went out, while not paused by its reader.
void Engine::end_stalled() {
    if (options_.stall_limit.count() <= 0) return;
    const auto now = std::chrono::steady_clock::now();
    std::vector<Transfer*> stalled;
    for (auto& [raw, t] : active_) {
        if (!raw->sent || now - raw->last_byte < options_.stall_limit) continue;
        std::lock_guard lock(raw->m);
        if (!raw->paused) stalled.push_back(raw);
    }
    for (Transfer* raw : stalled) {
        if (raw->redirect)
            follow(*raw);  // only the redirect's body is missing
        else
            end(raw, stall_error(options_.stall_limit, raw->current_url));
    }
}

void Engine::release(Transfer& t) {
    if (t.easy != nullptr) {
        curl_multi_remove_handle(multi_, t.easy);
        curl_easy_cleanup(t.easy);
        t.easy = nullptr;
    }
    curl_slist_free_all(t.headers);
    t.headers = nullptr;
}

void Engine::fail_before_head(Transfer& t, std::string text) {
    std::unique_lock lock(t.m);
    t.finished = true;
    t.failed = true;
    t.head_done = true;
    auto waiter = std::move(t.head_waiter);
    t.head_waiter = nullptr;
    lock.unlock();
    if (waiter) waiter(std::move(text));
}

void Engine::finish(Transfer* raw, CURLcode code) {
    if (raw->redirect) {
        follow(*raw);
        return;
    }
    // A 101 ends at its head; any other failure after the head is a broken body.
    const bool broken = code != CURLE_OK && !raw->ends_at_head && head_done(*raw);
    end(raw, broken ? std::optional<std::string>(kBodyError) : std::nullopt);
}

// Ends a transfer: before its head with `error` (or "error sending request" when the
// connection closed without one), after it by handing the end or `error` to the reader.
void Engine::end(Transfer* raw, std::optional<std::string> error) {
    // Before the reader learns of the end: its next request may come here, and finds the
    // connection back in the pool, since this thread takes it after this call.
    load_.fetch_sub(1);
    auto keep = active_[raw];
    Transfer& t = *raw;
    if (!head_done(t)) {
        if (error)
            fail_before_head(t, std::move(*error));
        else
            fail_before_head(t, request_error(false, t.current_url));
    } else {
        std::unique_lock lock(t.m);
        t.finished = true;
        t.failed = error.has_value();
        if (error) t.error = std::move(*error);
        // A waiting reader gets what is held first, then the end on its next call.
        Completion<PieceResult> waiter = std::move(t.piece_waiter);
        t.piece_waiter = nullptr;
        PieceResult result =
            t.failed ? PieceResult(std::unexpected(t.error)) : PieceResult(std::nullopt);
        if (waiter && !t.pending.empty()) {
            result = PieceResult(std::move(t.pending));
            t.pending = std::string();
        }
        lock.unlock();
        if (waiter) waiter(std::move(result));
    }
    release(t);
    active_.erase(raw);
}

}  // namespace velkor::http
