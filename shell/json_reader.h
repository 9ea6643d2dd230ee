#pragma once
// A strict pull reader of one JSON document, for the records the launcher reads from outside.
// Its refusal texts and positions follow the conventions of the update publisher's JSON library
// ("invalid type: integer `5`, expected a string", "missing field `x`", "... at line L column C").
//
// Positions: line is 1-based. A fault found at a byte that was only looked at (a syntax error
// such as "expected `,` or `]`", "trailing characters", "expected value") gives that byte's
// 1-based column. A fault found after bytes were consumed (a bad escape, an invalid number, a value
// of the wrong kind, which is consumed first when it is a scalar) gives the number of bytes consumed
// on the current line, i.e. the column of the last consumed byte (0 just after a line feed).
// A value of the wrong kind that opens an array or object is not consumed: the position is
// the byte before it. Refusals of whole records are made with error() right after the call that
// detected them, which gives the publisher's positions:
//   - missing field: after next_key gave none (the closing brace is consumed);
//   - invalid length: after has_next gave false (the closing bracket is consumed);
//   - duplicate field: after next_key gave the key (the key and the white space after it are
//     consumed, the colon is not);
//   - too many array elements: end_array refuses them with "trailing characters".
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
std::string missing_field(std::string_view name);    // "missing field `name`"
std::string duplicate_field(std::string_view name);  // "duplicate field `name`"
std::string invalid_length(size_t n, std::string_view expected);  // "invalid length n, expected ..."

}  // namespace velkor::json
