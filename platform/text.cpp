/*
 * Converts between UTF-8, UTF-16 and UTF-16LE bytes, and formats strings and numbers as text.
 * decode_utf8 is the core: each UTF-8 reader here steps through its input with it, and append_utf8
 * is the matching encoder. float_text takes its digits from shortest_digits, which parses the
 * scientific output of std::to_chars, and fixed_text falls back to float_text.
 */
#include "platform/text.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace velkor::text {

// Precondition: pos < s.size(). The first byte fixes how many continuation bytes follow and the
// range allowed for the second; the narrowed bounds for E0, ED, F0 and F4 reject overlong forms,
// surrogates and values above U+10FFFF. Example E2 82 AC: cp starts at 2, becomes 0x82, then
// 0x20AC.
char32_t decode_utf8(std::string_view s, size_t& pos) {
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
    const uint8_t b0 = byte(pos);
    if (b0 < 0x80) {
        ++pos;
        return b0;
    }
    int need = 0;
    char32_t cp = 0;
    uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        ++pos;
        return kReplacement;
    }
    size_t i = pos + 1;
    for (int k = 0; k < need; ++k, ++i) {
        if (i >= s.size()) {
            pos = i;
            return kReplacement;
        }
        const uint8_t b = byte(i);
        const uint8_t min = k == 0 ? lo : 0x80;
        const uint8_t max = k == 0 ? hi : 0xBF;
        // On a short or out-of-range byte, pos stops at that byte rather than past it, so the next
        // call rereads it as the start of a new sequence and only the well-formed prefix is
        // skipped.
        if (b < min || b > max) {
            pos = i;
            return kReplacement;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    pos = i;
    return cp;
}

bool valid_utf8(std::string_view bytes) {
    for (size_t pos = 0; pos < bytes.size();) {
        const size_t start = pos;
        // A kReplacement result is an error unless the consumed bytes are exactly this literal,
        // the one well-formed sequence that also decodes to kReplacement.
        if (decode_utf8(bytes, pos) == kReplacement &&
            bytes.substr(start, pos - start) != "\xEF\xBF\xBD")
            return false;
    }
    return true;
}

std::string valid_utf8_text(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    for (size_t pos = 0; pos < utf8.size();) append_utf8(out, decode_utf8(utf8, pos));
    return out;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::u16string to_utf16(std::string_view utf8) {
    std::u16string out;
    out.reserve(utf8.size());
    for (size_t pos = 0; pos < utf8.size();) {
        const char32_t cp = decode_utf8(utf8, pos);
        if (cp < 0x10000) {
            out += static_cast<char16_t>(cp);
        } else {
            // Code points above U+FFFF become a surrogate pair: for 0x1F600, 0xF600 >> 10 is 0x3D,
            // giving 0xD83D, and the low ten bits 0x200 give 0xDE00.
            out += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
            out += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
        }
    }
    return out;
}

std::vector<uint8_t> utf16le_with_nul(std::string_view utf8) {
    std::vector<uint8_t> out;
    out.reserve(utf8.size() * 2 + 2);
    for (const char16_t unit : to_utf16(utf8)) {
        // Each unit is written low byte first, and the final two zero bytes form the NUL unit.
        out.push_back(static_cast<uint8_t>(unit & 0xFF));
        out.push_back(static_cast<uint8_t>(unit >> 8));
    }
    out.push_back(0);
    out.push_back(0);
    return out;
}

std::string from_utf16(std::u16string_view utf16) {
    std::string out;
    out.reserve(utf16.size());
    const size_t units = utf16.size();
    for (size_t k = 0; k < units; ++k) {
        const char16_t u = utf16[k];
        // A high surrogate followed by a low one combines into one code point; any other surrogate
        // unit, including a high one at the end, becomes kReplacement.
        if (u >= 0xD800 && u <= 0xDBFF && k + 1 < units && utf16[k + 1] >= 0xDC00 &&
            utf16[k + 1] <= 0xDFFF) {
            append_utf8(out, 0x10000 + ((static_cast<char32_t>(u - 0xD800) << 10) |
                                        static_cast<char32_t>(utf16[k + 1] - 0xDC00)));
            ++k;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            append_utf8(out, kReplacement);
        } else {
            append_utf8(out, u);
        }
    }
    return out;
}

std::string utf8_from_utf16le(const std::vector<uint8_t>& data) {
    std::u16string units(data.size() / 2, u'\0');
    for (size_t k = 0; k < units.size(); ++k)
        units[k] = static_cast<char16_t>(data[2 * k] | (data[2 * k + 1] << 8));
    std::string out = from_utf16(units);
    // An odd last byte is half a unit.
    if (data.size() % 2 == 1) append_utf8(out, kReplacement);
    return out;
}

namespace {

// Characters the debug form writes as \u{...}: controls and a few invisible or combining
// characters.
bool debug_escaped(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xAD || (c >= 0x300 && c <= 0x36F) ||
           (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) ||
           (c >= 0x2060 && c <= 0x2064) || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB);
}

// The shortest round-trip digits of a finite, non-negative, non-zero value and the position of
// the decimal point: value = 0.digits * 10^point.
struct Digits {
    std::string digits;
    int point = 0;
};

// Relies on std::to_chars without a precision giving the shortest digits that round-trip. Example
// 1234.5: "1.2345e+03" gives digits "12345" and exponent 3, so point is 4 (0.12345 × 10^4).
Digits shortest_digits(double value) {
    char buf[64];
    const auto [end, ec] =
        std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    const std::string_view sci(buf, static_cast<size_t>(end - buf));  // "d.ddde+XX" or "de-XX"
    const size_t e = sci.find('e');
    Digits out;
    for (const char c : sci.substr(0, e))
        if (c != '.') out.digits += c;
    int exponent = 0;
    const char* exp_begin = sci.data() + e + 1;
    if (*exp_begin == '+') ++exp_begin;
    std::from_chars(exp_begin, sci.data() + sci.size(), exponent);
    out.point = exponent + 1;
    return out;
}

}  // namespace

std::string debug_quoted(std::string_view s) {
    std::string out = "\"";
    for (size_t pos = 0; pos < s.size();) {
        const char32_t c = decode_utf8(s, pos);
        switch (c) {
            case 0:
                out += "\\0";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\n':
                out += "\\n";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            default:
                if (debug_escaped(c)) {
                    char buf[16];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
                    out += buf;
                } else {
                    append_utf8(out, c);
                }
        }
    }
    return out + "\"";
}

std::string float_text(double value) {
    std::string out = std::signbit(value) ? "-" : "";
    value = std::fabs(value);
    if (value == 0) return out + "0.0";
    const auto [digits, kk] = shortest_digits(value);  // 10^(kk-1) <= value < 10^kk
    const int n = static_cast<int>(digits.size());
    // k is the number of zeros between the digits and the decimal point; a negative k puts the
    // point inside the digits. Examples: 1000 has digits "1", kk 4 and k 3, giving "1000.0"; 1.5
    // has "15" and kk 1, giving "1.5"; 0.001 has kk -2, giving "0.001".
    const int k = kk - n;
    if (k >= 0 && kk <= 16) {
        out += digits + std::string(static_cast<size_t>(k), '0') + ".0";
    } else if (kk > 0 && kk <= 16) {
        out += digits.substr(0, static_cast<size_t>(kk)) + "." +
               digits.substr(static_cast<size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        out += "0." + std::string(static_cast<size_t>(-kk), '0') + digits;
    } else if (n == 1) {
        out += digits + "e" + std::to_string(kk - 1);
    } else {
        out += digits.substr(0, 1) + "." + digits.substr(1) + "e" + std::to_string(kk - 1);
    }
    return out;
}

std::string fixed_text(double value, int decimals) {
    char buffer[400];
    const auto [end, ec] =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
    // to_chars fails when the fixed text does not fit the buffer, as with a very large decimals
    // count, and the shortest form is returned instead.
    if (ec != std::errc{}) return float_text(value);
    return std::string(buffer, end);
}

void append_decimal(std::string& out, uint64_t value) {
    char digits[20];
    // Twenty characters hold the largest uint64_t, so the conversion always fits.
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, end);
}

}  // namespace velkor::text
