/*
 * Tests the manifest and signed-record readers, the saturating sum of compressed sizes and the
 * deep-copy helpers, each through a table of cases. Refused manifests pin the whole error text,
 * including the line and column the reader reports, so the exact wording and position are part of
 * what is checked. Accepted manifests are compared field by field against a Manifest built in the
 * test. Both the object shape with named members and the positional array shape are covered, and
 * so are the defaults for members left out. read_ok wraps read_manifest so that a failure prints
 * the reader's text and the comparison still runs.
 */
#include "update/records.h"

#include <gtest/gtest.h>

namespace velkor {
namespace {

// One refused manifest: a label printed on failure, the input document, and the full error text
// read_manifest must return, position included.
struct Refusal {
    const char* name;
    const char* json;
    const char* text;
};

// Each input differs from a valid manifest in one fault. The expected texts end in a line and
// column, so any edit to a case's JSON must also update its expected text.
TEST(Records, ManifestRefusals) {
    // Sizes must be non-negative integers that fit in u64: -1, 1.5, 1e3 and 2^64 are refused, and
    // 2^64 is reported as a floating point value. A FileEntry array of 3 and a Manifest array of 3
    // are too short, while arrays of 6 end in trailing characters. Arrays of 4 are accepted by the
    // next test, so the fifth element is optional. Duplicate members and member names that differ
    // only in letter case are refused. When several fields are missing, only the first reported
    // one (`objects`) is named.
    const Refusal cases[] = {
        {"files as object", "{\"version\":\"1\",\"objects\":\"o\",\"launch\":\"l\",\"files\":{}}",
         "invalid type: map, expected a sequence at line 1 column 50"},
        {"size -1",
         "{\"version\":\"1\",\"objects\":\"o\",\"launch\":\"l\",\"files\":[{\"path\":\"a\","
         "\"size\":-1,\"sha256\":\"h\",\"zsize\":2}]}",
         "invalid value: integer `-1`, expected u64 at line 1 column 72"},
        {"size 1.5",
         "{\"version\":\"1\",\"objects\":\"o\",\"launch\":\"l\",\"files\":[{\"path\":\"a\","
         "\"size\":1.5,\"sha256\":\"h\",\"zsize\":2}]}",
         "invalid type: floating point `1.5`, expected u64 at line 1 column 73"},
        {"size 1e3",
         "{\"version\":\"1\",\"objects\":\"o\",\"launch\":\"l\",\"files\":[{\"path\":\"a\","
         "\"size\":1e3,\"sha256\":\"h\",\"zsize\":2}]}",
         "invalid type: floating point `1000.0`, expected u64 at line 1 column 73"},
        {"size 18446744073709551616",
         "{\"version\":\"1\",\"objects\":\"o\",\"launch\":\"l\",\"files\":[{\"path\":\"a\","
         "\"size\":18446744073709551616,\"sha256\":\"h\",\"zsize\":2}]}",
         "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 90"},
        {"manifest string", "\"x\"",
         "invalid type: string \"x\", expected struct Manifest at line 1 column 3"},
        {"manifest integer", " 5",
         "invalid type: integer `5`, expected struct Manifest at line 1 column 2"},
        {"manifest null", "null",
         "invalid type: null, expected struct Manifest at line 1 column 4"},
        {"launcher integer",
         "{\"version\":\"1\",\"objects\":\"o\",\"launch\":\"l\",\"files\":[],\"launcher\":5}",
         "invalid type: integer `5`, expected struct LauncherRelease at line 1 column 65"},
        {"launcher without size",
         "{\"version\":\"1\",\"objects\":\"o\",\"launch\":\"l\",\"files\":[],\"launcher\":{"
         "\"version\":\"2\",\"object\":\"b\",\"sha256\":\"c\"}}",
         "missing field `size` at line 1 column 105"},
        {"launcher array of 3",
         "{\"version\":\"1\",\"objects\":\"o\",\"launch\":\"l\",\"files\":[],\"launcher\":[\"2\","
         "\"b\",\"c\"]}",
         "invalid length 3, expected struct LauncherRelease with 4 elements at line 1 column 77"},
        {"file entry string",
         "{\"version\":\"1\",\"objects\":\"o\",\"launch\":\"l\",\"files\":[\"a\"]}",
         "invalid type: string \"a\", expected struct FileEntry at line 1 column 54"},
        {"file entry array of 3",
         "{\"version\":\"1\",\"objects\":\"o\",\"launch\":\"l\",\"files\":[[\"a\",1,\"h\"]]}",
         "invalid length 3, expected struct FileEntry with 5 elements at line 1 column 62"},
        {"file entry array of 6",
         "{\"version\":\"1\",\"objects\":\"o\",\"launch\":\"l\",\"files\":[[\"a\",1,\"h\",2,true,7]"
         "]}",
         "trailing characters at line 1 column 70"},
        {"keep_local null",
         "{\"version\":\"1\",\"objects\":\"o\",\"launch\":\"l\",\"files\":[{\"path\":\"a\","
         "\"size\":1,\"sha256\":\"h\",\"zsize\":2,\"keep_local\":null}]}",
         "invalid type: null, expected a boolean at line 1 column 112"},
        {"keep_local string",
         "{\"version\":\"1\",\"objects\":\"o\",\"launch\":\"l\",\"files\":[{\"path\":\"a\","
         "\"size\":1,\"sha256\":\"h\",\"zsize\":2,\"keep_local\":\"true\"}]}",
         "invalid type: string \"true\", expected a boolean at line 1 column 114"},
        {"keep_local twice",
         "{\"version\":\"1\",\"objects\":\"o\",\"launch\":\"l\",\"files\":[{\"path\":\"a\","
         "\"size\":1,\"keep_local\":false,\"sha256\":\"h\",\"zsize\":2,\"keep_local\":false}]}",
         "duplicate field `keep_local` at line 1 column 126"},
        {"file entry without size",
         "{\"version\":\"1\",\"objects\":\"o\",\"launch\":\"l\",\"files\":[{\"path\":\"a\","
         "\"sha256\":\"h\"}]}",
         "missing field `size` at line 1 column 76"},
        {"manifest array of 3", "[\"1\",\"o\",\"l\"]",
         "invalid length 3, expected struct Manifest with 5 elements at line 1 column 13"},
        {"manifest empty array", "[]",
         "invalid length 0, expected struct Manifest with 5 elements at line 1 column 2"},
        {"manifest array of 6", "[\"1\",\"o\",\"l\",[],null,5]",
         "trailing characters at line 1 column 22"},
        {"version twice", "{\"version\":\"1\",\"version\":\"1\"}",
         "duplicate field `version` at line 1 column 24"},
        {"objects and files missing", "{\"version\":\"1\",\"launch\":\"l\"}",
         "missing field `objects` at line 1 column 28"},
        {"names are case-sensitive",
         "{\"Version\":\"1\",\"objects\":\"o\",\"launch\":\"l\",\"files\":[]}",
         "missing field `version` at line 1 column 53"},
        {"version integer", "{\"version\":1}",
         "invalid type: integer `1`, expected a string at line 1 column 12"},
        {"text after the value",
         "{\"version\":\"1\",\"objects\":\"o\",\"launch\":\"l\",\"files\":[]} x",
         "trailing characters at line 1 column 55"},
        {"comma after the value",
         "{\"version\":\"1\",\"objects\":\"o\",\"launch\":\"l\",\"files\":[]},",
         "trailing characters at line 1 column 54"},
        {"files leading comma",
         "{\"version\":\"1\",\"objects\":\"o\",\"launch\":\"l\",\"files\":[,]}",
         "expected value at line 1 column 52"},
        {"position on a later line",
         "{\n  \"version\": \"1\",\n  \"objects\": \"o\",\n  \"launch\": \"l\",\n  \"files\": [\n  "
         "  {\"path\": \"a\", \"size\": 1.0, \"sha256\": \"h\", \"zsize\": 2}\n  ]\n}\n",
         "invalid type: floating point `1.0`, expected u64 at line 6 column 29"},
        {"files not closed",
         "{\"version\":\"1\",\"objects\":\"o\",\"launch\":\"l\",\"files\":[{\"path\":\"a\","
         "\"size\":1,\"sha256\":\"h\",\"zsize\":2}}",
         "expected `,` or `]` at line 1 column 96"},
        {"files cut",
         "{\"version\":\"1\",\"objects\":\"o\",\"launch\":\"l\",\"files\":[{\"path\":\"a\","
         "\"size\":1,\"sha256\":\"h\",\"zsize\":2}",
         "EOF while parsing a list at line 1 column 95"},
        {"entry cut",
         "{\"version\":\"1\",\"objects\":\"o\",\"launch\":\"l\",\"files\":[{\"path\":\"a\","
         "\"size\":1,\"sha256\":\"h\",\"zsize\":2",
         "EOF while parsing an object at line 1 column 94"},
    };
    // ASSERT_FALSE ends the test at the first input that is wrongly accepted, because error() may
    // only be read from a failed result.
    for (const auto& c : cases) {
        auto m = read_manifest(c.json);
        ASSERT_FALSE(m) << c.name;
        EXPECT_EQ(m.error(), c.text) << c.name;
    }
}

// Returns the parsed manifest. On failure it records the reader's text and returns an empty
// Manifest, so the caller's equality check still runs and fails visibly.
Manifest read_ok(std::string_view json) {
    auto m = read_manifest(json);
    // The ternary reads error() only when parsing failed; on success an empty string is streamed
    // instead.
    EXPECT_TRUE(m) << json << "\n" << (m ? "" : m.error());
    return m ? std::move(*m) : Manifest{};
}

// Equal content in either shape must give the same Manifest. Object members may come in any order,
// and array elements follow field order. A FileEntry without keep_local gets false. A launcher
// that is left out or given as null gives std::nullopt.
TEST(Records, ManifestBothShapesAndDefaults) {
    const FileEntry a{"a/b.pak", 10, "h1", 4, false};
    // Largest u64 size: it is accepted, while one more is refused in the test above.
    const FileEntry b{"c.exe", 18446744073709551615ULL, "h2", 0, true};
    const LauncherRelease release{"0.4.0", "launcher/Velkor-0.4.0.exe", "h3", 77};
    struct Accepted {
        const char* json;
        Manifest expected;
    };
    const Accepted cases[] = {
        {R"({"version":"1","objects":"o/{sha256}","launch":"l.exe","files":[]})",
         {"1", "o/{sha256}", "l.exe", {}, std::nullopt}},
        {R"({"version":"1","objects":"o","launch":"l","files":[],"launcher":null})",
         {"1", "o", "l", {}, std::nullopt}},
        {R"(["1","o","l",[]])", {"1", "o", "l", {}, std::nullopt}},
        {R"(["1","o","l",[],null])", {"1", "o", "l", {}, std::nullopt}},
        {R"( ["1","o","l",[["a/b.pak",10,"h1",4],["c.exe",18446744073709551615,"h2",0,true]],["0.4.0","launcher/Velkor-0.4.0.exe","h3",77]] )",
         {"1", "o", "l", {a, b}, release}},
        {R"({"files":[{"zsize":4,"sha256":"h1","size":10,"path":"a/b.pak"},{"path":"c.exe","size":18446744073709551615,"sha256":"h2","zsize":0,"keep_local":true}],
            "launch":"l","launcher":{"size":77,"sha256":"h3","object":"launcher/Velkor-0.4.0.exe","version":"0.4.0"},"objects":"o","version":"1"})",
         {"1", "o", "l", {a, b}, release}},
        // Members that are no fields, at every level, with any value, repeated.
        {R"({"x":[1,{"y":null}],"version":"1","x":{"z":[true,false,"\ud800"]},"objects":"o","launch":"l",
            "files":[{"path":"a/b.pak","q":1e999,"size":10,"sha256":"h1","zsize":4,"q":"r","keep_local":false}],
            "launcher":{"version":"0.4.0","object":"launcher/Velkor-0.4.0.exe","sha256":"h3","size":77,"u":[]},"extra":-0.5})",
         {"1", "o", "l", {a}, release}},
        // A member name is matched after its escapes are resolved.
        {R"({"vers\u0069on":"1","objects":"o","launch":"l","files":[],"launcher":null})",
         {"1", "o", "l", {}, std::nullopt}},
        {"\t\r\n{\"version\":\"\\u00e9\\\"\",\"objects\":\"o\",\"launch\":\"l\",\"files\":[]}\n\n",
         {"\xC3\xA9\"", "o", "l", {}, std::nullopt}},
    };
    // The JSON is printed with a failure so the mismatching case can be found.
    for (const auto& c : cases) EXPECT_EQ(read_ok(c.json), c.expected) << c.json;
}

// read_signed takes string members sig and body, either as an object or as a two-element array.
// Unknown members may repeat. A repeated sig, a wrong type, a missing member, a wrong array
// length, text after the value, empty input and a body holding the byte 0xff, which is never valid
// UTF-8, are all refused.
TEST(Records, SignedShapes) {
    struct Case {
        const char* json;
        bool ok;
    };
    const Case cases[] = {
        {R"({"sig":"s","body":"b"})", true},
        {R"({"body":"b","sig":"s","other":[1,{"x":null}],"other":2})", true},
        {R"(["s","b"])", true},
        {R"( ["s","b"] )", true},
        {R"(["s"])", false},
        {R"(["s","b","c"])", false},
        {R"({"sig":"s"})", false},
        {R"({"sig":1,"body":"b"})", false},
        {R"({"sig":"s","body":"b","sig":"s"})", false},
        {R"({"sig":"s","body":"b"} x)", false},
        {R"({"sig":"s","body":"b"}{})", false},
        {R"("s")", false},
        {"", false},
        {"{\"sig\":\"s\",\"body\":\"\xff\"}", false},
    };
    for (const auto& c : cases) EXPECT_EQ(bool(read_signed(c.json)), c.ok) << c.json;
    auto s = read_signed(R"({"sig":"AA==","body":"{\"a\":\"\u00e9\"}"})");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->sig, "AA==");
    EXPECT_EQ(s->body, "{\"a\":\"\xC3\xA9\"}");
}

// total_zsize adds the zsize fields and stops at UINT64_MAX instead of wrapping. For example, 2^63
// + 2^63 would wrap to 0 and gives UINT64_MAX here. UINT64_MAX + 1 + 5 also stays at UINT64_MAX,
// so once the sum has saturated, later additions do not wrap it around. An empty list sums to 0.
TEST(Records, TotalZsizeSaturatesInsteadOfWrapping) {
    // Builds entries that differ only in zsize, so only that field can affect the sum.
    auto files = [](std::vector<uint64_t> sizes) {
        std::vector<FileEntry> out;
        for (uint64_t z : sizes) out.push_back(FileEntry{"f", 1, "d", z, false});
        return out;
    };
    constexpr uint64_t kMax = UINT64_MAX;
    // 2^63, so two of these add to exactly 2^64, the first value past the u64 range.
    constexpr uint64_t kHalf = uint64_t(1) << 63;
    const std::pair<std::vector<uint64_t>, uint64_t> cases[] = {
        {{}, 0},
        {{44, 56}, 100},
        {{kHalf, kHalf}, kMax},  // would wrap to 0
        {{kHalf, kHalf - 1}, kMax},
        {{kMax, 1, 5}, kMax},
    };
    for (const auto& [sizes, total] : cases) EXPECT_EQ(total_zsize(files(sizes)), total);
}

// The copies are checked again after the source has been overwritten, so they pass only if
// clone_manifest and clone_file_list hold their own data.
TEST(Records, CloneIsDeep) {
    Manifest app{"1", "o", "l", {{"a", 1, "h", 2, true}}, LauncherRelease{"2", "b", "c", 3}};
    Manifest copy = clone_manifest(app);
    EXPECT_EQ(copy, app);
    std::vector<FileEntry> files = clone_file_list(app.files);
    // Reassigning replaces the source's version, files and launcher in one step.
    app = Manifest{"9", "x", "y", {}, std::nullopt};
    EXPECT_EQ(copy.version, "1");
    ASSERT_EQ(copy.files.size(), 1u);
    EXPECT_EQ(copy.files[0], (FileEntry{"a", 1, "h", 2, true}));
    ASSERT_TRUE(copy.launcher);
    EXPECT_EQ(copy.launcher->object, "b");
    EXPECT_EQ(files, copy.files);
    // A manifest without a launcher clones to one without a launcher.
    EXPECT_FALSE(clone_manifest(app).launcher);
}

}  // namespace
}  // namespace velkor
