#pragma once
// In-process HTTPS/1.1 server on 127.0.0.1 (ephemeral port) for the client tests, with fault
// injection. It writes every byte of the status line and head itself, so any status with any
// reason phrase can be sent. It runs on one thread of its own; handlers run there and must not
// block. A handler keeps its own copy of what it serves: the test's thread learns that a handler
// is done only through the connection, which ThreadSanitizer does not always see as an order.
//
//   velkor::test::trust_test_ca();            // the client trusts the server's certificate
//   velkor::test::TestServer server;
//   server.handle("/api/status", [](const TestRequest&) { return TestResponse::json("{}"); });
//   server.serve_folder("/bucket/", dir);     // GET /bucket/<name>, with Range support
//   ... server.url("/api/status") ...         // "https://127.0.0.1:PORT/api/status" (localhost
//                                             // on Windows: loopback_host())
//   server.requests()                         // every request seen, in order
//
// Built-in routes (no handler needed):
//   /redirect/N/<rest>   302 to /redirect/N-1/<rest>, and /redirect/1/<rest> to /<rest>
//   /status/CODE         CODE with its standard phrase (or "/status/CODE/Reason%20text")
//   anything unmatched   404 Not Found, empty body
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velkor::test {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct TestRequest {
    std::string method;
    std::string target;     // as sent: path and query
    std::string path;       // target up to "?"
    Headers headers;        // in the order sent, names as sent
    size_t connection = 0;  // number of the connection it came on (1, 2, ...)
    // First value of the header (name compared case-insensitively).
    std::optional<std::string> header(std::string_view name) const;
};

// Lets a response body out at a test's pace: the server sends no body byte past the gate's limit
// and waits, with no clock, until the test opens it further. One gate may serve several responses,
// each counting its own bytes.
//
//   auto gate = std::make_shared<BodyGate>();  // limit 0: the head goes out, no body byte
//   ... res.gate = gate; ...                   // in a response filter
//   gate->open_to(4096);                       // the first 4096 bytes may go
class BodyGate {
  public:
    BodyGate();
    // Raises the limit to `bytes` (a lower value changes nothing); callable from any thread.
    void open_to(uint64_t bytes);
    uint64_t limit() const;

    struct State;
    std::shared_ptr<State> state;
};

struct TestResponse {
    int status = 200;
    std::optional<std::string> reason;  // default: the standard phrase, or none for unknown codes
    Headers headers;
    std::string body;
    // Stream this file's bytes [file_offset, file_offset + file_length) instead of `body`.
    std::optional<std::filesystem::path> body_file;
    uint64_t file_offset = 0;
    std::optional<uint64_t> file_length;  // default: to the end of the file
    bool content_length = true;           // false: the body ends when the connection closes
    // Faults: close the connection at once, without an answer.
    bool drop_connection = false;
    // Close the connection (no TLS close) after this many body bytes.
    std::optional<uint64_t> cut_after;
    // Stop sending after this many body bytes (0: right after the head) until release_stalled()
    // or the server stops.
    std::optional<uint64_t> stall_after;
    // Send `body` over and over without end (no Content-Length), until the client goes away.
    bool endless = false;
    // Pacing: the body goes out in pieces of chunk_size with this pause before each piece.
    std::chrono::milliseconds chunk_delay{0};
    size_t chunk_size = 64 * 1024;
    // Sends the body only as far as the gate lets it.
    std::shared_ptr<BodyGate> gate;

    static TestResponse text(std::string body, std::string content_type = "text/plain");
    static TestResponse json(std::string body);
    static TestResponse status_only(int status, std::optional<std::string> reason = std::nullopt);
    static TestResponse redirect(std::string location, int status = 302);
};

using Handler = std::function<TestResponse(const TestRequest&)>;

// Serves `data` for the request, honouring a "Range: bytes=a-b" / "bytes=a-" / "bytes=-n" header
// with 206 and Content-Range (416 when unsatisfiable) unless honour_range is false (then 200 and
// the whole data).
TestResponse serve_bytes(const TestRequest& request, std::string data, bool honour_range = true);
// The same for a file, streamed from disk; 404 when it does not exist.
TestResponse serve_file(const TestRequest& request, const std::filesystem::path& file,
                        bool honour_range = true);

class TestServer {
  public:
    struct Options {
        bool untrusted_certificate = false;  // present a certificate the test CA did not sign
        // Accept TCP connections and then say nothing, not even the TLS handshake (counted as
        // stalled until release_stalled()).
        bool silent = false;
        // Wait this long after accepting a connection before the TLS handshake.
        std::chrono::milliseconds handshake_delay{0};
    };
    TestServer();
    explicit TestServer(Options options);
    ~TestServer();  // stops the server; open connections are closed
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    uint16_t port() const;
    std::string origin() const;                    // "https://" + loopback_host() + ":PORT"
    std::string url(std::string_view path) const;  // origin() + path

    // Exact path (query ignored); a later registration for the same path replaces the earlier.
    void handle(std::string path, Handler handler);
    // Every path starting with `prefix`, longest prefix first.
    void handle_prefix(std::string prefix, Handler handler);
    // GET prefix + name serves dir/name (names with "/" map to sub-folders; ".." refused with 404).
    void serve_folder(std::string prefix, std::filesystem::path dir, bool honour_range = true);
    // Called with every response before it is sent (also for built-in routes), to inject faults,
    // e.g. cut the first attempt of a download. Runs on the server thread.
    void set_response_filter(std::function<void(const TestRequest&, TestResponse&)> filter);

    std::vector<TestRequest> requests() const;
    size_t request_count() const;
    size_t connection_count() const;  // TLS connections accepted so far
    size_t stalled_count() const;     // responses currently held by stall_after
    void clear_requests();
    // Lets every currently stalled response go on.
    void release_stalled();
    // Blocks until at least `count` responses are stalled or the timeout passes; true on success.
    bool wait_stalled(size_t count,
                      std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

    struct Impl;

  private:
    std::shared_ptr<Impl> impl_;
};

// A plain HTTP proxy on 127.0.0.1 that understands only CONNECT and then relays bytes both ways.
class TestConnectProxy {
  public:
    TestConnectProxy();
    ~TestConnectProxy();
    TestConnectProxy(const TestConnectProxy&) = delete;
    TestConnectProxy& operator=(const TestConnectProxy&) = delete;

    uint16_t port() const;
    std::string url() const;  // "http://127.0.0.1:PORT"
    // Request lines seen, e.g. "CONNECT 127.0.0.1:4433 HTTP/1.1".
    std::vector<std::string> request_lines() const;

    struct Impl;

  private:
    std::shared_ptr<Impl> impl_;
};

// The host name of the loopback server in test URLs: "127.0.0.1", and "localhost" on Windows,
// where Schannel matches a certificate checked against a given root list by DNS name only.
std::string loopback_host();

// A loopback port that nothing listens on (bound once, then released).
uint16_t unused_port();

// The standard reason phrase of a status code, empty when it has none.
std::string standard_reason(int status);

}  // namespace velkor::test
