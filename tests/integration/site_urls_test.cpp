// URLs through the headless driver: the request target the site received and the text of the
// answer, for site bases and redirects with characters a browser encodes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/invoke_session.h"
#include "support/temp_prefix.h"
#include "support/test_ca.h"
#include "support/test_server.h"

namespace velkor {
namespace {

using test::TestRequest;
using test::TestResponse;
using test::TestServer;

TEST(SiteUrls, SentAndShownSerialised) {
    test::TempPrefix prefix;
    TestServer server;
    const std::string origin = server.origin();
    const std::string port = std::to_string(server.port());
    server.handle("/moved/api/status",
                  [](const TestRequest&) { return TestResponse::redirect("/é x\"<>?q r'"); });
    struct Row {
        std::string site_base;
        std::string target;  // as the site received it last; empty: no request
        std::string error;
    };
    const std::vector<Row> rows = {
        {origin + "/é x\"<>", "/%C3%A9%20x%22%3C%3E/api/status",
         "HTTP status client error (404 Not Found) for url (" + origin +
             "/%C3%A9%20x%22%3C%3E/api/status)"},
        {" \t" + origin + "/a\tb\nc", "/abc/api/status",
         "HTTP status client error (404 Not Found) for url (" + origin + "/abc/api/status)"},
        {"HTTPS://" + test::loopback_host() + ":0" + port + "/%e9/./x/..", "/%e9/api/status",
         "HTTP status client error (404 Not Found) for url (" + origin + "/%e9/api/status)"},
        // The redirect target goes out as the text shows it.
        {origin + "/moved", "/%C3%A9%20x%22%3C%3E?q%20r%27",
         "HTTP status client error (404 Not Found) for url (" + origin +
             "/%C3%A9%20x%22%3C%3E?q%20r%27)"},
        {"https://Bücher.invalid", "",
         "error sending request for url (https://xn--bcher-kva.invalid/api/status)"},
        {"https://a b", "", "builder error"},
    };
    for (const auto& row : rows) {
        server.clear_requests();
        test::InvokeSession session(
            {.args = {"--site-base", row.site_base, "--roots", test::test_ca().ca_cert_path}});
        const auto reply = session.call("site", {{"path", "/api/status"}});
        ASSERT_TRUE(reply.answered) << row.site_base;
        EXPECT_FALSE(reply.ok) << row.site_base;
        EXPECT_EQ(reply.error, row.error) << row.site_base;
        if (!row.target.empty()) {
            const auto requests = server.requests();
            ASSERT_FALSE(requests.empty()) << row.site_base;
            EXPECT_EQ(requests.back().target, row.target);
        }
        EXPECT_EQ(session.wait_exit(), 0);
    }
}

}  // namespace
}  // namespace velkor
