// JSON strings as the launcher writes them.
#include "platform/json_writer.h"

#include <gtest/gtest.h>

namespace velkor::json {
namespace {

TEST(JsonWriter, StringsAreQuotedAndEscaped) {
    const struct {
        std::string text;
        std::string quoted;
    } cases[] = {
        {"", R"("")"},
        {"game/data/level 01.pak", R"("game/data/level 01.pak")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
        {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
        {"bad\xFFtail", "\"bad\xEF\xBF\xBDtail\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json::quoted(c.text), c.quoted) << c.text;
        std::string out = "x";
        append_quoted(out, c.text);
        EXPECT_EQ(out, "x" + c.quoted);
    }
}

}  // namespace
}  // namespace velkor::json
