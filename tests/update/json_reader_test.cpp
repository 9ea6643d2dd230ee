#include "shell/json_reader.h"

#include <gtest/gtest.h>

#include <functional>

#include "platform/text.h"

namespace velkor::json {
namespace {

// Reads any document through the typed calls: strings, unsigned numbers, booleans, null,
// arrays and objects of them.
Result<void> walk(Reader& r) {
    auto kind = r.peek();
    if (!kind) return std::unexpected(kind.error());
    switch (*kind) {
        case Kind::string: {
            auto v = r.read_string();
            if (!v) return std::unexpected(v.error());
            return {};
        }
        case Kind::number: {
            auto v = r.read_u64();
            if (!v) return std::unexpected(v.error());
            return {};
        }
        case Kind::boolean: {
            auto v = r.read_bool();
            if (!v) return std::unexpected(v.error());
            return {};
        }
        case Kind::null: {
            auto v = r.read_null();
            if (!v) return std::unexpected(v.error());
            return {};
        }
        case Kind::array: {
            if (auto b = r.begin_array("a sequence"); !b) return b;
            for (;;) {
                auto more = r.has_next();
                if (!more) return std::unexpected(more.error());
                if (!*more) return {};
                if (auto e = walk(r); !e) return e;
            }
        }
        case Kind::object: {
            if (auto b = r.begin_object("a map"); !b) return b;
            for (;;) {
                auto key = r.next_key();
                if (!key) return std::unexpected(key.error());
                if (!*key) return {};
                if (auto e = walk(r); !e) return e;
            }
        }
    }
    return {};
}

using Op = std::function<Result<void>(Reader&)>;

Result<void> skip(Reader& r) {
    return r.skip_value();
}
Result<void> string(Reader& r) {
    auto v = r.read_string();
    if (!v) return std::unexpected(v.error());
    return {};
}
Result<void> u64(Reader& r) {
    auto v = r.read_u64();
    if (!v) return std::unexpected(v.error());
    return {};
}
Result<void> boolean(Reader& r) {
    auto v = r.read_bool();
    if (!v) return std::unexpected(v.error());
    return {};
}

std::string run(const Op& op, std::string_view text) {
    Reader r(text);
    if (auto e = op(r); !e) return e.error().text();
    if (auto e = r.finish(); !e) return e.error().text();
    return "ok";
}

struct Case {
    const char* name;
    Op op;
    std::string text;
    std::string expected;
};

TEST(JsonReader, RefusalTextsAndPositions) {
    const std::string deep_ok = std::string(127, '[') + std::string(127, ']');
    const std::string too_deep = std::string(128, '[') + std::string(128, ']');
    const Case cases[] = {
        {"empty", skip, "", "EOF while parsing a value at line 1 column 0"},
        {"blank", walk, "  \n ", "EOF while parsing a value at line 2 column 1"},
        {"open list", skip, "[1,2", "EOF while parsing a list at line 1 column 4"},
        {"open list typed", walk, "[1,2", "EOF while parsing a list at line 1 column 4"},
        {"open object", skip, "{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        {"open object typed", walk, "{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        {"comma then end", walk, "{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
        {"open string", skip, "\"abc", "EOF while parsing a string at line 1 column 4"},
        {"missing comma", skip, "[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"missing comma typed", walk, "[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"missing colon", skip, "{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"missing colon typed", walk, "{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"missing object comma", walk, "{\"a\":1 \"b\":2}",
         "expected `,` or `}` at line 1 column 8"},
        {"truncated ident", skip, "nul", "EOF while parsing a value at line 1 column 3"},
        {"bad ident", skip, "nulx", "expected ident at line 1 column 4"},
        {"bad ident typed", boolean, "trux", "expected ident at line 1 column 4"},
        {"number key", walk, "{1:2}", "key must be a string at line 1 column 2"},
        {"number key skipped", skip, "{1:2}", "key must be a string at line 1 column 2"},
        {"bad escape", skip, "\"\\x\"", "invalid escape at line 1 column 3"},
        {"leading zero", skip, "01", "invalid number at line 1 column 2"},
        {"leading zero typed", u64, "01", "invalid number at line 1 column 2"},
        {"line feed in string", string, "\"a\nb\"",
         "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        {"tab in skipped string", skip, "\"a\tb\"",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
        {"trailing comma skipped", skip, "[1,]", "expected value at line 1 column 4"},
        {"trailing comma typed", walk, "[1,]", "trailing comma at line 1 column 4"},
        {"trailing comma in object", walk, "{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"trailing characters", skip, "1 2", "trailing characters at line 1 column 3"},
        {"lone trailing surrogate", string, "\"\\uDC00\"",
         "lone leading surrogate in hex escape at line 1 column 7"},
        {"surrogate then text", string, "\"\\uD800x\"",
         "unexpected end of hex escape at line 1 column 8"},
        {"surrogate then other escape", string, "\"\\uD800\\n\"",
         "unexpected end of hex escape at line 1 column 9"},
        {"surrogate then non-surrogate", string, "\"\\uD800\\u0041\"",
         "lone leading surrogate in hex escape at line 1 column 13"},
        {"surrogate pair", string, "\"\\uD83D\\uDE00\"", "ok"},
        {"lone surrogate skipped", skip, "\"\\uDC00\"", "ok"},
        {"short hex escape", string, "\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
        {"bad hex digit", string, "\"\\u12G4\"", "invalid escape at line 1 column 6"},
        {"invalid UTF-8", string, "\"\xff\"", "invalid unicode code point at line 1 column 3"},
        {"127 levels", walk, deep_ok, "ok"},
        {"128 levels", walk, too_deep, "recursion limit exceeded at line 1 column 128"},
        {"128 levels skipped", skip, too_deep, "ok"},
        {"largest u64", u64, "18446744073709551615", "ok"},
        {"u64 overflow", u64, "18446744073709551616",
         "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 20"},
        {"negative", u64, "-1", "invalid value: integer `-1`, expected u64 at line 1 column 2"},
        {"fraction", u64, "1.5",
         "invalid type: floating point `1.5`, expected u64 at line 1 column 3"},
        {"exponent", u64, "1e3",
         "invalid type: floating point `1000.0`, expected u64 at line 1 column 3"},
        {"negative zero", u64, "-0",
         "invalid type: floating point `-0.0`, expected u64 at line 1 column 2"},
        {"small fraction", u64, "0.0001",
         "invalid type: floating point `0.0001`, expected u64 at line 1 column 6"},
        {"tiny", u64, "1e-7",
         "invalid type: floating point `1e-7`, expected u64 at line 1 column 4"},
        {"out of range", u64, "1e400", "number out of range at line 1 column 5"},
        {"huge exponent of zero", u64, "0e999999999999",
         "invalid type: floating point `0.0`, expected u64 at line 1 column 14"},
        {"dot at end", u64, "1.", "EOF while parsing a value at line 1 column 2"},
        {"dot at end skipped", skip, "1.", "invalid number at line 1 column 2"},
        {"dot then letter", u64, "1.x", "invalid number at line 1 column 3"},
        {"e at end", u64, "1e", "EOF while parsing a value at line 1 column 2"},
        {"e at end skipped", skip, "1e", "invalid number at line 1 column 2"},
        {"minus alone", u64, "-", "EOF while parsing a value at line 1 column 1"},
        {"minus letter", u64, "-x", "invalid number at line 1 column 2"},
        {"string for u64", u64, "\"5\"",
         "invalid type: string \"5\", expected u64 at line 1 column 3"},
        {"null for u64", u64, "null", "invalid type: null, expected u64 at line 1 column 4"},
        {"array for u64", u64, "[1]", "invalid type: sequence, expected u64 at line 1 column 0"},
        {"object for u64", u64, " {}", "invalid type: map, expected u64 at line 1 column 1"},
        {"integer for string", string, "5",
         "invalid type: integer `5`, expected a string at line 1 column 1"},
        {"negative for string", string, "-12",
         "invalid type: integer `-12`, expected a string at line 1 column 3"},
        {"true for string", string, "true",
         "invalid type: boolean `true`, expected a string at line 1 column 4"},
        {"null for boolean", boolean, "null",
         "invalid type: null, expected a boolean at line 1 column 4"},
        {"string for boolean", boolean, "\"a\\\"b\\n\"",
         "invalid type: string \"a\\\"b\\n\", expected a boolean at line 1 column 8"},
        {"bad value later line", skip, "[\n  1,\n  x]", "expected value at line 3 column 3"},
        {"not a value", walk, "x", "expected value at line 1 column 1"},
        {"white space around", walk, " \t\r\n{\"a\" : [ 1 , true , null , \"s\" ] } \n", "ok"},
        {"byte-order mark", walk, "\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
    };
    for (const auto& c : cases) EXPECT_EQ(run(c.op, c.text), c.expected) << c.name;
}

TEST(JsonReader, StringsAreUnescaped) {
    Reader r("\"a\\\"b\\\\c\\/\\b\\f\\n\\r\\t\\u00e9\\uD83D\\uDE00\"");
    auto s = r.read_string();
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(*s, "a\"b\\c/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80");
}

TEST(JsonReader, RecordRefusalPositions) {
    // missing field: after the closing brace
    {
        Reader r("{\"a\":1 }");
        ASSERT_TRUE(r.begin_object("struct X"));
        auto k = r.next_key();
        ASSERT_TRUE(k && *k);
        ASSERT_TRUE(r.skip_value());
        k = r.next_key();
        ASSERT_TRUE(k && !*k);
        EXPECT_EQ(r.error(missing_field("b")).text(), "missing field `b` at line 1 column 8");
    }
    // duplicate field: after the key and the white space after it
    {
        Reader r("{\"a\":1,\n \"a\"  :2}");
        ASSERT_TRUE(r.begin_object("struct X"));
        ASSERT_TRUE(r.next_key());
        ASSERT_TRUE(r.skip_value());
        auto k = r.next_key();
        ASSERT_TRUE(k && *k);
        EXPECT_EQ(r.error(duplicate_field("a")).text(), "duplicate field `a` at line 2 column 6");
    }
    // invalid length: after the closing bracket
    {
        Reader r("[ ]");
        ASSERT_TRUE(r.begin_array("struct X"));
        auto more = r.has_next();
        ASSERT_TRUE(more && !*more);
        EXPECT_EQ(r.error(invalid_length(0, "struct X with 2 elements")).text(),
                  "invalid length 0, expected struct X with 2 elements at line 1 column 3");
    }
    // an element too many
    {
        Reader r("[1, 2]");
        ASSERT_TRUE(r.begin_array("struct X"));
        ASSERT_TRUE(r.has_next());
        ASSERT_TRUE(r.read_u64());
        auto end = r.end_array();
        ASSERT_FALSE(end);
        EXPECT_EQ(end.error().text(), "trailing characters at line 1 column 5");
    }
    {
        Reader r("[1,]");
        ASSERT_TRUE(r.begin_array("struct X"));
        ASSERT_TRUE(r.has_next());
        ASSERT_TRUE(r.read_u64());
        auto end = r.end_array();
        ASSERT_FALSE(end);
        EXPECT_EQ(end.error().text(), "trailing comma at line 1 column 4");
    }
}

TEST(JsonReader, ValidUtf8) {
    EXPECT_TRUE(text::valid_utf8("plain \xC3\xA9 \xF0\x9F\x98\x80"));
    EXPECT_FALSE(text::valid_utf8("\xC3"));
    EXPECT_FALSE(text::valid_utf8("\xED\xA0\x80"));  // encoded surrogate
    EXPECT_FALSE(text::valid_utf8("\xC0\x80"));      // overlong
    EXPECT_FALSE(text::valid_utf8("\xF4\x90\x80\x80"));
}

}  // namespace
}  // namespace velkor::json
