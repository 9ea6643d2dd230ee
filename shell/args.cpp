#include "shell/args.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>

namespace velkor {
namespace {

// Code points the reader's Debug form writes as \u{..}: control characters, and the most common
// invisible format characters and combining marks (a subset of the full Unicode tables).
bool escaped_in_debug(uint32_t cp) {
    return cp < 0x20 || (cp >= 0x7f && cp < 0xa0) || cp == 0xad || (cp >= 0x300 && cp <= 0x36f) ||
           (cp >= 0x200b && cp <= 0x200f) || (cp >= 0x2028 && cp <= 0x202e) ||
           (cp >= 0x2060 && cp <= 0x2064) || cp == 0xfeff || (cp >= 0xfff9 && cp <= 0xfffb);
}

// Appends one code point as Rust's string Debug form shows it.
void append_debug_char(std::string& out, uint32_t cp, std::string_view raw) {
    switch (cp) {
        case '"':
            out += "\\\"";
            return;
        case '\\':
            out += "\\\\";
            return;
        case '\n':
            out += "\\n";
            return;
        case '\r':
            out += "\\r";
            return;
        case '\t':
            out += "\\t";
            return;
        case 0:
            out += "\\0";
            return;
        default:
            break;
    }
    if (escaped_in_debug(cp)) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
        out += buf;
        return;
    }
    out += raw;
}

// Strings from the JSON reader are valid UTF-8.
std::string debug_string(std::string_view s) {
    std::string out = "\"";
    size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        size_t len = b < 0x80 ? 1 : b < 0xe0 ? 2 : b < 0xf0 ? 3 : 4;
        if (i + len > s.size()) len = s.size() - i;
        uint32_t cp = len == 1 ? b : (b & (0x7f >> len));
        for (size_t k = 1; k < len; ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
        append_debug_char(out, cp, s.substr(i, len));
        i += len;
    }
    out += '"';
    return out;
}

// Shortest round-trip digits written out without an exponent, as Rust's f64 Display does.
std::string rust_float(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string sci(buf, end);
    std::string out;
    if (sci.front() == '-') {
        out = "-";
        sci.erase(0, 1);
    }
    const size_t e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e))
        if (c != '.') digits += c;
    const int exp = std::stoi(sci.substr(e + 1));
    const int point = exp + 1;  // digits before the decimal point
    if (point <= 0) {
        out += "0." + std::string(static_cast<size_t>(-point), '0') + digits;
    } else if (static_cast<size_t>(point) >= digits.size()) {
        out += digits + std::string(static_cast<size_t>(point) - digits.size(), '0');
    } else {
        out += digits.substr(0, static_cast<size_t>(point)) + "." +
               digits.substr(static_cast<size_t>(point));
    }
    if (digits == "0") out = out.front() == '-' ? "-0" : "0";
    return out;
}

// The JSON reader's words for a value of an unexpected type.
std::string unexpected(const nlohmann::json& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::null:
            return "null";
        case nlohmann::json::value_t::boolean:
            return v.get<bool>() ? "boolean `true`" : "boolean `false`";
        case nlohmann::json::value_t::number_unsigned:
            return "integer `" + std::to_string(v.get<uint64_t>()) + "`";
        case nlohmann::json::value_t::number_integer:
            return "integer `" + std::to_string(v.get<int64_t>()) + "`";
        case nlohmann::json::value_t::number_float: {
            const double d = v.get<double>();
            std::string text = rust_float(d);
            if (std::isfinite(d) && text.find('.') == std::string::npos) text += ".0";
            return "floating point `" + text + "`";
        }
        case nlohmann::json::value_t::string:
            return "string " + debug_string(v.get_ref<const std::string&>());
        case nlohmann::json::value_t::array:
            return "sequence";
        case nlohmann::json::value_t::object:
            return "map";
        default:
            return "byte array";
    }
}

std::string invalid_args(const Call& call, std::string_view key, std::string_view reason) {
    return "invalid args `" + std::string(key) + "` for command `" + call.name +
           "`: " + std::string(reason);
}

// The value under key, or the refusal text for a missing key or a bytes payload.
std::expected<const nlohmann::json*, std::string> lookup(const Call& call, std::string_view key) {
    if (call.bytes_payload) {
        return std::unexpected(invalid_args(call, key,
                                            "command " + call.name + " expected a value for key " +
                                                std::string(key) +
                                                " but the IPC call used a bytes payload"));
    }
    if (call.args.is_object()) {
        auto it = call.args.find(key);
        if (it != call.args.end()) return &*it;
    }
    return std::unexpected(invalid_args(
        call, key, "command " + call.name + " missing required key " + std::string(key)));
}

}  // namespace

std::expected<std::string, std::string> arg_string(const Call& call, std::string_view key) {
    auto value = lookup(call, key);
    if (!value) return std::unexpected(std::move(value.error()));
    if (!(*value)->is_string()) {
        return std::unexpected(invalid_args(
            call, key, "invalid type: " + unexpected(**value) + ", expected a string"));
    }
    return (*value)->get<std::string>();
}

std::expected<bool, std::string> arg_bool(const Call& call, std::string_view key) {
    auto value = lookup(call, key);
    if (!value) return std::unexpected(std::move(value.error()));
    if (!(*value)->is_boolean()) {
        return std::unexpected(invalid_args(
            call, key, "invalid type: " + unexpected(**value) + ", expected a boolean"));
    }
    return (*value)->get<bool>();
}

}  // namespace velkor
