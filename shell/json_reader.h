#pragma once
// A strict pull reader of one JSON document, for the records the launcher reads from outside.
// Its refusal texts and positions follow the conventions of the update publisher's JSON library
// ("invalid type: integer `5`, expected a string", "missing field `x`", "... at line L column C").
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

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

    // Skips white space and tells the kind of the next value.
    Result<Kind> peek();

    // Typed reads; a value of another kind is consumed and refused with
    // "invalid type: <what it is>, expected <expected>".
    Result<std::string> read_string(std::string_view expected = "a string");
    Result<uint64_t> read_u64(std::string_view expected = "u64");
    Result<bool> read_bool(std::string_view expected = "a boolean");
    Result<void> skip_value();

    // Object: begin_object, then next_key until it gives none (the closing brace is consumed
    // then); the value of each key is read or skipped before the next call.
    Result<void> begin_object(std::string_view expected);
    Result<std::optional<std::string>> next_key();
    // Array: begin_array, then has_next before each element; false consumes the closing bracket.
    Result<void> begin_array(std::string_view expected);
    Result<bool> has_next();
    // True when the current array has no more elements before its "]" (not consumed).
    Result<bool> at_array_end();

    // Only white space may remain.
    Result<void> finish();

    // A refusal at the reader's current position (for missing, duplicate fields, lengths).
    Error error(std::string message) const;

private:
    std::string_view text_;
    size_t pos_ = 0;
    int depth_ = 0;
    // internal helpers live in the .cpp
    friend struct ReaderAccess;
};

// Builders of the standard refusal messages.
std::string missing_field(std::string_view name);    // "missing field `name`"
std::string duplicate_field(std::string_view name);  // "duplicate field `name`"
std::string invalid_length(size_t n, std::string_view expected);  // "invalid length n, expected ..."

}  // namespace velkor::json
