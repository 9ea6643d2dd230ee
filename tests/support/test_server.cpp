#include "support/test_server.h"

#include <algorithm>
#include <asio.hpp>
#include <asio/ssl.hpp>
#include <cctype>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "shell/http_status.h"
#include "support/test_ca.h"

namespace velkor::test {

using asio::ip::tcp;
using TlsStream = asio::ssl::stream<tcp::socket>;

namespace {

// ASCII case-insensitive comparison. The casts to unsigned char avoid passing negative chars to
// tolower.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Strips spaces and tabs at both ends, plus a trailing CR, so " gzip \r" becomes "gzip".
std::string trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return std::string(s);
}

// The first header whose name matches without regard to case wins; later duplicates are never
// seen.
std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return v;
    return std::nullopt;
}

// Parses the request line and header lines of one request head (ending in an empty line).
TestRequest parse_request(const std::string& head) {
    TestRequest req;
    // pos is where the request line ends. If the head has no CRLF at all, the whole head counts as
    // the request line and no header loop runs.
    size_t pos = head.find("\r\n");
    const std::string line = head.substr(0, pos);
    const size_t sp1 = line.find(' ');
    // When there is no first space, searching from npos gives npos again. For "GET /a?b=1
    // HTTP/1.1" the method is "GET" and the target is "/a?b=1".
    const size_t sp2 = line.find(' ', sp1 == std::string::npos ? sp1 : sp1 + 1);
    if (sp1 != std::string::npos) {
        req.method = line.substr(0, sp1);
        req.target =
            line.substr(sp1 + 1, sp2 == std::string::npos ? std::string::npos : sp2 - sp1 - 1);
    }
    // The path is the target up to the first '?', without percent-decoding, so "/a?b=1" gives
    // "/a".
    req.path = req.target.substr(0, req.target.find('?'));
    while (pos != std::string::npos) {
        const size_t start = pos + 2;
        pos = head.find("\r\n", start);
        const std::string header =
            head.substr(start, pos == std::string::npos ? std::string::npos : pos - start);
        // The empty line that ends the head stops the loop.
        if (header.empty()) break;
        const size_t colon = header.find(':');
        // Lines without a colon are skipped rather than rejected.
        if (colon == std::string::npos) continue;
        req.headers.emplace_back(header.substr(0, colon),
                                 trim(std::string_view(header).substr(colon + 1)));
    }
    return req;
}

// Decodes "%41" to "A". A '%' without two hex digits after it is copied unchanged, and '+' is left
// as it is.
std::string percent_decode(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() &&
            std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            // The two hex digits are read in base 16, so "2F" becomes '/'.
            out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// A byte range of a body: the offset of its first byte and how many bytes it has.
struct Span {
    uint64_t start = 0;
    uint64_t length = 0;
};

// nullopt: no usable Range header (serve everything); a span with length 0 and start > size
// marks an unsatisfiable range.
std::optional<Span> parse_range(const TestRequest& request, uint64_t size, bool& unsatisfiable) {
    // Cleared first, so every return path leaves the flag meaningful.
    unsatisfiable = false;
    const auto value = request.header("Range");
    if (!value || !value->starts_with("bytes=")) return std::nullopt;
    const std::string spec = value->substr(6);
    // A request for several ranges is answered with the whole body.
    if (spec.find(',') != std::string::npos) return std::nullopt;
    const size_t dash = spec.find('-');
    if (dash == std::string::npos) return std::nullopt;
    const std::string first = trim(spec.substr(0, dash));
    const std::string last = trim(spec.substr(dash + 1));
    auto digits = [](const std::string& s) {
        return !s.empty() &&
               std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    // Suffix form: "bytes=-500" on 1000 bytes gives Span{500, 500}; "bytes=-5000" gives the whole
    // body, Span{0, 1000}.
    if (first.empty()) {
        if (!digits(last)) return std::nullopt;
        const uint64_t n = std::stoull(last);
        // "bytes=-0", or any suffix on an empty body, selects no byte, so the range is
        // unsatisfiable.
        if (n == 0 || size == 0) {
            unsatisfiable = true;
            return std::nullopt;
        }
        const uint64_t len = std::min(n, size);
        return Span{size - len, len};
    }
    if (!digits(first) || (!last.empty() && !digits(last))) return std::nullopt;
    const uint64_t a = std::stoull(first);
    // "bytes=100-" runs to the last byte. On an empty body size - 1 wraps around, but the a >=
    // size check below catches that case first.
    uint64_t b = last.empty() ? size - 1 : std::stoull(last);
    // A reversed range such as "bytes=9-3" is ignored, and the whole body is served.
    if (b < a) return std::nullopt;
    if (a >= size) {
        unsatisfiable = true;
        return std::nullopt;
    }
    // The end is clamped: "bytes=900-5000" on 1000 bytes gives Span{900, 100}.
    b = std::min(b, size - 1);
    return Span{a, b - a + 1};
}

// Works out status and Content-Range for a body of `size` bytes and sets `span` to the bytes the
// body should carry. Without honour_range, or without a usable Range header, the response is a
// plain 200 covering everything.
TestResponse ranged(const TestRequest& request, uint64_t size, bool honour_range, Span& span) {
    TestResponse res;
    span = Span{0, size};
    if (!honour_range) return res;
    bool unsatisfiable = false;
    const auto range = parse_range(request, size, unsatisfiable);
    if (unsatisfiable) {
        res.status = 416;
        res.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
        span = Span{0, 0};
        return res;
    }
    if (!range) return res;
    span = *range;
    // For "bytes=0-99" of 1000 bytes this gives 206 with "bytes 0-99/1000".
    res.status = 206;
    res.headers.emplace_back("Content-Range", "bytes " + std::to_string(span.start) + "-" +
                                                  std::to_string(span.start + span.length - 1) +
                                                  "/" + std::to_string(size));
    return res;
}

}  // namespace

// The name is compared without regard to case, and the first matching header wins.
std::optional<std::string> TestRequest::header(std::string_view name) const {
    return find_header(headers, name);
}

// The status keeps TestResponse's default; only the body and Content-Type are set.
TestResponse TestResponse::text(std::string body, std::string content_type) {
    TestResponse r;
    r.body = std::move(body);
    r.headers.emplace_back("Content-Type", std::move(content_type));
    return r;
}

TestResponse TestResponse::json(std::string body) {
    return text(std::move(body), "application/json");
}

// With no reason given, send later uses the standard phrase for the status.
TestResponse TestResponse::status_only(int status, std::optional<std::string> reason) {
    TestResponse r;
    r.status = status;
    r.reason = std::move(reason);
    return r;
}

TestResponse TestResponse::redirect(std::string location, int status) {
    TestResponse r;
    r.status = status;
    r.headers.emplace_back("Location", std::move(location));
    return r;
}

// The body is cut to the span, so a 416 ends up with an empty body.
TestResponse serve_bytes(const TestRequest& request, std::string data, bool honour_range) {
    Span span;
    TestResponse res = ranged(request, data.size(), honour_range, span);
    res.body = data.substr(span.start, span.length);
    return res;
}

// The file is not read here. send streams it later from file_offset.
TestResponse serve_file(const TestRequest& request, const std::filesystem::path& file,
                        bool honour_range) {
    std::error_code ec;
    const uint64_t size = std::filesystem::file_size(file, ec);
    // A missing file, or a path that is not a regular file, gives 404.
    if (ec || !std::filesystem::is_regular_file(file, ec)) return TestResponse::status_only(404);
    Span span;
    TestResponse res = ranged(request, size, honour_range, span);
    // An empty span (a 416, or an empty file) leaves body_file unset, so send writes an empty body
    // with Content-Length 0.
    if (span.length > 0) {
        res.body_file = file;
        res.file_offset = span.start;
        res.file_length = span.length;
    }
    return res;
}

std::string standard_reason(int status) {
    return std::string(standard_reason_phrase(status));
}

// Binds port 0 so the system picks a free loopback port, reads the port and closes the socket
// again.
uint16_t unused_port() {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const uint16_t port = acceptor.local_endpoint().port();
    acceptor.close();
    return port;
}

// ---------------------------------------------------------------------------------------------

struct BodyGate::State {
    // Shared through a shared_ptr by all copies of a gate, so a test opening its copy reaches
    // responses that hold another copy.
    std::mutex m;
    uint64_t limit = 0;
    std::vector<std::function<void()>> wakers;  // of responses waiting for a higher limit
};

BodyGate::BodyGate() : state(std::make_shared<State>()) {}

// Only raises the limit; an equal or lower value changes nothing and wakes no one. The wakers are
// taken out under the lock and called after it is released, and each fires once. A response that
// is still not past the limit registers again.
void BodyGate::open_to(uint64_t bytes) {
    std::vector<std::function<void()>> wakers;
    {
        std::lock_guard lock(state->m);
        if (bytes <= state->limit) return;
        state->limit = bytes;
        wakers.swap(state->wakers);
    }
    for (auto& wake : wakers) wake();
}

uint64_t BodyGate::limit() const {
    std::lock_guard lock(state->m);
    return state->limit;
}

struct TestServer::Impl {
    asio::ssl::context tls{asio::ssl::context::tls_server};
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::thread thread;
    uint16_t port = 0;
    // When set, connections are accepted but never get a TLS handshake.
    bool silent = false;
    std::chrono::milliseconds handshake_delay{0};

    mutable std::mutex m;
    mutable std::condition_variable cv;
    std::map<std::string, Handler> exact;
    // Of two prefixes that both match a path, one begins the other, and the longer one sorts
    // greater. So "/a/b" is tried before "/a", and the first match is the longest.
    std::map<std::string, Handler, std::greater<>> prefixes;  // longer prefixes come first
    std::function<void(const TestRequest&, TestResponse&)> filter;
    // Every parsed request in arrival order, recorded before it is handled.
    std::vector<TestRequest> requests;
    // Counts every connection ever accepted, and also numbers them from 1.
    size_t connections = 0;
    // How many coroutines are currently waiting in stall().
    size_t stalled = 0;
    std::vector<std::weak_ptr<asio::steady_timer>> stall_timers;  // touched on the server thread

    TestResponse respond(const TestRequest& req);
    asio::awaitable<void> accept_loop();
    asio::awaitable<void> session(tcp::socket socket, size_t number);
    asio::awaitable<bool> send(TlsStream& stream, const TestRequest& req, TestResponse& res);
    asio::awaitable<void> stall();
    asio::awaitable<uint64_t> gate_past(const BodyGate& gate, uint64_t sent);
    // Set by the constructor. Gate wakers hold this weak pointer and post nothing once the server
    // is gone.
    std::weak_ptr<Impl> self;
};

// The handler and filter are copied under the lock and run outside it, so a handler may call
// server methods that take the same mutex.
TestResponse TestServer::Impl::respond(const TestRequest& req) {
    Handler handler;
    std::function<void(const TestRequest&, TestResponse&)> filter_copy;
    {
        std::lock_guard lock(m);
        requests.push_back(req);
        // Wakes anyone waiting on cv, whatever their condition, since every wait re-checks its own
        // predicate.
        cv.notify_all();
        if (auto it = exact.find(req.path); it != exact.end()) {
            handler = it->second;
        } else {
            for (const auto& [prefix, h] : prefixes)
                if (req.path.starts_with(prefix)) {
                    handler = h;
                    break;
                }
        }
        filter_copy = filter;
    }
    TestResponse res;
    try {
        if (handler) {
            res = handler(req);
        } else if (req.path.starts_with("/redirect/")) {
            const std::string rest = req.path.substr(10);
            const size_t slash = rest.find('/');
            // A count that is not a number makes stoi throw, which the catch below turns into a
            // 500.
            const int n = std::stoi(rest.substr(0, slash));
            const std::string tail = slash == std::string::npos ? "" : rest.substr(slash + 1);
            const std::string query =
                req.target.size() > req.path.size() ? req.target.substr(req.path.size()) : "";
            res = TestResponse::redirect(
                (n > 1 ? "/redirect/" + std::to_string(n - 1) + "/" + tail : "/" + tail) + query);
        } else if (req.path.starts_with("/status/")) {
            const std::string rest = req.path.substr(8);
            const size_t slash = rest.find('/');
            res.status = std::stoi(rest.substr(0, slash));
            if (slash != std::string::npos) res.reason = percent_decode(rest.substr(slash + 1));
        } else {
            res = TestResponse::status_only(404);
        }
    } catch (...) {
        res = TestResponse::status_only(500);
    }
    // The filter sees every response, including 404 and 500.
    if (filter_copy) filter_copy(req, res);
    return res;
}

// Accept errors are retried while the acceptor is open. Once the destructor closes it, the loop
// ends.
asio::awaitable<void> TestServer::Impl::accept_loop() {
    for (;;) {
        asio::error_code ec;
        tcp::socket socket =
            co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            if (!acceptor.is_open()) co_return;
            continue;
        }
        size_t number;
        {
            std::lock_guard lock(m);
            // The number is stored on every request of this connection, so tests can tell which
            // requests shared a connection.
            number = ++connections;
        }
        // Each connection runs as its own detached coroutine on the server thread.
        asio::co_spawn(io, session(std::move(socket), number), asio::detached);
    }
}

asio::awaitable<void> TestServer::Impl::session(tcp::socket socket, size_t number) {
    TlsStream stream(std::move(socket), tls);
    try {
        // A silent server holds the TCP connection open without any handshake until
        // release_stalled. The throw then sends control to the catch, which closes the socket.
        if (silent) {
            co_await stall();
            throw std::runtime_error("released");
        }
        if (handshake_delay.count() > 0) {
            asio::steady_timer timer(io, handshake_delay);
            co_await timer.async_wait(asio::use_awaitable);
        }
        co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
        asio::streambuf buf;
        for (;;) {
            // buf may already hold bytes after the head, such as a body or the next request, which
            // the following steps consume.
            const size_t n =
                co_await asio::async_read_until(stream, buf, "\r\n\r\n", asio::use_awaitable);
            std::string head(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + n);
            buf.consume(n);
            TestRequest req = parse_request(head);
            req.connection = number;
            if (const auto cl = req.header("Content-Length")) {
                // A request body is read only by Content-Length, and it is discarded.
                const size_t want = std::stoull(*cl);
                if (buf.size() < want)
                    co_await asio::async_read(stream, buf,
                                              asio::transfer_exactly(want - buf.size()),
                                              asio::use_awaitable);
                buf.consume(want);
            }
            const bool client_close =
                req.header("Connection") && iequals(*req.header("Connection"), "close");
            TestResponse res = respond(req);
            const bool keep = co_await send(stream, req, res);
            // The connection is kept alive until send says otherwise or the client asked for
            // "Connection: close".
            if (!keep || client_close) break;
        }
        asio::error_code ec;
        stream.lowest_layer().close(ec);
    } catch (...) {
        asio::error_code ec;
        stream.lowest_layer().close(ec);
    }
}

// The timer expires at time_point::max, so only a cancel from release_stalled ends the wait.
asio::awaitable<void> TestServer::Impl::stall() {
    auto timer = std::make_shared<asio::steady_timer>(io, asio::steady_timer::time_point::max());
    {
        std::lock_guard lock(m);
        // Kept only as a weak_ptr, so releasing a stall whose coroutine has already ended does
        // nothing.
        stall_timers.push_back(timer);
        ++stalled;
        cv.notify_all();
    }
    asio::error_code ec;
    // Cancellation arrives as an error code instead of an exception, so the coroutine simply goes
    // on.
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    std::lock_guard lock(m);
    // The count drops only after release, so wait_stalled counts connections that are still held.
    --stalled;
}

// Waits until the gate's limit is above `sent` and gives the limit. A higher limit wakes the
// waiting response through the server's thread, if the server still runs.
asio::awaitable<uint64_t> TestServer::Impl::gate_past(const BodyGate& gate, uint64_t sent) {
    // The limit check and the waker registration happen under one lock, so an open_to can't slip
    // in between them. The cancel is posted to the server thread, which is running this coroutine,
    // so it can only run after async_wait has begun. The loop re-checks because a raised limit may
    // still not pass `sent`: a limit raised from 100 to 150 wakes a response at 200, which then
    // waits again.
    for (;;) {
        auto timer =
            std::make_shared<asio::steady_timer>(io, asio::steady_timer::time_point::max());
        {
            std::lock_guard lock(gate.state->m);
            if (gate.state->limit > sent) co_return gate.state->limit;
            gate.state->wakers.push_back([server = self, timer] {
                if (auto impl = server.lock()) asio::post(impl->io, [timer] { timer->cancel(); });
            });
        }
        asio::error_code ec;
        co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
}

asio::awaitable<bool> TestServer::Impl::send(TlsStream& stream, const TestRequest& req,
                                             TestResponse& res) {
    // Without a file, the body text sets the length.
    uint64_t size = res.body.size();
    std::ifstream file;
    if (res.body_file) {
        file.open(*res.body_file, std::ios::binary);
        std::error_code ec;
        const uint64_t file_size = std::filesystem::file_size(*res.body_file, ec);
        // An explicit file_length takes precedence. Otherwise the body is the rest of the file
        // after file_offset, or nothing when the offset is past the end.
        size = res.file_length ? *res.file_length
                               : (file_size > res.file_offset ? file_size - res.file_offset : 0);
        file.seekg(static_cast<std::streamoff>(res.file_offset));
    }
    if (res.endless) {
        // An empty endless body is replaced by "x", so the modulo below never divides by zero.
        if (res.body.empty()) res.body = "x";
        res.content_length = false;
        // With no length, only a cut, a write error or the peer closing ends the body loop.
        size = UINT64_MAX;
    }
    // Closes before any byte is sent, so the client sees the connection end without a response.
    if (res.drop_connection) {
        asio::error_code ec;
        stream.lowest_layer().close(ec);
        co_return false;
    }
    const std::string reason = res.reason ? *res.reason : standard_reason(res.status);
    std::string head = "HTTP/1.1 " + std::to_string(res.status) + " " + reason + "\r\n";
    // A Content-Length header set by the response itself is kept, and none is added.
    if (res.content_length && !find_header(res.headers, "Content-Length"))
        head += "Content-Length: " + std::to_string(size) + "\r\n";
    // A body without a length is delimited by closing the connection, which the header announces.
    if (!res.content_length) head += "Connection: close\r\n";
    for (const auto& [k, v] : res.headers) head += k + ": " + v + "\r\n";
    head += "\r\n";
    co_await asio::async_write(stream, asio::buffer(head), asio::use_awaitable);
    // A HEAD request gets only the head, and the connection stays open.
    if (req.method == "HEAD") co_return true;

    bool stall_done = false;
    uint64_t sent = 0;
    std::string piece;
    for (;;) {
        // The stall happens once, before the first piece sent after reaching stall_after bytes.
        if (res.stall_after && !stall_done && sent >= *res.stall_after) {
            stall_done = true;
            co_await stall();
        }
        // The connection is closed once cut_after bytes are out but the body is not finished; a
        // cut_after at or past the size has no effect.
        if (res.cut_after && sent >= *res.cut_after && sent < size) {
            asio::error_code ec;
            stream.lowest_layer().close(ec);
            co_return false;
        }
        if (sent >= size) break;
        // A chunk_size of 0 still sends 1-byte pieces.
        uint64_t n = std::min<uint64_t>(std::max<size_t>(res.chunk_size, 1), size - sent);
        // Pieces end exactly at the stall and cut points. With chunk_size 1000 and stall_after
        // 1500, the pieces are 1000 and 500, then the stall, then 1000-byte pieces again.
        if (res.stall_after && !stall_done && *res.stall_after > sent)
            n = std::min(n, *res.stall_after - sent);
        if (res.cut_after && *res.cut_after > sent) n = std::min(n, *res.cut_after - sent);
        if (res.gate) {
            const uint64_t limit = co_await gate_past(*res.gate, sent);
            // gate_past returns only a limit above sent, so n stays at least 1.
            n = std::min(n, limit - sent);
        }
        // The delay comes before every piece, including the first.
        if (res.chunk_delay.count() > 0) {
            asio::steady_timer timer(io, res.chunk_delay);
            co_await timer.async_wait(asio::use_awaitable);
        }
        if (res.body_file) {
            piece.resize(n);
            file.read(piece.data(), static_cast<std::streamsize>(n));
            piece.resize(static_cast<size_t>(file.gcount()));
            // The file gave nothing (it ended early), so the connection is closed instead of
            // falling short of the promised length.
            if (piece.empty()) {
                asio::error_code ec;
                stream.lowest_layer().close(ec);
                co_return false;
            }
        } else if (res.endless) {
            // The endless body is repeated. With body "abc" and sent 4, the piece starts at offset
            // 1 and is at most "bc".
            const size_t at = static_cast<size_t>(sent % res.body.size());
            piece.assign(res.body, at, std::min<uint64_t>(n, res.body.size() - at));
        } else {
            piece.assign(res.body, sent, n);
        }
        co_await asio::async_write(stream, asio::buffer(piece), asio::use_awaitable);
        sent += piece.size();
    }
    // Sends TLS close_notify before closing, so the client sees a clean end of the unlengthed
    // body.
    if (!res.content_length) {
        asio::error_code ec;
        co_await stream.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
        stream.lowest_layer().close(ec);
        co_return false;
    }
    co_return true;
}

TestServer::TestServer() : TestServer(Options{}) {}

// Certificates come from test_ca, and the first call generates them. Only TLS 1.2 and later are
// accepted.
TestServer::TestServer(Options options) : impl_(std::make_shared<Impl>()) {
    // Set before any coroutine starts, so gate wakers never see an empty self.
    impl_->self = impl_;
    impl_->silent = options.silent;
    impl_->handshake_delay = options.handshake_delay;
    const TestCertificates& certs = test_ca();
    impl_->tls.set_options(asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3 |
                           asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
    // untrusted_certificate serves the leaf signed by the second CA, which no root list holds.
    impl_->tls.use_certificate_chain_file(options.untrusted_certificate ? certs.untrusted_cert_path
                                                                        : certs.server_cert_path);
    impl_->tls.use_private_key_file(
        options.untrusted_certificate ? certs.untrusted_key_path : certs.server_key_path,
        asio::ssl::context::pem);
    // Port 0 lets the system choose; the actual port is read back after listen.
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen();
    impl_->port = impl_->acceptor.local_endpoint().port();
    asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
    // The raw pointer stays valid because the destructor joins this thread before impl_ is
    // released.
    impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

TestServer::~TestServer() {
    // Closing the acceptor and stopping the io_context are posted, so they run on the server
    // thread that uses them. Stopping abandons open sessions and stalls, which is why the join can
    // return.
    asio::post(impl_->io, [impl = impl_.get()] {
        asio::error_code ec;
        impl->acceptor.close(ec);
        impl->io.stop();
    });
    impl_->thread.join();
}

uint16_t TestServer::port() const {
    return impl_->port;
}
// The host name is one the leaf certificate lists, so a client that checks names accepts it.
std::string TestServer::origin() const {
    return "https://" + loopback_host() + ":" + std::to_string(impl_->port);
}
std::string TestServer::url(std::string_view path) const {
    return origin() + std::string(path);
}

// Replaces any handler already set for the same path. Since respond copies under the same lock,
// the change applies from the next request on.
void TestServer::handle(std::string path, Handler handler) {
    std::lock_guard lock(impl_->m);
    impl_->exact[std::move(path)] = std::move(handler);
}

void TestServer::handle_prefix(std::string prefix, Handler handler) {
    std::lock_guard lock(impl_->m);
    impl_->prefixes[std::move(prefix)] = std::move(handler);
}

// The part of the path after the prefix is decoded and looked up under dir: "/files/a%20b.txt"
// with prefix "/files/" serves dir/"a b.txt".
void TestServer::serve_folder(std::string prefix, std::filesystem::path dir, bool honour_range) {
    const size_t skip = prefix.size();
    handle_prefix(std::move(prefix), [dir = std::move(dir), skip,
                                      honour_range](const TestRequest& req) {
        const std::filesystem::path name = percent_decode(std::string_view(req.path).substr(skip));
        // The check runs after decoding, so "%2E%2E" is rejected like "..".
        for (const auto& part : name)
            if (part == ".." || part == ".") return TestResponse::status_only(404);
        // A request for the prefix itself (an empty name) or an absolute name gives 404.
        if (name.empty() || name.is_absolute()) return TestResponse::status_only(404);
        return serve_file(req, dir / name, honour_range);
    });
}

void TestServer::set_response_filter(
    std::function<void(const TestRequest&, TestResponse&)> filter) {
    std::lock_guard lock(impl_->m);
    impl_->filter = std::move(filter);
}

// Returns a copy, so the caller can read it while requests keep arriving.
std::vector<TestRequest> TestServer::requests() const {
    std::lock_guard lock(impl_->m);
    return impl_->requests;
}

size_t TestServer::request_count() const {
    std::lock_guard lock(impl_->m);
    return impl_->requests.size();
}

size_t TestServer::connection_count() const {
    std::lock_guard lock(impl_->m);
    return impl_->connections;
}

size_t TestServer::stalled_count() const {
    std::lock_guard lock(impl_->m);
    return impl_->stalled;
}

// Only the recorded requests are cleared; the connection counter keeps counting.
void TestServer::clear_requests() {
    std::lock_guard lock(impl_->m);
    impl_->requests.clear();
}

// Runs on the server thread, where the timers are used. The list is taken whole, so each
// registered stall is released once, and stalls that begin later need another call.
void TestServer::release_stalled() {
    asio::post(impl_->io, [impl = impl_.get()] {
        std::vector<std::weak_ptr<asio::steady_timer>> timers;
        {
            std::lock_guard lock(impl->m);
            timers.swap(impl->stall_timers);
        }
        for (auto& weak : timers)
            if (auto timer = weak.lock()) timer->cancel();
    });
}

// True once at least `count` connections are stalled, or false when the timeout passes first.
bool TestServer::wait_stalled(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->m);
    return impl_->cv.wait_for(lock, timeout, [&] { return impl_->stalled >= count; });
}

// ---------------------------------------------------------------------------------------------

struct TestConnectProxy::Impl {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::thread thread;
    uint16_t port = 0;
    mutable std::mutex m;
    // The first line of every request the proxy received, including refused ones.
    std::vector<std::string> lines;

    asio::awaitable<void> accept_loop();
    asio::awaitable<void> session(tcp::socket client);
};

namespace {

// Copies one direction until a read or write fails or the source reaches end of stream, then shuts
// down only the destination's sending side. The other end thus sees end of stream while the
// reverse direction keeps running. The shared_ptrs keep both sockets alive as long as either pump
// runs.
asio::awaitable<void> pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
    std::array<char, 16384> data;
    asio::error_code ec;
    for (;;) {
        const size_t n = co_await from->async_read_some(
            asio::buffer(data), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        co_await asio::async_write(*to, asio::buffer(data.data(), n),
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
    }
    to->shutdown(tcp::socket::shutdown_send, ec);
}

}  // namespace

asio::awaitable<void> TestConnectProxy::Impl::accept_loop() {
    for (;;) {
        asio::error_code ec;
        tcp::socket socket =
            co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            if (!acceptor.is_open()) co_return;
            continue;
        }
        asio::co_spawn(io, session(std::move(socket)), asio::detached);
    }
}

asio::awaitable<void> TestConnectProxy::Impl::session(tcp::socket client_socket) {
    auto client = std::make_shared<tcp::socket>(std::move(client_socket));
    try {
        asio::streambuf buf;
        // buf may hold bytes the client sent right after the head; these are forwarded once the
        // tunnel is up.
        const size_t n =
            co_await asio::async_read_until(*client, buf, "\r\n\r\n", asio::use_awaitable);
        const std::string head(asio::buffers_begin(buf.data()),
                               asio::buffers_begin(buf.data()) + n);
        buf.consume(n);
        const std::string line = head.substr(0, head.find("\r\n"));
        {
            std::lock_guard lock(m);
            lines.push_back(line);
        }
        // Anything but CONNECT gets a 405. The client socket closes when its last shared_ptr goes
        // away on return.
        if (!line.starts_with("CONNECT ")) {
            const std::string refusal =
                "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            co_await asio::async_write(*client, asio::buffer(refusal), asio::use_awaitable);
            co_return;
        }
        const std::string authority = line.substr(8, line.find(' ', 8) - 8);
        const size_t colon = authority.rfind(':');
        tcp::resolver resolver(io);
        const std::string host = authority.substr(0, colon);
        const std::string service = authority.substr(colon + 1);
        auto endpoints = co_await resolver.async_resolve(host, service, asio::use_awaitable);
        auto upstream = std::make_shared<tcp::socket>(io);
        // Tries the resolved endpoints in turn. A resolve or connect failure throws, and the
        // client is closed without any reply.
        co_await asio::async_connect(*upstream, endpoints, asio::use_awaitable);
        // The 200 is sent only once the upstream connection stands.
        const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
        co_await asio::async_write(*client, asio::buffer(ok), asio::use_awaitable);
        if (buf.size() > 0) co_await asio::async_write(*upstream, buf.data(), asio::use_awaitable);
        // The session returns right after starting the pumps; the pumps keep the sockets alive.
        asio::co_spawn(io, pump(client, upstream), asio::detached);
        asio::co_spawn(io, pump(upstream, client), asio::detached);
    } catch (...) {
        asio::error_code ec;
        client->close(ec);
    }
}

// Listens on a system-chosen loopback port. Unlike the server, it sets no reuse_address option.
TestConnectProxy::TestConnectProxy() : impl_(std::make_shared<Impl>()) {
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen();
    impl_->port = impl_->acceptor.local_endpoint().port();
    asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
    impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

TestConnectProxy::~TestConnectProxy() {
    asio::post(impl_->io, [impl = impl_.get()] {
        asio::error_code ec;
        impl->acceptor.close(ec);
        impl->io.stop();
    });
    impl_->thread.join();
}

uint16_t TestConnectProxy::port() const {
    return impl_->port;
}
// The proxy itself is plain HTTP; only the tunnelled traffic is TLS.
std::string TestConnectProxy::url() const {
    return "http://127.0.0.1:" + std::to_string(impl_->port);
}

std::vector<std::string> TestConnectProxy::request_lines() const {
    std::lock_guard lock(impl_->m);
    return impl_->lines;
}

std::string loopback_host() {
#ifdef _WIN32
    return "localhost";
#else
    return "127.0.0.1";
#endif
}

}  // namespace velkor::test
