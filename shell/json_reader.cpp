#include "shell/json_reader.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "platform/text.h"

namespace velkor::json {

namespace {

constexpr const char* kEofValue = "EOF while parsing a value";
constexpr const char* kEofList = "EOF while parsing a list";
constexpr const char* kEofObject = "EOF while parsing an object";
constexpr const char* kEofString = "EOF while parsing a string";
constexpr const char* kExpectedValue = "expected value";
constexpr const char* kExpectedColon = "expected `:`";
constexpr const char* kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr const char* kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr const char* kExpectedIdent = "expected ident";
constexpr const char* kKeyMustBeString = "key must be a string";
constexpr const char* kInvalidEscape = "invalid escape";
constexpr const char* kInvalidNumber = "invalid number";
constexpr const char* kNumberOutOfRange = "number out of range";
constexpr const char* kInvalidCodePoint = "invalid unicode code point";
constexpr const char* kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr const char* kTrailingComma = "trailing comma";
constexpr const char* kTrailingCharacters = "trailing characters";
constexpr const char* kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr const char* kEndOfHexEscape = "unexpected end of hex escape";
constexpr const char* kRecursionLimit = "recursion limit exceeded";

bool is_space(unsigned char c) {
    return c == ' ' || c == '\n' || c == '\t' || c == '\r';
}

int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Powers of ten as the publisher's library multiplies them in (correctly rounded literals).
const std::array<double, 309>& pow10_table() {
    static const std::array<double, 309> table = [] {
        std::array<double, 309> t{};
        for (int i = 0; i < 309; ++i) {
            char buf[16];
            std::snprintf(buf, sizeof buf, "1e%d", i);
            t[size_t(i)] = std::strtod(buf, nullptr);
        }
        return t;
    }();
    return table;
}

struct Number {
    enum { u64, i64, f64 } kind = u64;
    uint64_t u = 0;
    int64_t i = 0;
    double f = 0;

    std::string unexpected() const {
        switch (kind) {
            case u64:
                return unexpected_integer(u);
            case i64:
                return unexpected_integer(i);
            default:
                return unexpected_float(f);
        }
    }
};

}  // namespace

std::string unexpected_integer(uint64_t value) {
    return "integer `" + std::to_string(value) + "`";
}
std::string unexpected_integer(int64_t value) {
    return "integer `" + std::to_string(value) + "`";
}
std::string unexpected_float(double value) {
    return "floating point `" + text::float_text(value) + "`";
}
std::string unexpected_bool(bool value) {
    return value ? "boolean `true`" : "boolean `false`";
}
std::string unexpected_string(std::string_view value) {
    return "string " + text::debug_quoted(value);
}
std::string invalid_type(std::string_view unexpected, std::string_view expected) {
    return "invalid type: " + std::string(unexpected) + ", expected " + std::string(expected);
}

std::string Error::text() const {
    if (!positioned) return message;
    return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string missing_field(std::string_view name) {
    return "missing field `" + std::string(name) + "`";
}
std::string duplicate_field(std::string_view name) {
    return "duplicate field `" + std::string(name) + "`";
}
std::string invalid_length(size_t n, std::string_view expected) {
    return "invalid length " + std::to_string(n) + ", expected " + std::string(expected);
}

// The reader's machinery. Names follow the two kinds of position: error() after bytes were
// consumed, peek_error() at the byte looked at.
struct ReaderAccess {
    Reader& r;

    size_t size() const { return r.text_.size(); }
    bool at_end() const { return r.pos_ >= size(); }
    unsigned char byte() const { return static_cast<unsigned char>(r.text_[r.pos_]); }
    unsigned char peek_or_null() const { return at_end() ? 0 : byte(); }

    Error at(size_t index, std::string message) const {
        std::string_view before = r.text_.substr(0, index);
        size_t start_of_line = before.rfind('\n');
        start_of_line = start_of_line == std::string_view::npos ? 0 : start_of_line + 1;
        Error e;
        e.message = std::move(message);
        e.line = 1 + size_t(std::count(before.begin(), before.begin() + long(start_of_line), '\n'));
        e.column = index - start_of_line;
        e.positioned = true;
        return e;
    }
    Error error(std::string message) const { return at(r.pos_, std::move(message)); }
    Error peek_error(std::string message) const {
        return at(std::min(size(), r.pos_ + 1), std::move(message));
    }

    // Steps over what stands before the next member of the innermost object or array: false when
    // its closing bracket came (consumed), true when a member follows.
    Result<bool> next_member(char closing, const char* eof, const char* comma_or_end) {
        Reader::Frame& frame = r.frames_.back();
        auto c = whitespace();
        if (!c) return std::unexpected(peek_error(eof));
        if (*c == closing) {
            close();
            return false;
        }
        if (*c == ',' && !frame.first) {
            ++r.pos_;
            c = whitespace();
        } else if (frame.first) {
            frame.first = false;
        } else {
            return std::unexpected(peek_error(comma_or_end));
        }
        if (!c) return std::unexpected(peek_error(kEofValue));
        if (*c == closing) return std::unexpected(peek_error(kTrailingComma));
        return true;
    }

    std::optional<unsigned char> whitespace() {
        while (!at_end() && is_space(byte())) ++r.pos_;
        if (at_end()) return std::nullopt;
        return byte();
    }

    // The colon between a key and its value, read before the value.
    Result<void> colon() {
        if (!r.colon_pending_) return {};
        auto c = whitespace();
        if (!c) return std::unexpected(peek_error(kEofObject));
        if (*c != ':') return std::unexpected(peek_error(kExpectedColon));
        ++r.pos_;
        r.colon_pending_ = false;
        return {};
    }

    Result<void> ident(std::string_view rest) {
        for (char expected : rest) {
            if (at_end()) return std::unexpected(error(kEofValue));
            char next = r.text_[r.pos_++];
            if (next != expected) return std::unexpected(error(kExpectedIdent));
        }
        return {};
    }

    static bool overflows(uint64_t a, unsigned digit) {
        constexpr uint64_t max = std::numeric_limits<uint64_t>::max();
        return a >= max / 10 && (a > max / 10 || digit > max % 10);
    }

    Result<double> from_parts(bool positive, uint64_t significand, int32_t exponent) {
        double f = double(significand);
        const auto& pow10 = pow10_table();
        for (;;) {
            // wrapping absolute value, as the publisher's library takes it
            uint32_t index = exponent == std::numeric_limits<int32_t>::min()
                                 ? 0x80000000u
                                 : uint32_t(std::abs(exponent));
            if (index < pow10.size()) {
                if (exponent >= 0) {
                    f *= pow10[index];
                    if (std::isinf(f)) return std::unexpected(error(kNumberOutOfRange));
                } else {
                    f /= pow10[index];
                }
                break;
            }
            if (f == 0) break;
            if (exponent >= 0) return std::unexpected(error(kNumberOutOfRange));
            f /= 1e308;
            exponent += 308;
        }
        return positive ? f : -f;
    }

    Result<double> exponent_overflow(bool positive, bool zero_significand, bool positive_exp) {
        if (!zero_significand && positive_exp) return std::unexpected(error(kNumberOutOfRange));
        while (peek_or_null() >= '0' && peek_or_null() <= '9') ++r.pos_;
        return positive ? 0.0 : -0.0;
    }

    Result<double> parse_exponent(bool positive, uint64_t significand, int32_t starting_exp) {
        ++r.pos_;  // e or E
        bool positive_exp = true;
        if (peek_or_null() == '+') {
            ++r.pos_;
        } else if (peek_or_null() == '-') {
            ++r.pos_;
            positive_exp = false;
        }
        if (at_end()) return std::unexpected(error(kEofValue));
        unsigned char next = byte();
        ++r.pos_;
        if (next < '0' || next > '9') return std::unexpected(error(kInvalidNumber));
        int32_t exp = next - '0';
        while (peek_or_null() >= '0' && peek_or_null() <= '9') {
            int32_t digit = byte() - '0';
            ++r.pos_;
            constexpr int32_t max = std::numeric_limits<int32_t>::max();
            if (exp >= max / 10 && (exp > max / 10 || digit > max % 10))
                return exponent_overflow(positive, significand == 0, positive_exp);
            exp = exp * 10 + digit;
        }
        int64_t final_exp =
            positive_exp ? int64_t(starting_exp) + exp : int64_t(starting_exp) - exp;
        final_exp = std::clamp<int64_t>(final_exp, std::numeric_limits<int32_t>::min(),
                                        std::numeric_limits<int32_t>::max());
        return from_parts(positive, significand, int32_t(final_exp));
    }

    Result<double> decimal_overflow(bool positive, uint64_t significand, int32_t exponent) {
        while (peek_or_null() >= '0' && peek_or_null() <= '9') ++r.pos_;
        if (peek_or_null() == 'e' || peek_or_null() == 'E')
            return parse_exponent(positive, significand, exponent);
        return from_parts(positive, significand, exponent);
    }

    Result<double> parse_decimal(bool positive, uint64_t significand, int32_t exponent_before) {
        ++r.pos_;  // .
        int32_t exponent_after = 0;
        while (peek_or_null() >= '0' && peek_or_null() <= '9') {
            unsigned digit = byte() - '0';
            if (overflows(significand, digit))
                return decimal_overflow(positive, significand, exponent_before + exponent_after);
            ++r.pos_;
            significand = significand * 10 + digit;
            --exponent_after;
        }
        if (exponent_after == 0) {
            if (!at_end()) return std::unexpected(peek_error(kInvalidNumber));
            return std::unexpected(peek_error(kEofValue));
        }
        int32_t final_exp = exponent_before + exponent_after;
        if (peek_or_null() == 'e' || peek_or_null() == 'E')
            return parse_exponent(positive, significand, final_exp);
        return from_parts(positive, significand, final_exp);
    }

    Result<double> parse_long_integer(bool positive, uint64_t significand) {
        int32_t exponent = 0;
        for (;;) {
            unsigned char c = peek_or_null();
            if (c >= '0' && c <= '9') {
                ++r.pos_;
                ++exponent;
            } else if (c == '.') {
                return parse_decimal(positive, significand, exponent);
            } else if (c == 'e' || c == 'E') {
                return parse_exponent(positive, significand, exponent);
            } else {
                return from_parts(positive, significand, exponent);
            }
        }
    }

    Result<Number> finish_number(bool positive, uint64_t significand) {
        unsigned char c = peek_or_null();
        Number n;
        if (c == '.' || c == 'e' || c == 'E') {
            auto f = c == '.' ? parse_decimal(positive, significand, 0)
                              : parse_exponent(positive, significand, 0);
            if (!f) return std::unexpected(f.error());
            n.kind = Number::f64;
            n.f = *f;
        } else if (positive) {
            n.kind = Number::u64;
            n.u = significand;
        } else {
            // -0 and magnitudes beyond the signed range become doubles
            int64_t neg = int64_t(0 - significand);
            if (neg >= 0) {
                n.kind = Number::f64;
                n.f = -double(significand);
            } else {
                n.kind = Number::i64;
                n.i = neg;
            }
        }
        return n;
    }

    // After an optional minus sign was consumed.
    Result<Number> parse_integer(bool positive) {
        if (at_end()) return std::unexpected(error(kEofValue));
        unsigned char first = byte();
        ++r.pos_;
        if (first == '0') {
            unsigned char c = peek_or_null();
            if (c >= '0' && c <= '9') return std::unexpected(peek_error(kInvalidNumber));
            return finish_number(positive, 0);
        }
        if (first < '1' || first > '9') return std::unexpected(error(kInvalidNumber));
        uint64_t significand = first - '0';
        for (;;) {
            unsigned char c = peek_or_null();
            if (c < '0' || c > '9') return finish_number(positive, significand);
            unsigned digit = c - '0';
            if (overflows(significand, digit)) {
                auto f = parse_long_integer(positive, significand);
                if (!f) return std::unexpected(f.error());
                Number n;
                n.kind = Number::f64;
                n.f = *f;
                return n;
            }
            ++r.pos_;
            significand = significand * 10 + digit;
        }
    }

    Result<uint32_t> hex_escape() {
        if (r.pos_ + 4 > size()) {
            r.pos_ = size();
            return std::unexpected(error(kEofString));
        }
        uint32_t n = 0;
        for (int k = 0; k < 4; ++k) {
            int v = hex_value(byte());
            ++r.pos_;
            if (v < 0) return std::unexpected(error(kInvalidEscape));
            n = (n << 4) + uint32_t(v);
        }
        return n;
    }

    // After the backslash.
    Result<void> parse_escape(std::string& out) {
        if (at_end()) return std::unexpected(error(kEofString));
        unsigned char c = byte();
        ++r.pos_;
        switch (c) {
            case '"':
                out += '"';
                return {};
            case '\\':
                out += '\\';
                return {};
            case '/':
                out += '/';
                return {};
            case 'b':
                out += '\b';
                return {};
            case 'f':
                out += '\f';
                return {};
            case 'n':
                out += '\n';
                return {};
            case 'r':
                out += '\r';
                return {};
            case 't':
                out += '\t';
                return {};
            case 'u':
                break;
            default:
                return std::unexpected(error(kInvalidEscape));
        }
        auto n1 = hex_escape();
        if (!n1) return std::unexpected(n1.error());
        if (*n1 >= 0xDC00 && *n1 <= 0xDFFF) return std::unexpected(error(kLoneSurrogate));
        if (*n1 < 0xD800 || *n1 > 0xDBFF) {
            text::append_utf8(out, *n1);
            return {};
        }
        for (char expected : {'\\', 'u'}) {
            if (at_end()) return std::unexpected(error(kEofString));
            bool match = byte() == static_cast<unsigned char>(expected);
            ++r.pos_;
            if (!match) return std::unexpected(error(kEndOfHexEscape));
        }
        auto n2 = hex_escape();
        if (!n2) return std::unexpected(n2.error());
        if (*n2 < 0xDC00 || *n2 > 0xDFFF) return std::unexpected(error(kLoneSurrogate));
        text::append_utf8(out, (((*n1 - 0xD800) << 10) | (*n2 - 0xDC00)) + 0x10000);
        return {};
    }

    // After the opening quotation mark.
    Result<std::string> parse_string() {
        std::string out;
        size_t start = r.pos_;
        for (;;) {
            while (!at_end() && byte() != '"' && byte() != '\\' && byte() >= 0x20) ++r.pos_;
            if (at_end()) return std::unexpected(error(kEofString));
            unsigned char c = byte();
            if (c == '"') {
                out.append(r.text_.substr(start, r.pos_ - start));
                ++r.pos_;
                if (!text::valid_utf8(out)) return std::unexpected(error(kInvalidCodePoint));
                return out;
            }
            if (c == '\\') {
                out.append(r.text_.substr(start, r.pos_ - start));
                ++r.pos_;
                if (auto e = parse_escape(out); !e) return std::unexpected(e.error());
                start = r.pos_;
                continue;
            }
            ++r.pos_;
            return std::unexpected(error(kControlCharacter));
        }
    }

    // After the opening quotation mark; the content is not kept, escapes are only checked for form.
    Result<void> ignore_string() {
        for (;;) {
            while (!at_end() && byte() != '"' && byte() != '\\' && byte() >= 0x20) ++r.pos_;
            if (at_end()) return std::unexpected(error(kEofString));
            unsigned char c = byte();
            if (c == '"') {
                ++r.pos_;
                return {};
            }
            if (c != '\\') return std::unexpected(error(kControlCharacter));
            ++r.pos_;
            if (at_end()) return std::unexpected(error(kEofString));
            unsigned char e = byte();
            ++r.pos_;
            switch (e) {
                case '"':
                case '\\':
                case '/':
                case 'b':
                case 'f':
                case 'n':
                case 'r':
                case 't':
                    break;
                case 'u':
                    if (auto h = hex_escape(); !h) return std::unexpected(h.error());
                    break;
                default:
                    return std::unexpected(error(kInvalidEscape));
            }
        }
    }

    Result<void> ignore_exponent() {
        ++r.pos_;
        if (peek_or_null() == '+' || peek_or_null() == '-') ++r.pos_;
        unsigned char c = peek_or_null();
        if (!at_end()) ++r.pos_;
        if (c < '0' || c > '9') return std::unexpected(error(kInvalidNumber));
        while (peek_or_null() >= '0' && peek_or_null() <= '9') ++r.pos_;
        return {};
    }

    Result<void> ignore_integer() {
        unsigned char c = peek_or_null();
        if (!at_end()) ++r.pos_;
        if (c == '0') {
            if (peek_or_null() >= '0' && peek_or_null() <= '9')
                return std::unexpected(peek_error(kInvalidNumber));
        } else if (c >= '1' && c <= '9') {
            while (peek_or_null() >= '0' && peek_or_null() <= '9') ++r.pos_;
        } else {
            return std::unexpected(error(kInvalidNumber));
        }
        if (peek_or_null() == '.') {
            ++r.pos_;
            bool digit = false;
            while (peek_or_null() >= '0' && peek_or_null() <= '9') {
                ++r.pos_;
                digit = true;
            }
            if (!digit) return std::unexpected(peek_error(kInvalidNumber));
        }
        if (peek_or_null() == 'e' || peek_or_null() == 'E') return ignore_exponent();
        return {};
    }

    // Skips one value of any depth without recursion.
    Result<void> ignore_value() {
        std::vector<char> stack;
        std::optional<char> enclosing;
        for (;;) {
            auto peek = whitespace();
            if (!peek) return std::unexpected(peek_error(kEofValue));
            std::optional<char> frame;
            switch (*peek) {
                case 'n':
                    ++r.pos_;
                    if (auto e = ident("ull"); !e) return e;
                    break;
                case 't':
                    ++r.pos_;
                    if (auto e = ident("rue"); !e) return e;
                    break;
                case 'f':
                    ++r.pos_;
                    if (auto e = ident("alse"); !e) return e;
                    break;
                case '-':
                    ++r.pos_;
                    if (auto e = ignore_integer(); !e) return e;
                    break;
                case '0':
                case '1':
                case '2':
                case '3':
                case '4':
                case '5':
                case '6':
                case '7':
                case '8':
                case '9':
                    if (auto e = ignore_integer(); !e) return e;
                    break;
                case '"':
                    ++r.pos_;
                    if (auto e = ignore_string(); !e) return e;
                    break;
                case '[':
                case '{':
                    if (enclosing) stack.push_back(*enclosing);
                    enclosing.reset();
                    ++r.pos_;
                    frame = char(*peek);
                    break;
                default:
                    return std::unexpected(peek_error(kExpectedValue));
            }

            bool accept_comma;
            char current;
            if (frame) {
                accept_comma = false;
                current = *frame;
            } else if (enclosing) {
                accept_comma = true;
                current = *enclosing;
                enclosing.reset();
            } else if (!stack.empty()) {
                accept_comma = true;
                current = stack.back();
                stack.pop_back();
            } else {
                return {};
            }

            for (;;) {
                auto c = whitespace();
                if (!c) return std::unexpected(peek_error(current == '[' ? kEofList : kEofObject));
                if (*c == ',' && accept_comma) {
                    ++r.pos_;
                    break;
                }
                bool closes = (*c == ']' && current == '[') || (*c == '}' && current == '{');
                if (!closes) {
                    if (accept_comma)
                        return std::unexpected(peek_error(
                            current == '[' ? kExpectedListCommaOrEnd : kExpectedObjectCommaOrEnd));
                    break;
                }
                ++r.pos_;
                if (stack.empty()) return {};
                current = stack.back();
                stack.pop_back();
                accept_comma = true;
            }

            if (current == '{') {
                auto c = whitespace();
                if (!c) return std::unexpected(peek_error(kEofObject));
                if (*c != '"') return std::unexpected(peek_error(kKeyMustBeString));
                ++r.pos_;
                if (auto e = ignore_string(); !e) return e;
                c = whitespace();
                if (!c) return std::unexpected(peek_error(kEofObject));
                if (*c != ':') return std::unexpected(peek_error(kExpectedColon));
                ++r.pos_;
            }
            enclosing = current;
        }
    }

    // A value of the wrong kind: scalars are consumed first (their own faults win), containers
    // are not.
    Error invalid_type(std::string_view expected) {
        unsigned char c = peek_or_null();
        std::string unexpected;
        switch (c) {
            case 'n':
                ++r.pos_;
                if (auto e = ident("ull"); !e) return e.error();
                unexpected = "null";
                break;
            case 't':
                ++r.pos_;
                if (auto e = ident("rue"); !e) return e.error();
                unexpected = unexpected_bool(true);
                break;
            case 'f':
                ++r.pos_;
                if (auto e = ident("alse"); !e) return e.error();
                unexpected = unexpected_bool(false);
                break;
            case '-':
            case '0':
            case '1':
            case '2':
            case '3':
            case '4':
            case '5':
            case '6':
            case '7':
            case '8':
            case '9': {
                bool positive = c != '-';
                if (!positive) ++r.pos_;
                auto n = parse_integer(positive);
                if (!n) return n.error();
                unexpected = n->unexpected();
                break;
            }
            case '"': {
                ++r.pos_;
                auto s = parse_string();
                if (!s) return s.error();
                unexpected = unexpected_string(*s);
                break;
            }
            case '[':
                unexpected = "sequence";
                break;
            case '{':
                unexpected = "map";
                break;
            default:
                return peek_error(kExpectedValue);
        }
        return error(json::invalid_type(unexpected, expected));
    }

    // White space (and the pending colon) before a value; the value's first byte.
    Result<unsigned char> value_start() {
        if (auto c = colon(); !c) return std::unexpected(c.error());
        auto c = whitespace();
        if (!c) return std::unexpected(peek_error(kEofValue));
        return *c;
    }

    Result<void> open(bool object) {
        if (r.frames_.size() >= Reader::kMaxDepth)
            return std::unexpected(peek_error(kRecursionLimit));
        ++r.pos_;
        r.frames_.push_back({object, true});
        r.depth_ = int(r.frames_.size());
        return {};
    }

    void close() {
        ++r.pos_;
        r.frames_.pop_back();
        r.depth_ = int(r.frames_.size());
    }
};

Reader::Reader(std::string_view text) : text_(text) {}

Error Reader::error(std::string message) const {
    return ReaderAccess{const_cast<Reader&>(*this)}.error(std::move(message));
}

Result<Kind> Reader::peek() {
    ReaderAccess a{*this};
    auto c = a.value_start();
    if (!c) return std::unexpected(c.error());
    switch (*c) {
        case 'n':
            return Kind::null;
        case 't':
        case 'f':
            return Kind::boolean;
        case '"':
            return Kind::string;
        case '[':
            return Kind::array;
        case '{':
            return Kind::object;
        default:
            if (*c == '-' || (*c >= '0' && *c <= '9')) return Kind::number;
            return std::unexpected(a.peek_error(kExpectedValue));
    }
}

Result<std::string> Reader::read_string(std::string_view expected) {
    ReaderAccess a{*this};
    auto c = a.value_start();
    if (!c) return std::unexpected(c.error());
    if (*c != '"') return std::unexpected(a.invalid_type(expected));
    ++pos_;
    return a.parse_string();
}

Result<uint64_t> Reader::read_u64(std::string_view expected) {
    ReaderAccess a{*this};
    auto c = a.value_start();
    if (!c) return std::unexpected(c.error());
    bool positive = *c != '-';
    if (positive && (*c < '0' || *c > '9')) return std::unexpected(a.invalid_type(expected));
    if (!positive) ++pos_;
    auto n = a.parse_integer(positive);
    if (!n) return std::unexpected(n.error());
    switch (n->kind) {
        case Number::u64:
            return n->u;
        case Number::i64:
            return std::unexpected(a.error("invalid value: " + n->unexpected() + ", expected " +
                                           std::string(expected)));
        default:
            return std::unexpected(a.error(invalid_type(n->unexpected(), expected)));
    }
}

Result<bool> Reader::read_bool(std::string_view expected) {
    ReaderAccess a{*this};
    auto c = a.value_start();
    if (!c) return std::unexpected(c.error());
    if (*c == 't' || *c == 'f') {
        ++pos_;
        if (auto e = a.ident(*c == 't' ? "rue" : "alse"); !e) return std::unexpected(e.error());
        return *c == 't';
    }
    return std::unexpected(a.invalid_type(expected));
}

Result<void> Reader::skip_value() {
    ReaderAccess a{*this};
    if (auto c = a.colon(); !c) return c;
    return a.ignore_value();
}

Result<bool> Reader::read_null() {
    ReaderAccess a{*this};
    if (auto c = a.colon(); !c) return std::unexpected(c.error());
    auto c = a.whitespace();
    if (!c || *c != 'n') return false;
    ++pos_;
    if (auto e = a.ident("ull"); !e) return std::unexpected(e.error());
    return true;
}

Result<void> Reader::begin_object(std::string_view expected) {
    ReaderAccess a{*this};
    auto c = a.value_start();
    if (!c) return std::unexpected(c.error());
    if (*c != '{') return std::unexpected(a.invalid_type(expected));
    return a.open(true);
}

Result<std::optional<std::string>> Reader::next_key() {
    ReaderAccess a{*this};
    if (frames_.empty() || !frames_.back().object)
        return std::unexpected(a.peek_error(kExpectedValue));
    auto more = a.next_member('}', kEofObject, kExpectedObjectCommaOrEnd);
    if (!more) return std::unexpected(more.error());
    if (!*more) return std::nullopt;
    if (a.byte() != '"') return std::unexpected(a.peek_error(kKeyMustBeString));
    ++pos_;
    auto key = a.parse_string();
    if (!key) return std::unexpected(key.error());
    // The white space after a key is taken now, so that a refusal of the key (a duplicate) is
    // placed where the publisher places it.
    a.whitespace();
    colon_pending_ = true;
    return std::optional<std::string>(std::move(*key));
}

Result<void> Reader::begin_array(std::string_view expected) {
    ReaderAccess a{*this};
    auto c = a.value_start();
    if (!c) return std::unexpected(c.error());
    if (*c != '[') return std::unexpected(a.invalid_type(expected));
    return a.open(false);
}

Result<bool> Reader::has_next() {
    ReaderAccess a{*this};
    if (frames_.empty() || frames_.back().object)
        return std::unexpected(a.peek_error(kExpectedValue));
    return a.next_member(']', kEofList, kExpectedListCommaOrEnd);
}

Result<bool> Reader::at_array_end() {
    ReaderAccess a{*this};
    auto c = a.whitespace();
    if (!c) return std::unexpected(a.peek_error(kEofList));
    return *c == ']';
}

Result<void> Reader::end_array() {
    ReaderAccess a{*this};
    if (frames_.empty() || frames_.back().object)
        return std::unexpected(a.peek_error(kExpectedValue));
    auto c = a.whitespace();
    if (!c) return std::unexpected(a.peek_error(kEofList));
    if (*c == ']') {
        a.close();
        return {};
    }
    if (*c == ',') {
        ++pos_;
        auto next = a.whitespace();
        if (next && *next == ']') return std::unexpected(a.peek_error(kTrailingComma));
    }
    return std::unexpected(a.peek_error(kTrailingCharacters));
}

Result<void> Reader::finish() {
    ReaderAccess a{*this};
    if (a.whitespace()) return std::unexpected(a.peek_error(kTrailingCharacters));
    return {};
}

Result<void> read_into(Reader& reader, std::string& out) {
    auto value = reader.read_string();
    if (!value) return std::unexpected(value.error());
    out = std::move(*value);
    return {};
}

Result<void> read_into(Reader& reader, uint64_t& out) {
    auto value = reader.read_u64();
    if (!value) return std::unexpected(value.error());
    out = *value;
    return {};
}

Result<void> read_into(Reader& reader, bool& out) {
    auto value = reader.read_bool();
    if (!value) return std::unexpected(value.error());
    out = *value;
    return {};
}

}  // namespace velkor::json
