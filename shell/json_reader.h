#pragma once
// A strict pull reader of one JSON document, for the records the launcher reads from outside.
// Its refusal texts and positions follow the conventions of the update publisher's JSON library
// ("invalid type: integer `5`, expected a string", "missing field `x`", "... at line L column C").
//
// Positions: line is 1-based. A fault found at a byte that was only looked at (a syntax error
// such as "expected `,` or `]`", "trailing characters", "expected value") gives that byte's
// 1-based column. A fault found after bytes were consumed (a bad escape, an invalid number, a value
// of the wrong kind, which is consumed first when it is a scalar) gives the number of bytes
// consumed on the current line, i.e. the column of the last consumed byte (0 just after a line
// feed). A value of the wrong kind that opens an array or object is not consumed: the position is
// the byte before it. Refusals of whole records are made with error() right after the call that
// detected them, which gives the publisher's positions:
//   - missing field: after next_key gave none (the closing brace is consumed);
//   - invalid length: after has_next gave false (the closing bracket is consumed);
//   - duplicate field: after next_key gave the key (the key and the white space after it are
//     consumed, the colon is not);
//   - too many array elements: end_array refuses them with "trailing characters".
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::json {

struct Error {
    std::string message;
    size_t line = 0;
    size_t column = 0;
    bool positioned = false;
    // message, followed by " at line L column C" when positioned.
    std::string text() const;
};

enum class Kind { null, boolean, number, string, array, object };

template <class T>
using Result = std::expected<T, Error>;

class Reader {
  public:
    explicit Reader(std::string_view text);

    // Skips white space and tells the kind of the next value (by its first byte). At the end of
    // the text: "EOF while parsing a value"; a byte that opens no value: "expected value".
    Result<Kind> peek();

    // Typed reads; a value of another kind is consumed and refused with
    // "invalid type: <what it is>, expected <expected>".
    Result<std::string> read_string(std::string_view expected = "a string");
    // Only a plain integer 0..18446744073709551615; a negative one is
    // "invalid value: integer `-1`, expected u64", a fraction or exponent
    // "invalid type: floating point `1.5`, expected u64".
    Result<uint64_t> read_u64(std::string_view expected = "u64");
    Result<bool> read_bool(std::string_view expected = "a boolean");
    // Any value, however deep (no depth limit, like the publisher's skipping).
    Result<void> skip_value();
    // When the next value is null, consumes it and gives true; otherwise consumes nothing.
    Result<bool> read_null();

    // Object: begin_object, then next_key until it gives none (the closing brace is consumed
    // then); the value of each key is read or skipped before the next call.
    Result<void> begin_object(std::string_view expected);
    Result<std::optional<std::string>> next_key();
    // Array: begin_array, then has_next before each element; false consumes the closing bracket.
    Result<void> begin_array(std::string_view expected);
    Result<bool> has_next();
    // True when the current array has no more elements before its "]" (not consumed).
    Result<bool> at_array_end();
    // Ends an array of a fixed number of elements after the last one was read: consumes "]";
    // another element is refused with "trailing characters" (or "trailing comma" before "]").
    Result<void> end_array();

    // Only white space may remain ("trailing characters" otherwise).
    Result<void> finish();

    // A refusal at the reader's current position (for missing, duplicate fields, lengths).
    Error error(std::string message) const;

    // Containers are nested at most this deep ("recursion limit exceeded").
    static constexpr size_t kMaxDepth = 127;

  private:
    struct Frame {
        bool object = false;
        bool first = true;
    };
    std::string_view text_;
    size_t pos_ = 0;
    int depth_ = 0;
    std::vector<Frame> frames_;
    bool colon_pending_ = false;
    // internal helpers live in the .cpp
    friend struct ReaderAccess;
};

// Builders of the standard refusal messages.
std::string invalid_type(std::string_view unexpected,
                         std::string_view expected);  // "invalid type: ..., expected ..."
// How a refusal names a value of the wrong kind ("null", "sequence" and "map" need no builder).
std::string unexpected_integer(uint64_t value);         // "integer `5`"
std::string unexpected_integer(int64_t value);          // "integer `-5`"
std::string unexpected_float(double value);             // "floating point `1e16`"
std::string unexpected_bool(bool value);                // "boolean `true`"
std::string unexpected_string(std::string_view value);  // "string \"a\""
std::string missing_field(std::string_view name);       // "missing field `name`"
std::string duplicate_field(std::string_view name);     // "duplicate field `name`"
std::string invalid_length(size_t n,
                           std::string_view expected);  // "invalid length n, expected ..."

// A typed read into an existing value.
Result<void> read_into(Reader& reader, std::string& out);
Result<void> read_into(Reader& reader, uint64_t& out);
Result<void> read_into(Reader& reader, bool& out);

// Reads the value of field i into the i-th of values.
template <class... Values>
Result<void> read_nth(Reader& reader, size_t i, Values&... values) {
    Result<void> result;
    size_t k = 0;
    (void)((k++ == i && (result = read_into(reader, values), true)) || ...);
    return result;
}

// The fields of a record: how each may be left out.
enum class Presence {
    required,         // both shapes must give it
    optional,         // either shape may leave it out; a short array ends the record there
    object_optional,  // an object may leave it out; an array must give it
};

struct Field {
    const char* name;
    Presence presence;
};

// Reads one record in either shape: an object by field name, or an array of the field values in
// declaration order. read_field(i) reads the value of field i; fields not given keep their
// defaults. Optional fields only come last, so a short array ends the record there.
template <size_t N, class ReadField>
Result<void> read_record(Reader& reader, std::string_view kind, const std::array<Field, N>& fields,
                         ReadField&& read_field) {
    auto shape = reader.peek();
    if (!shape) return std::unexpected(shape.error());
    if (*shape == Kind::array) {
        if (auto begun = reader.begin_array(kind); !begun) return begun;
        const std::string with = std::string(kind) + " with " + std::to_string(N) + " elements";
        for (size_t i = 0; i < N; ++i) {
            auto more = reader.has_next();
            if (!more) return std::unexpected(more.error());
            if (!*more) {
                if (fields[i].presence != Presence::optional)
                    return std::unexpected(reader.error(invalid_length(i, with)));
                return {};
            }
            if (auto read = read_field(i); !read) return read;
        }
        return reader.end_array();
    }
    if (auto begun = reader.begin_object(kind); !begun) return begun;
    std::array<bool, N> seen{};
    for (;;) {
        auto key = reader.next_key();
        if (!key) return std::unexpected(key.error());
        if (!*key) break;
        size_t i = 0;
        while (i < N && **key != fields[i].name) ++i;
        if (i == N) {
            if (auto skipped = reader.skip_value(); !skipped) return skipped;
            continue;
        }
        if (seen[i]) return std::unexpected(reader.error(duplicate_field(fields[i].name)));
        if (auto read = read_field(i); !read) return read;
        seen[i] = true;
    }
    for (size_t i = 0; i < N; ++i) {
        if (fields[i].presence == Presence::required && !seen[i])
            return std::unexpected(reader.error(missing_field(fields[i].name)));
    }
    return {};
}

}  // namespace velkor::json
