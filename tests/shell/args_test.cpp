#include "shell/args.h"

#include <gtest/gtest.h>

namespace velkor {
namespace {

Call call_with(std::string name, nlohmann::json args) {
    Call c;
    c.name = std::move(name);
    c.args = std::move(args);
    return c;
}

struct StringCase {
    const char* args;  // JSON text of the arguments
    const char* reason;
};

TEST(ArgString, RefusesMissingAndMistypedValuesWithTheReadersWords) {
    const StringCase cases[] = {
        {R"({})", "command site missing required key path"},
        {R"({"Path": "x"})", "command site missing required key path"},
        {R"(null)", "command site missing required key path"},
        {R"(["x"])", "command site missing required key path"},
        {R"("path")", "command site missing required key path"},
        {R"({"path": null})", "invalid type: null, expected a string"},
        {R"({"path": true})", "invalid type: boolean `true`, expected a string"},
        {R"({"path": false})", "invalid type: boolean `false`, expected a string"},
        {R"({"path": 5})", "invalid type: integer `5`, expected a string"},
        {R"({"path": -5})", "invalid type: integer `-5`, expected a string"},
        {R"({"path": 18446744073709551615})",
         "invalid type: integer `18446744073709551615`, expected a string"},
        {R"({"path": 1.5})", "invalid type: floating point `1.5`, expected a string"},
        {R"({"path": 100.0})", "invalid type: floating point `100.0`, expected a string"},
        {R"({"path": 1e3})", "invalid type: floating point `1000.0`, expected a string"},
        {R"({"path": 1e21})", "invalid type: floating point `1e21`, expected a string"},
        {R"({"path": 1e16})", "invalid type: floating point `1e16`, expected a string"},
        {R"({"path": 2.5e-7})", "invalid type: floating point `2.5e-7`, expected a string"},
        {R"({"path": -0.125})", "invalid type: floating point `-0.125`, expected a string"},
        {R"({"path": 0.1})", "invalid type: floating point `0.1`, expected a string"},
        {R"({"path": []})", "invalid type: sequence, expected a string"},
        {R"({"path": {}})", "invalid type: map, expected a string"},
    };
    for (const auto& c : cases) {
        auto got = arg_string(call_with("site", nlohmann::json::parse(c.args)), "path");
        ASSERT_FALSE(got) << c.args;
        EXPECT_EQ(got.error(), std::string("invalid args `path` for command `site`: ") + c.reason)
            << c.args;
    }
}

TEST(ArgString, TakesTheStringExactlyAsSent) {
    for (const char* s : {"", " C:\\Games ", "/api/status?x=1", "\xc3\xa9\t"}) {
        auto got = arg_string(call_with("free_space", {{"path", s}}), "path");
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(*got, s);
    }
}

TEST(ArgBool, RefusesStringsWithTheirDebugForm) {
    const StringCase cases[] = {
        {R"({"full": "abc"})", "invalid type: string \"abc\", expected a boolean"},
        {R"({"full": "true"})", "invalid type: string \"true\", expected a boolean"},
        {R"({"full": "a\"b\\c"})", "invalid type: string \"a\\\"b\\\\c\", expected a boolean"},
        {R"({"full": "l1\nl2\r\t"})", "invalid type: string \"l1\\nl2\\r\\t\", expected a boolean"},
        {R"({"full": "\u001b[0m\u007f"})",
         "invalid type: string \"\\u{1b}[0m\\u{7f}\", expected a boolean"},
        {R"({"full": "\u0000"})", "invalid type: string \"\\0\", expected a boolean"},
        {R"({"full": "é'✓"})", "invalid type: string \"é'✓\", expected a boolean"},
        {R"({"full": "e\u0301\u200b\u00ad"})",
         "invalid type: string \"e\\u{301}\\u{200b}\\u{ad}\", expected a boolean"},
        {R"({"full": null})", "invalid type: null, expected a boolean"},
        {R"({"full": 0})", "invalid type: integer `0`, expected a boolean"},
        {R"({"full": 1})", "invalid type: integer `1`, expected a boolean"},
        {R"({})", "command check missing required key full"},
    };
    for (const auto& c : cases) {
        auto got = arg_bool(call_with("check", nlohmann::json::parse(c.args)), "full");
        ASSERT_FALSE(got) << c.args;
        EXPECT_EQ(got.error(), std::string("invalid args `full` for command `check`: ") + c.reason)
            << c.args;
    }
}

TEST(ArgBool, ReadsBooleans) {
    EXPECT_EQ(arg_bool(call_with("install", {{"desktop", true}}), "desktop"), true);
    EXPECT_EQ(arg_bool(call_with("install", {{"desktop", false}}), "desktop"), false);
}

TEST(Args, BytesPayloadIsRefusedForEveryKey) {
    Call c = call_with("install", nlohmann::json::object());
    c.bytes_payload = true;
    EXPECT_EQ(arg_string(c, "path").error(),
              "invalid args `path` for command `install`: command install expected a value for key "
              "path but the IPC call used a bytes payload");
    EXPECT_EQ(arg_bool(c, "desktop").error(),
              "invalid args `desktop` for command `install`: command install expected a value for "
              "key desktop but the IPC call used a bytes payload");
}

}  // namespace
}  // namespace velkor
