#include "shell/http_client.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <vector>

#include "support/environment.h"
#include "support/test_ca.h"
#include "support/test_server.h"

namespace velkor {
namespace {

using test::TestRequest;
using test::TestResponse;
using test::TestServer;

constexpr size_t kAnySize = SIZE_MAX;  // no cap on bodies read whole

template <class T>
T run(asio::awaitable<T> task) {
    asio::io_context io;
    std::optional<T> out;
    std::exception_ptr failure;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
        failure = e;
        if (!e) out = std::move(value);
    });
    io.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*out);
}

struct Fetched {
    int status = 0;
    std::string body;
};

asio::awaitable<std::expected<Fetched, std::string>> fetch(
    std::shared_ptr<HttpClient> client, std::string url,
    std::optional<std::string> range = std::nullopt) {
    auto response = co_await client->get(std::move(url), std::move(range));
    if (!response) co_return std::unexpected(response.error());
    if (auto ok = (*response)->check_status(); !ok) co_return std::unexpected(ok.error());
    auto body = co_await (*response)->bytes(kAnySize);
    if (!body) co_return std::unexpected(body.error());
    co_return Fetched{(*response)->status(), std::move(*body)};
}

std::expected<Fetched, std::string> get(const std::string& url,
                                        std::shared_ptr<HttpClient> client = http_client()) {
    return run(fetch(std::move(client), url));
}

class HttpClientTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { test::trust_test_ca(); }
    TestServer server;
};

TEST_F(HttpClientTest, EveryRequestCarriesTheLauncherHeaders) {
    server.handle("/h", [](const TestRequest&) { return TestResponse::text("hello"); });
    auto fetched = get(server.url("/h"));
    ASSERT_TRUE(fetched) << fetched.error();
    EXPECT_EQ(fetched->status, 200);
    EXPECT_EQ(fetched->body, "hello");
    ASSERT_TRUE(run(fetch(http_client(), server.url("/h"), "bytes=3-")));

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& r : requests) {
        EXPECT_EQ(r.method, "GET");
        EXPECT_EQ(r.header("User-Agent"), "VelkorLauncher/0.3.1");
        EXPECT_EQ(r.header("Accept"), "*/*");
        EXPECT_FALSE(r.header("Accept-Encoding"));
        EXPECT_FALSE(r.header("TE"));
    }
    EXPECT_FALSE(requests[0].header("Range"));
    EXPECT_EQ(requests[1].header("Range"), "bytes=3-");
}

TEST_F(HttpClientTest, DefaultClientSendsNoUserAgent) {
    auto fetched = get(server.url("/status/204"), make_http_client(ClientOptions{}));
    ASSERT_TRUE(fetched) << fetched.error();
    EXPECT_EQ(fetched->status, 204);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_FALSE(requests[0].header("User-Agent"));
    EXPECT_EQ(requests[0].header("Accept"), "*/*");
    EXPECT_FALSE(requests[0].header("Accept-Encoding"));
}

TEST_F(HttpClientTest, StatusCheckTexts) {
    const std::string p = std::to_string(server.port());
    struct Row {
        std::string url;
        std::string error;  // empty: passes with `status`
        int status = 0;
    };
    const std::vector<Row> rows = {
        {server.url("/status/404"),
         "HTTP status client error (404 Not Found) for url (" + server.url("/status/404") + ")"},
        {server.url("/status/503"), "HTTP status server error (503 Service Unavailable) for url (" +
                                        server.url("/status/503") + ")"},
        {server.url("/status/404/Gone%20Fishing"),
         "HTTP status client error (404 Gone Fishing) for url (" +
             server.url("/status/404/Gone%20Fishing") + ")"},
        {server.url("/status/500/Internal%20Server%20Error"),
         "HTTP status server error (500 Internal Server Error) for url (" +
             server.url("/status/500/Internal%20Server%20Error") + ")"},
        {server.url("/status/599"),
         "HTTP status server error (599 <unknown status code>) for url (" +
             server.url("/status/599") + ")"},
        {server.url("/status/499/Odd"),
         "HTTP status client error (499 Odd) for url (" + server.url("/status/499/Odd") + ")"},
        // Scheme and host lower case in the text.
        {"HTTPS://LOCALHOST:" + p + "/status/400",
         "HTTP status client error (400 Bad Request) for url (https://localhost:" + p +
             "/status/400)"},
        // The URL that answered, after redirects.
        {server.url("/redirect/2/status/410"),
         "HTTP status client error (410 Gone) for url (" + server.url("/status/410") + ")"},
        {server.url("/status/399"), "", 399},
        {server.url("/status/302"), "", 302},  // no Location: not followed, passes
        {server.url("/status/600"), "", 600},
    };
    for (const auto& row : rows) {
        auto fetched = get(row.url);
        if (row.error.empty()) {
            ASSERT_TRUE(fetched) << row.url << ": " << fetched.error();
            EXPECT_EQ(fetched->status, row.status) << row.url;
        } else {
            ASSERT_FALSE(fetched) << row.url;
            EXPECT_EQ(fetched.error(), row.error);
        }
    }
}

TEST_F(HttpClientTest, FollowsTenRedirectsAndRefusesTheEleventh) {
    server.handle("/done", [](const TestRequest&) { return TestResponse::text("arrived"); });
    auto ten = get(server.url("/redirect/10/done"));
    ASSERT_TRUE(ten) << ten.error();
    EXPECT_EQ(ten->body, "arrived");
    EXPECT_EQ(server.request_count(), 11u);

    auto eleven = get(server.url("/redirect/11/done"));
    ASSERT_FALSE(eleven);
    EXPECT_EQ(eleven.error(),
              "error following redirect for url (" + server.url("/redirect/1/done") + ")");
    EXPECT_EQ(server.request_count(), 11u + 11u);

    // A redirect to itself stops the same way; the requests went over one connection.
    server.handle("/loop", [](const TestRequest&) { return TestResponse::redirect("/loop#x"); });
    server.clear_requests();
    auto loop = get(server.url("/loop"));
    ASSERT_FALSE(loop);
    EXPECT_EQ(loop.error(), "error following redirect for url (" + server.url("/loop#x") + ")");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 11u);
    for (const auto& r : requests) {
        EXPECT_EQ(r.target, "/loop");
        EXPECT_EQ(r.connection, requests[0].connection);
    }
}

TEST_F(HttpClientTest, RedirectNotFollowedIsTheResponse) {
    // Only 301, 302, 303, 307 and 308 redirect, and only to a Location that leads to a URL.
    struct Row {
        int status;
        std::string location;  // empty: none sent
    };
    const std::vector<Row> rows = {
        {302, "http://[::1"}, {301, "https://a b/"}, {302, ""},      {300, "/done"},
        {304, "/done"},       {305, "/done"},        {306, "/done"}, {399, "/done"},
    };
    server.handle("/done", [](const TestRequest&) { return TestResponse::text("followed"); });
    for (const auto& row : rows) {
        server.handle("/r", [row](const TestRequest&) {
            TestResponse r = TestResponse::status_only(row.status);
            if (!row.location.empty()) r.headers.emplace_back("Location", row.location);
            r.body = "the redirect's own body";
            return r;
        });
        server.clear_requests();
        const auto fetched = get(server.url("/r"));
        ASSERT_TRUE(fetched) << row.status << " " << row.location << ": " << fetched.error();
        EXPECT_EQ(fetched->status, row.status);
        EXPECT_EQ(fetched->body, row.status == 304 ? "" : "the redirect's own body")
            << row.status;  // no body follows a 304 in HTTP
        EXPECT_EQ(server.request_count(), 1u) << row.status << " " << row.location;
    }
}

TEST_F(HttpClientTest, RedirectsRepeatTheGetWithItsHeaders) {
    server.handle("/done", [](const TestRequest& r) { return test::serve_bytes(r, "0123456789"); });
    for (const int status : {301, 302, 303, 307, 308}) {
        server.handle("/r", [status](const TestRequest&) {
            TestResponse r = TestResponse::redirect("/done", status);
            r.body = std::string(1000, 'r');
            return r;
        });
        server.clear_requests();
        auto fetched = run(fetch(http_client(), server.url("/r"), "bytes=4-"));
        ASSERT_TRUE(fetched) << status << ": " << fetched.error();
        EXPECT_EQ(fetched->status, 206) << status;
        EXPECT_EQ(fetched->body, "456789") << status;
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 2u) << status;
        EXPECT_EQ(requests[1].method, "GET") << status;
        EXPECT_EQ(requests[1].header("Range"), "bytes=4-") << status;
        EXPECT_EQ(requests[1].header("User-Agent"), "VelkorLauncher/0.3.1") << status;
        EXPECT_EQ(requests[1].header("Accept"), "*/*") << status;
        EXPECT_FALSE(requests[1].header("Accept-Encoding")) << status;
        EXPECT_EQ(requests[1].connection, requests[0].connection) << status;
    }
}

TEST_F(HttpClientTest, RedirectTargetsThatCannotBeFetched) {
    const std::string gone =
        "https://127.0.0.1:" + std::to_string(test::unused_port()) + "/gone?x y";
    struct Row {
        std::string location;
        std::string error;
    };
    const std::vector<Row> rows = {
        {"ftp://127.0.0.1/x", "error sending request for url (ftp://127.0.0.1/x)"},
        {"mailto:a@b", "error sending request for url (mailto:a@b)"},
        {gone, "error sending request for url (" + gone.substr(0, gone.size() - 4) + "?x%20y)"},
        // The server speaks TLS only.
        {server.url("/plain").replace(0, 5, "http"), "error sending request for url (http://" +
                                                         test::loopback_host() + ":" +
                                                         std::to_string(server.port()) + "/plain)"},
    };
    for (const auto& row : rows) {
        server.handle("/r",
                      [row](const TestRequest&) { return TestResponse::redirect(row.location); });
        auto fetched = get(server.url("/r"));
        ASSERT_FALSE(fetched) << row.location;
        EXPECT_EQ(fetched.error(), row.error);
    }
}

TEST_F(HttpClientTest, UnreachablePortIsASendingError) {
    const std::string url =
        "https://127.0.0.1:" + std::to_string(test::unused_port()) + "/api/status";
    auto fetched = get(url);
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error(), "error sending request for url (" + url + ")");
}

TEST_F(HttpClientTest, CertificateOutsideTheRootListIsRefused) {
    TestServer other(TestServer::Options{.untrusted_certificate = true});
    auto fetched = get(other.url("/status/200"));
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error(), "error sending request for url (" + other.url("/status/200") + ")");
    EXPECT_EQ(other.request_count(), 0u);
}

// A slow connection set-up is the connect time-out's to bound, not the stall limit's.
TEST_F(HttpClientTest, StallLimitCountsFromTheSentRequest) {
    TestServer slow(TestServer::Options{.handshake_delay = std::chrono::milliseconds(1500)});
    slow.handle("/h", [](const TestRequest&) { return TestResponse::text("hello"); });
    ClientOptions options;
    options.connect_timeout_ms = 15000;
    options.stall_limit = std::chrono::milliseconds(300);
    auto fetched = get(slow.url("/h"), make_http_client(options));
    ASSERT_TRUE(fetched) << fetched.error();
    EXPECT_EQ(fetched->body, "hello");
}

TEST_F(HttpClientTest, ConnectTimeOutCoversTheTlsHandshake) {
    TestServer silent(TestServer::Options{.silent = true});
    auto client = make_http_client(ClientOptions{.user_agent = "x", .connect_timeout_ms = 300});
    auto fetched = get(silent.url("/api/status"), client);
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error(), "error sending request for url (" + silent.url("/api/status") + ")");
    EXPECT_EQ(silent.connection_count(), 1u);
    EXPECT_EQ(silent.request_count(), 0u);
}

TEST_F(HttpClientTest, UrlsThatDoNotParseAreBuilderErrors) {
    for (const char* url : {"not a url", "https://a b/", "https://h:65536/", "https://[::1/",
                            "https://u@/x", "https://1.2.3.4.5/"}) {
        auto fetched = get(url);
        ASSERT_FALSE(fetched) << url;
        EXPECT_EQ(fetched.error(), "builder error") << url;
    }
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(HttpClientTest, TheSerialisedUrlIsSentAndShown) {
    const std::string origin = server.origin();
    struct Row {
        std::string url;
        std::string target;  // as the server received it
        std::string shown;   // in the 404 text
    };
    const std::vector<Row> rows = {
        {origin + "/é x\"<>", "/%C3%A9%20x%22%3C%3E", origin + "/%C3%A9%20x%22%3C%3E"},
        {origin + "/q?a b\"'<>é#f g\"", "/q?a%20b%22%27%3C%3E%C3%A9",
         origin + "/q?a%20b%22%27%3C%3E%C3%A9#f%20g%22"},
        {origin + "/a|b^c[d]'(e)*!$&+,;=:@~%41?x`{}|\\^", "/a|b^c[d]'(e)*!$&+,;=:@~%41?x`{}|\\^",
         origin + "/a|b^c[d]'(e)*!$&+,;=:@~%41?x`{}|\\^"},
        {"\t " + origin + "/a\tb\nc\r/ \n", "/abc/", origin + "/abc/"},
        {"HTTPS:\\\\" + test::loopback_host() + ":" + std::to_string(server.port()) +
             "\\a\\..\\%2E\\b",
         "/b", origin + "/b"},
        {origin, "/", origin + "/"},
    };
    for (const auto& row : rows) {
        server.clear_requests();
        auto fetched = get(row.url);
        ASSERT_FALSE(fetched) << row.url;
        EXPECT_EQ(fetched.error(),
                  "HTTP status client error (404 Not Found) for url (" + row.shown + ")");
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u) << row.url;
        EXPECT_EQ(requests[0].target, row.target);
    }
}

TEST_F(HttpClientTest, RedirectTargetIsSentAndShownSerialised) {
    const std::string origin = server.origin();
    const std::string port = std::to_string(server.port());
    const std::string host = test::loopback_host();
    struct Row {
        std::string location;  // from /dir/moved
        std::string target;    // as the server received it
        std::string shown;     // in the 404 text
    };
    const std::vector<Row> rows = {
        {"/é x\"<>?q r", "/%C3%A9%20x%22%3C%3E?q%20r", "/%C3%A9%20x%22%3C%3E?q%20r"},
        {"x y'`{}|^?a b'`{}|^", "/dir/x%20y'%60%7B%7D|^?a%20b%27`{}|^",
         "/dir/x%20y'%60%7B%7D|^?a%20b%27`{}|^"},
        {"?k=é v", "/dir/moved?k=%C3%A9%20v", "/dir/moved?k=%C3%A9%20v"},
        {"../a/./b/%2e%2E/c", "/a/c", "/a/c"},
        {"\\\\" + host + ":" + port + "\\s\\t", "/s/t", "/s/t"},
        {"\xff\xfe", "/dir/%FF%FE", "/dir/%FF%FE"},
        {"/f#frag ment", "/f", "/f#frag%20ment"},
        {"HTTPS://" + host + ":" + port + "/Up/%41", "/Up/%41", "/Up/%41"},
    };
    for (const auto& row : rows) {
        server.handle("/dir/moved", [row](const TestRequest& r) {
            return r.target == "/dir/moved" ? TestResponse::redirect(row.location)
                                            : TestResponse::status_only(404);
        });
        server.clear_requests();
        auto fetched = get(server.url("/dir/moved#start"));
        ASSERT_FALSE(fetched) << row.location;
        EXPECT_EQ(fetched.error(),
                  "HTTP status client error (404 Not Found) for url (" + origin + row.shown + ")");
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 2u) << row.location;
        EXPECT_EQ(requests[1].target, row.target);
    }
}

TEST_F(HttpClientTest, InternationalHostIsShownInItsAsciiForm) {
    auto fetched = get("https://Bücher.Invalid/é");
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error(),
              "error sending request for url (https://xn--bcher-kva.invalid/%C3%A9)");
}

TEST_F(HttpClientTest, DefaultPortIsLeftOutOfTheText) {
    // Nothing listens on 443 here; the text shows the URL without its default port.
    auto fetched = get("https://127.0.0.1:443/x");
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error(), "error sending request for url (https://127.0.0.1/x)");
}

TEST_F(HttpClientTest, BodyThatBreaksOffIsADecodingError) {
    server.handle("/cut", [](const TestRequest&) {
        TestResponse r = TestResponse::text(std::string(100000, 'x'));
        r.cut_after = 5000;
        return r;
    });
    auto fetched = get(server.url("/cut"));
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error(), "error decoding response body");
}

TEST_F(HttpClientTest, ConnectionClosedAroundTheHead) {
    // Closed right after the head: a broken body.
    server.set_response_filter([](const TestRequest&, TestResponse& r) {
        r.status = 200;
        r.cut_after = 0;
        r.body = "abc";
    });
    auto fetched = get(server.url("/x"));
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error(), "error decoding response body");

    // Closed before any answer: the request failed.
    server.set_response_filter(
        [](const TestRequest&, TestResponse& r) { r.drop_connection = true; });
    fetched = get(server.url("/y"));
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error(), "error sending request for url (" + server.url("/y") + ")");
}

TEST_F(HttpClientTest, RangeAnsweredWithPartialContent) {
    server.handle("/data", [](const TestRequest& r) { return test::serve_bytes(r, "0123456789"); });
    auto fetched = run(fetch(http_client(), server.url("/data"), "bytes=4-"));
    ASSERT_TRUE(fetched) << fetched.error();
    EXPECT_EQ(fetched->status, 206);
    EXPECT_EQ(fetched->body, "456789");
}

TEST_F(HttpClientTest, SeveralRequestsAtOnceShareOneClient) {
    std::string big;
    for (int i = 0; i < 3 * 1024 * 1024; ++i) big += static_cast<char>('a' + i % 26);
    server.handle("/big", [big](const TestRequest&) { return TestResponse::text(big); });
    auto client = http_client();
    auto all = run([&]() -> asio::awaitable<std::vector<std::expected<Fetched, std::string>>> {
        auto executor = co_await asio::this_coro::executor;
        std::vector<std::expected<Fetched, std::string>> results(4);
        int done = 0;
        asio::steady_timer wake(executor, asio::steady_timer::time_point::max());
        for (int i = 0; i < 4; ++i)
            asio::co_spawn(executor, fetch(client, server.url("/big")),
                           [&, i](std::exception_ptr, auto r) {
                               results[i] = std::move(r);
                               if (++done == 4) wake.cancel();
                           });
        asio::error_code ec;
        co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        co_return results;
    }());
    for (const auto& r : all) {
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->body, big);
    }
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 4u);
}

TEST_F(HttpClientTest, ConnectionsAreReusedWithinOneClient) {
    auto client = http_client();
    ASSERT_TRUE(get(server.url("/status/200"), client));
    ASSERT_TRUE(get(server.url("/status/200"), client));
    EXPECT_EQ(server.connection_count(), 1u);
    ASSERT_TRUE(get(server.url("/status/200")));
    EXPECT_EQ(server.connection_count(), 2u);
}

// More overlapping requests than the client has event threads: each gets its own body over a
// connection of its own, and a later request finds one of them idle.
TEST_F(HttpClientTest, OverlappingRequestsEachGetTheirBodyAndLeaveConnectionsForLaterOnes) {
    constexpr int kRequests = 6;
    std::vector<std::string> bodies;
    for (int i = 0; i < kRequests; ++i) {
        std::string body(256 * 1024 + i * 1000, '\0');
        for (size_t k = 0; k < body.size(); ++k) body[k] = static_cast<char>('a' + (k + i) % 26);
        server.handle("/b" + std::to_string(i),
                      [body](const TestRequest&) { return TestResponse::text(body); });
        bodies.push_back(std::move(body));
    }
    auto client = http_client();
    auto all = run([&]() -> asio::awaitable<std::vector<std::expected<Fetched, std::string>>> {
        auto executor = co_await asio::this_coro::executor;
        std::vector<std::expected<Fetched, std::string>> results(kRequests);
        int done = 0;
        asio::steady_timer wake(executor, asio::steady_timer::time_point::max());
        for (int i = 0; i < kRequests; ++i)
            asio::co_spawn(executor, fetch(client, server.url("/b" + std::to_string(i))),
                           [&, i](std::exception_ptr, auto r) {
                               results[i] = std::move(r);
                               if (++done == kRequests) wake.cancel();
                           });
        asio::error_code ec;
        co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        co_return results;
    }());
    for (int i = 0; i < kRequests; ++i) {
        ASSERT_TRUE(all[i]) << all[i].error();
        EXPECT_EQ(all[i]->body, bodies[i]) << i;
    }
    EXPECT_EQ(server.connection_count(), static_cast<size_t>(kRequests));
    auto again = get(server.url("/b0"), client);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->body, bodies[0]);
    EXPECT_EQ(server.connection_count(), static_cast<size_t>(kRequests));
}

// Pieces far below the hand-over size reach a waiting reader as they come, not at the end.
TEST_F(HttpClientTest, PiecesOfASlowBodyArriveAsTheyCome) {
    const std::string body(4000, 'd');
    server.handle("/drip", [body](const TestRequest&) {
        TestResponse r = TestResponse::text(body);
        r.chunk_size = 1000;
        r.chunk_delay = std::chrono::milliseconds(300);
        return r;
    });
    auto client = http_client();
    auto got =
        run([&]() -> asio::awaitable<std::expected<std::pair<std::string, int>, std::string>> {
            auto response = co_await client->get(server.url("/drip"));
            if (!response) co_return std::unexpected(response.error());
            std::string received;
            int pieces = 0;
            for (;;) {
                auto piece = co_await (*response)->next_piece();
                if (!piece) co_return std::unexpected(piece.error());
                if (!*piece) co_return std::pair{received, pieces};
                received += **piece;
                ++pieces;
            }
        }());
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->first, body);
    EXPECT_GE(got->second, 3);
}

TEST_F(HttpClientTest, PiecesStayBoundedForASlowReader) {
    const std::string body(8 * 1024 * 1024, 'z');
    server.handle("/big", [body](const TestRequest&) { return TestResponse::text(body); });
    auto result = run([&]() -> asio::awaitable<std::pair<size_t, size_t>> {
        auto client = http_client();
        const std::string url = server.url("/big");
        auto response = co_await client->get(url);
        size_t total = 0, largest = 0;
        auto executor = co_await asio::this_coro::executor;
        for (;;) {
            // Let the transfer run ahead of the reader.
            asio::steady_timer pause(executor, std::chrono::milliseconds(2));
            co_await pause.async_wait(asio::use_awaitable);
            auto piece = co_await (*response)->next_piece();
            if (!piece || !*piece) break;
            total += (*piece)->size();
            largest = std::max(largest, (*piece)->size());
        }
        co_return std::pair{total, largest};
    }());
    EXPECT_EQ(result.first, body.size());
    EXPECT_LE(result.second, 512u * 1024u);
}

TEST_F(HttpClientTest, BodiesReadWholeStopAtTheirCap) {
    struct Case {
        const char* name;
        size_t body;  // bytes sent; 0: without end
        size_t cap;
        std::string error;  // empty: the body arrives whole
    };
    const Case cases[] = {
        {"one below", 1024 * 1024 - 1, 1024 * 1024, ""},
        {"exactly the cap", 1024 * 1024, 1024 * 1024, ""},
        {"one over", 1024 * 1024 + 1, 1024 * 1024, "response body larger than 1 MiB"},
        {"a cap in bytes", 1001, 1000, "response body larger than 1000 bytes"},
        {"endless", 0, 1024 * 1024, "response body larger than 1 MiB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.handle("/body", [&](const TestRequest&) {
            TestResponse r = TestResponse::text(std::string(c.body == 0 ? 4096 : c.body, 'b'));
            r.endless = c.body == 0;
            return r;
        });
        const std::string url = server.url("/body");
        auto body = run([&]() -> asio::awaitable<std::expected<std::string, std::string>> {
            auto client = http_client();
            auto response = co_await client->get(url);
            if (!response) co_return std::unexpected(response.error());
            co_return co_await (*response)->bytes(c.cap);
        }());
        if (c.error.empty()) {
            ASSERT_TRUE(body) << body.error();
            EXPECT_EQ(body->size(), c.body);
        } else {
            ASSERT_FALSE(body);
            EXPECT_EQ(body.error(), c.error + " for url (" + url + ")");
        }
    }
}

// Silence fails a request after the stall limit; a slow but moving body, or a reader that holds
// the transfer paused for longer than the limit, is never cut.
TEST_F(HttpClientTest, StallLimitEndsOnlyASilentTransfer) {
    struct Case {
        const char* name;
        std::function<void(TestResponse&)> pace;
        std::chrono::milliseconds reader_pause;  // before the reader takes its second piece
        bool cut;
    };
    const Case cases[] = {
        {"silent after the head", [](TestResponse& r) { r.stall_after = 1; },
         std::chrono::milliseconds(0), true},
        {"drip below the limit",
         [](TestResponse& r) {
             r.chunk_size = 512;
             r.chunk_delay = std::chrono::milliseconds(300);
         },
         std::chrono::milliseconds(0), false},
        {"slow reader", [](TestResponse&) {}, std::chrono::milliseconds(2000), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string body(c.reader_pause.count() > 0 ? 4 * 1024 * 1024 : 2048, 's');
        server.handle("/paced", [body, pace = c.pace](const TestRequest&) {
            TestResponse r = TestResponse::text(body);
            pace(r);
            return r;
        });
        const std::string url = server.url("/paced");
        ClientOptions options;
        options.stall_limit = std::chrono::milliseconds(800);
        auto client = make_http_client(options);
        auto got = run([&]() -> asio::awaitable<std::expected<size_t, std::string>> {
            auto response = co_await client->get(url);
            if (!response) co_return std::unexpected(response.error());
            auto executor = co_await asio::this_coro::executor;
            size_t total = 0;
            for (int n = 0;; ++n) {
                if (n == 1) {
                    asio::steady_timer pause(executor, c.reader_pause);
                    co_await pause.async_wait(asio::use_awaitable);
                }
                auto piece = co_await (*response)->next_piece();
                if (!piece) co_return std::unexpected(piece.error());
                if (!*piece) co_return total;
                total += (*piece)->size();
            }
        }());
        server.release_stalled();
        if (c.cut) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), "no data received for 800 ms for url (" + url + ")");
        } else {
            ASSERT_TRUE(got) << got.error();
            EXPECT_EQ(*got, body.size());
        }
    }
}

// A redirect's body is not part of the answer: one that is large, endless or held back is left,
// and the cap and the stall limit apply to the target's response alone.
TEST_F(HttpClientTest, RedirectBodyIsLeftBehind) {
    struct Case {
        const char* name;
        std::function<void(TestResponse&)> body;
    };
    const Case cases[] = {
        {"larger than the cap", [](TestResponse& r) { r.body = std::string(2 << 20, 'r'); }},
        {"endless",
         [](TestResponse& r) {
             r.body = std::string(4096, 'e');
             r.endless = true;
         }},
        {"held back",
         [](TestResponse& r) {
             r.body = std::string(1000, 'h');
             r.stall_after = 10;
         }},
    };
    server.handle("/done", [](const TestRequest&) { return TestResponse::text("arrived"); });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.handle("/r", [body = c.body](const TestRequest&) {
            TestResponse r = TestResponse::redirect("/done");
            body(r);
            return r;
        });
        ClientOptions options;
        options.stall_limit = std::chrono::milliseconds(800);
        auto client = make_http_client(options);
        const std::string url = server.url("/r");
        auto body = run([&]() -> asio::awaitable<std::expected<std::string, std::string>> {
            auto response = co_await client->get(url);
            if (!response) co_return std::unexpected(response.error());
            co_return co_await (*response)->bytes(1 << 20);
        }());
        server.release_stalled();
        ASSERT_TRUE(body) << body.error();
        EXPECT_EQ(*body, "arrived");
    }
}

TEST_F(HttpClientTest, HeadArrivesWhileTheServerHoldsTheBody) {
    server.handle("/slow", [](const TestRequest&) {
        TestResponse r = TestResponse::text("the body");
        r.stall_after = 0;
        return r;
    });
    auto client = http_client();
    auto body = run([&]() -> asio::awaitable<std::string> {
        const std::string url = server.url("/slow");
        auto response = co_await client->get(url);
        EXPECT_TRUE(response);
        if (!response) co_return "";
        EXPECT_EQ((*response)->status(), 200);
        EXPECT_TRUE(server.wait_stalled(1));
        server.release_stalled();
        auto all = co_await (*response)->bytes(kAnySize);
        co_return all ? *all : all.error();
    }());
    EXPECT_EQ(body, "the body");
}

TEST_F(HttpClientTest, ResponseOutlivesItsClient) {
    server.handle("/b",
                  [](const TestRequest&) { return TestResponse::text(std::string(300000, 'q')); });
    auto body = run([&]() -> asio::awaitable<std::string> {
        std::unique_ptr<HttpResponse> response;
        {
            auto client = http_client();
            const std::string url = server.url("/b");
            auto r = co_await client->get(url);
            if (!r) co_return r.error();
            response = std::move(*r);
        }
        auto all = co_await response->bytes(kAnySize);
        co_return all ? *all : all.error();
    }());
    EXPECT_EQ(body, std::string(300000, 'q'));
}

TEST_F(HttpClientTest, DroppedResponseStopsItsTransfer) {
    server.handle("/endless", [](const TestRequest&) {
        TestResponse r = TestResponse::text(std::string(1000, 'e'));
        r.stall_after = 10;
        return r;
    });
    auto client = http_client();
    auto status = run([&]() -> asio::awaitable<int> {
        const std::string url = server.url("/endless");
        auto response = co_await client->get(url);
        co_return response ? (*response)->status() : 0;
    }());
    EXPECT_EQ(status, 200);
    client.reset();  // joins the event thread; must not hang on the held transfer
}

TEST_F(HttpClientTest, ProxyFromTheEnvironmentSeesTheTunnel) {
    for (const char* variable : {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) {
        test::TestConnectProxy proxy;
        std::shared_ptr<HttpClient> client;
        {
            test::ScopedEnv set(variable, proxy.url());
            client = http_client();  // read when the client is built
        }
        auto fetched = get(server.url("/status/200"), client);
        ASSERT_TRUE(fetched) << variable << ": " << fetched.error();
        const auto lines = proxy.request_lines();
        ASSERT_EQ(lines.size(), 1u) << variable;
        EXPECT_EQ(lines[0], "CONNECT " + test::loopback_host() + ":" +
                                std::to_string(server.port()) + " HTTP/1.1");
    }
}

TEST_F(HttpClientTest, NoProxyExceptionsAndPlainHttpProxyVariables) {
    test::TestConnectProxy proxy;
    {
        test::ScopedEnv set("HTTPS_PROXY", proxy.url());
        test::ScopedEnv except("NO_PROXY", test::loopback_host());
        ASSERT_TRUE(get(server.url("/status/200")));
    }
    {
        // HTTP_PROXY applies to http URLs only.
        test::ScopedEnv set("HTTP_PROXY", proxy.url());
        ASSERT_TRUE(get(server.url("/status/200")));
    }
    EXPECT_TRUE(proxy.request_lines().empty());
}

TEST_F(HttpClientTest, ProxyIsChosenForEachRedirectTarget) {
    if (test::loopback_host() == "localhost")
        GTEST_SKIP()
            << "needs a second name for the loopback host, and Schannel takes localhost only";
    const std::string port = std::to_string(server.port());
    server.handle("/r", [port](const TestRequest&) {
        return TestResponse::redirect("https://localhost:" + port + "/status/200");
    });
    for (const bool excepted : {false, true}) {
        test::TestConnectProxy proxy;
        std::shared_ptr<HttpClient> client;
        {
            test::ScopedEnv set("HTTPS_PROXY", proxy.url());
            test::ScopedEnv except("NO_PROXY", excepted ? "localhost" : "");
            client = http_client();
        }
        auto fetched = get(server.url("/r"), client);
        ASSERT_TRUE(fetched) << fetched.error();
        EXPECT_EQ(fetched->status, 200);
        std::vector<std::string> expected = {"CONNECT 127.0.0.1:" + port + " HTTP/1.1"};
        if (!excepted) expected.push_back("CONNECT localhost:" + port + " HTTP/1.1");
        EXPECT_EQ(proxy.request_lines(), expected) << excepted;
    }
}

TEST_F(HttpClientTest, UnreachableProxyIsASendingError) {
    test::ScopedEnv set("HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(test::unused_port()));
    auto fetched = get(server.url("/api/status"));
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error(), "error sending request for url (" + server.url("/api/status") + ")");
}

}  // namespace
}  // namespace velkor
