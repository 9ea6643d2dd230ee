/*
 * Table-driven checks of parse_url and resolve_url: each row gives an input and either the exact
 * serialised text expected in the result's text field, or nullopt when no URL may come back. The
 * tables cover percent-encoding per component, whitespace and control trimming, ports, dot
 * segments, credentials, host forms and resolution against a fixed base. A third test checks that
 * the scheme field is lower-cased.
 */
#include "shell/http_url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace velkor::http {
namespace {

using namespace std::string_literals;

TEST(ParseUrl, SerialisesAsBrowsersDo) {
    struct Row {
        std::string input;
        std::optional<std::string> text;  // none: not a URL
    };
    // Worked host numbers: "127.1" puts its last part into the remaining three bytes, giving
    // 127.0.0.1. 4294967295 is 2^32-1, so it fills all four bytes with 255, while 4294967296 no
    // longer fits and is rejected. "08" has a leading zero but 8 is not an octal digit, so it is
    // refused. "0443" loses its zero to give 443, and 443 is then dropped as the https default.
    const std::vector<Row> rows = {
        // Path, query and fragment each percent-encode their own set; "%" stays as written.
        {"https://h/é"s, "https://h/%C3%A9"},
        {"https://h/é x\"<>"s, "https://h/%C3%A9%20x%22%3C%3E"},
        {"https://h/a^b`{}|x?q^`{}|\\'\"<>#f^`{}|\" <>"s,
         "https://h/a^b%60%7B%7D|x?q^`{}|\\%27%22%3C%3E#f^%60{}|%22%20%3C%3E"},
        {"https://h?a b\"'<>#"s, "https://h/?a%20b%22%27%3C%3E#"},
        {"https://h/?a#b c"s, "https://h/?a#b%20c"},
        // Tabs and newlines dropped, surrounding controls and spaces trimmed, "\\" as "/".
        {"  https://h/a\tb\nc\r  "s, "https://h/abc"},
        {"\x01 https://h/ \x1f"s, "https://h/"},
        {"https:h"s, "https://h/"},
        {"https:///h//x"s, "https://h//x"},
        {"https:\\\\h\\a\\b?c\\d"s, "https://h/a/b?c\\d"},
        // Ports: the default left out, leading zeros dropped, nothing beyond 65535.
        {"HTTPS://H.EXAMPLE:443"s, "https://h.example/"},
        {"http://h:80/"s, "http://h/"},
        {"http://h:443/"s, "http://h:443/"},
        {"https://h:0443/"s, "https://h/"},
        {"https://h:/"s, "https://h/"},
        {"https://h:65535/"s, "https://h:65535/"},
        {"https://h:65536/"s, std::nullopt},
        {"https://h:8a/"s, std::nullopt},
        {"https://h:1:2/"s, std::nullopt},
        // Dot segments, also percent-encoded ones.
        {"https://h/a/%2e%2E/b/./c/.."s, "https://h/b/"},
        {"https://h/a/."s, "https://h/a/"},
        {"https://h/a/.."s, "https://h/"},
        {"https://h/%2e/x"s, "https://h/x"},
        {"https://h/.."s, "https://h/"},
        {"https://h/%zz%41%c3%a9"s, "https://h/%zz%41%c3%a9"},
        // Credentials, empty query and fragment.
        {"https://u:p@h:443/#"s, "https://u:p@h/#"},
        {"https://u@h/"s, "https://u@h/"},
        {"https://:p@h/"s, "https://:p@h/"},
        {"https://@h/"s, "https://h/"},
        {"https://a@b@h/"s, "https://a%40b@h/"},
        {"https://u:p:q@h/"s, "https://u:p%3Aq@h/"},
        {"https://u@/"s, std::nullopt},
        {"https://u@:1/"s, std::nullopt},
        {"https://h#a b"s, "https://h/#a%20b"},
        {"https://h/#"s, "https://h/#"},
        {"https://h?"s, "https://h/?"},
        // Hosts: lower case, international names as "xn--", IPv4 numbers in every form.
        {"https://Bücher.DE/é x\"<>"s, "https://xn--bcher-kva.de/%C3%A9%20x%22%3C%3E"},
        {"https://☃.invalid/"s, "https://xn--n3h.invalid/"},
        {"https://例え.テスト/"s, "https://xn--r8jz45g.xn--zckzah/"},
        {"https://ex%41mple.com/"s, "https://example.com/"},
        {"https://a%2Fb/"s, std::nullopt},
        {"https://0x7f.1/"s, "https://127.0.0.1/"},
        {"https://127.1/"s, "https://127.0.0.1/"},
        {"https://1.2.3.4./"s, "https://1.2.3.4/"},
        {"https://1.2.3.4.5/"s, std::nullopt},
        {"https://foo.09/"s, std::nullopt},
        {"https://999.1.1.1/"s, std::nullopt},
        {"https://4294967295/"s, "https://255.255.255.255/"},
        {"https://4294967296/"s, std::nullopt},
        {"https://08.1.1.1/"s, std::nullopt},
        {"https://[0:0::1]:80/"s, "https://[::1]:80/"},
        {"https://[::1/"s, std::nullopt},
        {"https://[fe80::1%25eth0]/"s, std::nullopt},
        {"https://a b/"s, std::nullopt},
        {"https://a<b/"s, std::nullopt},
        {"https://a^b/"s, std::nullopt},
        {"https://a|b/"s, std::nullopt},
        {"https:// /"s, std::nullopt},
        {"https://"s, std::nullopt},
        {"https:"s, std::nullopt},
        {"https:///"s, std::nullopt},
        // Not URLs.
        {"not a url"s, std::nullopt},
        {"1https://h/"s, std::nullopt},
        {"://h"s, std::nullopt},
        // Other schemes.
        {"h:80"s, "h:80"},
        {"ftp://h:21/é"s, "ftp://h/%C3%A9"},
        {"ws://h:80/"s, "ws://h/"},
        {"wss://h:443/a b"s, "wss://h/a%20b"},
        {"foo://H/a b?c'd#e f"s, "foo://H/a%20b?c'd#e%20f"},
        {"foo:bar baz"s, "foo:bar baz"},
        {"foo:/a/./b"s, "foo:/a/b"},
        {"foo://h"s, "foo://h"},
        {"foo://"s, "foo://"},
        {"mailto:a@b"s, "mailto:a@b"},
        {"https://h/\x00"
         "x"s,
         "https://h/%00x"},
        {"https://h/\x7f"
         ""s,
         "https://h/%7F"},
    };
    for (const auto& row : rows) {
        const auto parsed = parse_url(row.input);
        // A nullopt row expects rejection; any other row expects success and an exact text match.
        if (!row.text) {
            // googletest builds the streamed message only when the expectation fails, which here
            // means parsed holds a value, so the dereference only ever sees a result.
            EXPECT_FALSE(parsed) << row.input << " -> " << parsed->text;
            continue;
        }
        // ASSERT ends the test on failure, so the dereference of an empty result on the next line
        // cannot happen.
        ASSERT_TRUE(parsed) << row.input;
        EXPECT_EQ(parsed->text, *row.text) << row.input;
    }
}

TEST(ParseUrl, SchemeInLowerCase) {
    EXPECT_EQ(parse_url("HtTpS://h/")->scheme, "https");
    // '+', '.' and '-' after the first letter stay in the scheme; only the case changes.
    EXPECT_EQ(parse_url("Foo+Bar.x-y:z")->scheme, "foo+bar.x-y");
}

TEST(ResolveUrl, ReferencesTakenAsBrowsersDo) {
    // The base carries user info, a non-default port, a query and a fragment, so each row shows
    // which of these a reference keeps, replaces or drops.
    const std::string base = "https://u@h:8443/a/b/c?q=1#f";
    struct Row {
        std::string reference;
        std::optional<std::string> text;  // none: leads to no URL
    };
    // Examples: an empty or blank reference gives the base without its fragment. "../../../../x"
    // cannot climb above the root and ends at "/x". "https:d" shares the base's scheme, so it
    // resolves relative to the base, while "http:d" uses another scheme and stands alone with host
    // "d". In "a/b:c" the colon comes after a slash, so there is no scheme.
    const std::vector<Row> rows = {
        {"", "https://u@h:8443/a/b/c?q=1"},
        {"  \t", "https://u@h:8443/a/b/c?q=1"},
        {"#g h", "https://u@h:8443/a/b/c?q=1#g%20h"},
        {"?x y'", "https://u@h:8443/a/b/c?x%20y%27"},
        {"d é", "https://u@h:8443/a/b/d%20%C3%A9"},
        {"./d/../e?z#y", "https://u@h:8443/a/b/e?z#y"},
        {"../../../../x", "https://u@h:8443/x"},
        {"..", "https://u@h:8443/a/"},
        {"/é x\"<>?q r", "https://u@h:8443/%C3%A9%20x%22%3C%3E?q%20r"},
        {"\\x\\y", "https://u@h:8443/x/y"},
        {"\xff", "https://u@h:8443/a/b/%FF"},
        {"//Other.Example/p", "https://other.example/p"},
        {"\\\\other/p", "https://other/p"},
        {"/\\other/p", "https://other/p"},
        {"https:d", "https://u@h:8443/a/b/d"},
        {"https:/d", "https://u@h:8443/d"},
        {"https://other", "https://other/"},
        {"HTTP://Other:80/p", "http://other/p"},
        {"http:d", "http://d/"},
        {"ftp://h/x", "ftp://h/x"},
        {"mailto:a@b", "mailto:a@b"},
        {"a/b:c", "https://u@h:8443/a/b/a/b:c"},
        {"//", std::nullopt},
        {"http://[::1", std::nullopt},
        {"https://a b/", std::nullopt},
        {"//h:99999/", std::nullopt},
    };
    for (const auto& row : rows) {
        const auto resolved = resolve_url(base, row.reference);
        if (!row.text) {
            EXPECT_FALSE(resolved) << row.reference << " -> " << resolved->text;
            continue;
        }
        ASSERT_TRUE(resolved) << row.reference;
        EXPECT_EQ(resolved->text, *row.text) << row.reference;
    }
}

}  // namespace
}  // namespace velkor::http
