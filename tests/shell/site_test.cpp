/*
 * Tests the site command, which fetches one of two fixed paths from the configured site base over
 * HTTPS. It answers with the response re-written as compact JSON, or with an error text. site()
 * builds a Call whose respond callback fills a promise, then runs spawn_site_command and waits up
 * to 60 seconds. Before each SiteTest test, the fixture trusts the test CA and points site_base at
 * a local TestServer; serve() sets the /api/status reply. The tests cover exact-path checks made
 * before connecting, argument errors, headers, JSON normalisation and its limits, failure texts,
 * unfollowed redirects, a 101 reply and the route through the driver.
 */
#include "shell/site.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "platform/text.h"
#include "shell/http_json.h"
#include "shell/settings.h"
#include "support/invoke_session.h"
#include "support/test_ca.h"
#include "support/test_server.h"

namespace velkor {
namespace {

using test::TestRequest;
using test::TestResponse;
using test::TestServer;

// Runs `site` through its command body and waits for the answer.
Answer site(nlohmann::json args) {
    // The promise is shared so the respond callback, wherever it runs, keeps it alive.
    auto promise = std::make_shared<std::promise<Answer>>();
    auto answer = promise->get_future();
    Call call;
    call.name = "site";
    call.args = std::move(args);
    call.respond = [promise](Answer a) { promise->set_value(std::move(a)); };
    spawn_site_command(std::move(call));
    if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "no answer";
        // A timeout returns a failure answer instead of blocking on get().
        return Answer::failure("no answer");
    }
    return answer.get();
}

Answer site_path(const std::string& path) {
    return site({{"path", path}});
}

class SiteTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Trusting the test CA lets the TestServer's certificate pass verification.
        test::trust_test_ca();
        // Only site_base changes; the copy is installed as the active settings for the test.
        Settings s = settings();
        s.site_base = server.origin();
        set_settings(std::move(s));
    }
    // Answers /api/status with this body (status 200 unless given).
    void serve(std::string body, int status = 200) {
        // The loops below call serve again for each row and expect the next request to get the new
        // body and status.
        server.handle("/api/status", [body, status](const TestRequest&) {
            TestResponse r = TestResponse::json(body);
            r.status = status;
            return r;
        });
    }
    TestServer server;
};

TEST_F(SiteTest, OnlyTheTwoPathsAreAllowed) {
    serve("{}");
    // Near misses, each to be rejected: a trailing slash, other case, a query, no leading slash,
    // empty, surrounding blanks, a prefix, a double slash, a fragment.
    for (const char* path :
         {"/api/status/", "/API/STATUS", "/api/status?x=1", "api/status", "", "/api/launcher/news/",
          " /api/status", "/api/status ", "/api/launcher", "/api//status", "/api/status#"}) {
        const Answer a = site_path(path);
        EXPECT_FALSE(a.ok) << path;
        EXPECT_EQ(a.value, "not allowed") << path;
    }
    // Both counts are zero, so the path check happens before any connection.
    EXPECT_EQ(server.connection_count(), 0u);
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(SiteTest, PathMissingOrNotAString) {
    // An absent path, a number and null each give the invalid-args prefix.
    for (const auto& args : {nlohmann::json::object(), nlohmann::json{{"path", 5}},
                             nlohmann::json{{"path", nullptr}}}) {
        const Answer a = site(args);
        EXPECT_FALSE(a.ok);
        EXPECT_TRUE(a.value.starts_with("invalid args `path` for command `site`: ")) << a.value;
    }
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(SiteTest, BothPathsAreFetchedWithTheLauncherHeaders) {
    serve(R"({"online":true,"players":12})");
    server.handle("/api/launcher/news",
                  [](const TestRequest&) { return TestResponse::json(R"([{"title":"Patch"}])"); });
    Answer a = site_path("/api/status");
    ASSERT_TRUE(a.ok) << a.value;
    EXPECT_EQ(a.value, R"({"online":true,"players":12})");
    a = site_path("/api/launcher/news");
    ASSERT_TRUE(a.ok) << a.value;
    EXPECT_EQ(a.value, R"([{"title":"Patch"}])");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, "/api/status");
    EXPECT_EQ(requests[1].target, "/api/launcher/news");
    for (const auto& r : requests) {
        EXPECT_EQ(r.header("User-Agent"), "VelkorLauncher/0.3.1");
        EXPECT_EQ(r.header("Accept"), "*/*");
        EXPECT_FALSE(r.header("Accept-Encoding"));
    }
    // Every call builds its own client, so nothing is reused.
    EXPECT_EQ(server.connection_count(), 2u);
}

TEST_F(SiteTest, BodiesAndWhatThePageReceives) {
    struct Row {
        std::string body;
        std::string answer;  // empty: "error decoding response body"
    };
    // 127 nested arrays pass and 128 fail, so the accepted depth stops at 127.
    const std::string deep127 = std::string(127, '[') + std::string(127, ']');
    const std::string deep128 = std::string(128, '[') + std::string(128, ']');
    // Accepted rows show whitespace dropped, keys sorted, the last duplicate winning, exponent
    // numbers becoming floats, integers kept up to the 64-bit limits, 2^64 turned into a float,
    // and -0 into 0. Rejected rows include non-JSON, trailing data, an embedded NUL, an
    // out-of-range number, leading stray bytes, invalid bytes in a string, single quotes, a
    // trailing comma and NaN.
    const std::vector<Row> rows = {
        {"[]", "[]"},
        {"null", "null"},
        {"5", "5"},
        {"\"text\"", "\"text\""},
        {"true", "true"},
        {" \r\n\t{ \"b\" : 1 , \"a\" : [ true , false ] }\n ", R"({"a":[true,false],"b":1})"},
        {R"({"z":{"y":1,"x":2},"a":0})", R"({"a":0,"z":{"x":2,"y":1}})"},
        {R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
        {"1e2", "100.0"},
        {"[1.0,1.5,-2.5E+3,0.1,1e-7,1E16,1e15,-0.0,0.00001,123.456e-2]",
         "[1.0,1.5,-2500.0,0.1,1e-7,1e16,1000000000000000.0,-0.0,0.00001,1.23456]"},
        {"[18446744073709551615,-9223372036854775808,18446744073709551616,-0]",
         "[18446744073709551615,-9223372036854775808,1.8446744073709552e19,0]"},
        {R"("\u00e9\n\"\/")", "\"\xC3\xA9\\n\\\"/\""},
        {deep127, deep127},
        {deep128, ""},
        {"<html><body>down</body></html>", ""},
        {"", ""},
        {"   ", ""},
        {"[1] x", ""},
        {std::string("{\"a\":1}\0<html>", 14), ""},
        {std::string("[1]\0", 4), ""},
        {"[1]]", ""},
        {"{\"a\":1}{}", ""},
        {"1e400", ""},
        {"\xEF\xBB\xBF{}", ""},
        {"[\"\xFF\"]", ""},
        {"{'a':1}", ""},
        {"[1,]", ""},
        {"NaN", ""},
    };
    for (const auto& row : rows) {
        serve(row.body);
        const Answer a = site_path("/api/status");
        if (row.answer.empty()) {
            EXPECT_FALSE(a.ok) << row.body.substr(0, 40);
            EXPECT_EQ(a.value, "error decoding response body") << row.body.substr(0, 40);
        } else {
            EXPECT_TRUE(a.ok) << row.body.substr(0, 40) << ": " << a.value;
            EXPECT_EQ(a.value, row.answer) << row.body.substr(0, 40);
        }
    }
}

TEST_F(SiteTest, NoContentIsNotJson) {
    // A 204 has no body, and an empty body is not JSON.
    server.handle("/api/status", [](const TestRequest&) { return TestResponse::status_only(204); });
    const Answer a = site_path("/api/status");
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, "error decoding response body");
}

TEST_F(SiteTest, BodyThatBreaksOff) {
    server.handle("/api/status", [](const TestRequest&) {
        TestResponse r = TestResponse::json("[" + std::string(50000, '1') + "]");
        // The server stops after 1000 of the 50002 body bytes, so reading fails and is reported as
        // a decoding error.
        r.cut_after = 1000;
        return r;
    });
    const Answer a = site_path("/api/status");
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, "error decoding response body");
}

TEST_F(SiteTest, FailuresCarryTheClientTexts) {
    serve("{}", 404);
    Answer a = site_path("/api/status");
    EXPECT_FALSE(a.ok);
    // The texts carry the status class, the code with its reason phrase, and the full URL.
    EXPECT_EQ(a.value, "HTTP status client error (404 Not Found) for url (" + server.origin() +
                           "/api/status)");

    serve("{}", 503);
    a = site_path("/api/status");
    EXPECT_EQ(a.value, "HTTP status server error (503 Service Unavailable) for url (" +
                           server.origin() + "/api/status)");

    server.handle("/api/launcher/news",
                  [](const TestRequest&) { return TestResponse::redirect("/redirect/11/x"); });
    a = site_path("/api/launcher/news");
    // The reported URL is the one where following stopped, not the first one requested.
    EXPECT_EQ(a.value, "error following redirect for url (" + server.origin() + "/redirect/2/x)");

    Settings s = settings();
    // Nothing listens on the unused port, so the connection fails and the sending error names the
    // URL.
    s.site_base = "https://127.0.0.1:" + std::to_string(test::unused_port());
    set_settings(s);
    a = site_path("/api/status");
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, "error sending request for url (" + s.site_base + "/api/status)");
}

TEST_F(SiteTest, RedirectThatIsNotFollowedIsAnsweredWithItsBody) {
    // The 3xx passes the status check as it is, and its body is the answer.
    struct Row {
        int status;
        std::string location;
    };
    // Five Location values cannot be followed, being malformed, with a bad port, or empty. 300 is
    // not followed even with a valid target. Each row must answer with the 3xx body after exactly
    // one request.
    const std::vector<Row> rows = {
        {301, "http://[::1"},
        {302, "https://a b/"},
        {307, "https://[::1/x"},
        {308, "https://h:99999/"},
        {303, ""},
        {300, "/api/launcher/news"},
    };
    server.handle("/api/launcher/news",
                  [](const TestRequest&) { return TestResponse::json("\"followed\""); });
    for (const auto& row : rows) {
        server.handle("/api/status", [row](const TestRequest&) {
            TestResponse r = TestResponse::redirect(row.location, row.status);
            r.body = R"({"moved":true,"at":"elsewhere"})";
            return r;
        });
        server.clear_requests();
        const Answer a = site_path("/api/status");
        EXPECT_TRUE(a.ok) << row.status << " " << row.location;
        EXPECT_EQ(a.value, R"({"at":"elsewhere","moved":true})") << row.status;
        EXPECT_EQ(server.request_count(), 1u) << row.status;
    }
}

TEST_F(SiteTest, SwitchingProtocolsEndsWithTheHead) {
    // No body follows a 101 in HTTP; the server keeps the connection open after it.
    server.handle("/api/status", [](const TestRequest&) {
        TestResponse r = TestResponse::status_only(101);
        r.headers = {{"Upgrade", "websocket"}, {"Connection", "Upgrade"}};
        r.body = "{}";
        // The server holds the connection after the head, so the client must finish without
        // waiting for the "{}".
        r.stall_after = 0;
        return r;
    });
    const Answer a = site_path("/api/status");
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, "error decoding response body");
    // Releasing the stalled connection lets the server shut down at teardown.
    server.release_stalled();
}

// float_text uses the shortest digits that round-trip, with ".0" after integral values. Decimal
// form is used from 1e-5 up to below 1e16, and exponent form outside that, with no plus sign or
// leading zeros. 9007199254740993 is not representable, so it prints as 2^53.
TEST(SiteFloats, LayoutOfShortestDigits) {
    const std::vector<std::pair<double, std::string>> rows = {
        {100.0, "100.0"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.5, "1.5"},
        {0.1, "0.1"},
        {1e-5, "0.00001"},
        {1.25e-6, "1.25e-6"},
        {1e16, "1e16"},
        {1.5e16, "1.5e16"},
        {9007199254740993.0, "9007199254740992.0"},
        {123456.789, "123456.789"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e308"},
        {-12.0, "-12.0"},
    };
    for (const auto& [value, expected] : rows)
        EXPECT_EQ(text::float_text(value), expected) << expected;
}

TEST(SiteThroughDriver, AnswersTheSiteJson) {
    TestServer server;
    server.handle("/api/status",
                  [](const TestRequest&) { return TestResponse::json(R"({"up":true,"at":1e2})"); });
    // The driver process is pointed at the server and told to trust the test CA's certificate
    // file.
    test::InvokeSession session(
        {.args = {"--site-base", server.origin(), "--roots", test::test_ca().ca_cert_path}});
    auto reply = session.call("site", {{"path", "/api/status"}});
    ASSERT_TRUE(reply.answered);
    ASSERT_TRUE(reply.ok) << reply.error;
    // 1e2 arrives as 100.0, and the keys come back sorted.
    EXPECT_EQ(reply.value, nlohmann::json::parse(R"({"at":100.0,"up":true})"));
    bool compact = false;
    // Searching the raw lines shows the value travels as compact text.
    for (const auto& line : session.raw_lines())
        compact = compact || line.find(R"({"at":100.0,"up":true})") != std::string::npos;
    EXPECT_TRUE(compact);
    reply = session.call("site", {{"path", "/api/status/"}});
    EXPECT_EQ(reply.error, "not allowed");
    // The rejected second path never reached the server.
    EXPECT_EQ(server.request_count(), 1u);
    EXPECT_EQ(session.wait_exit(), 0);
}

}  // namespace
}  // namespace velkor
