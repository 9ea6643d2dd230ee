#include "shell/unicode.h"

#include <algorithm>
#include <cstdint>

#include "platform/host.h"

namespace velkor::unicode {
namespace {

struct LowerRun {
    char32_t first;
    char32_t last;
    int stride;
    int delta;
};

struct LowerMulti {
    char32_t cp;
    char32_t units[3];
};

#include "shell/unicode_tables.inc"

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at pos; invalid input gives U+FFFD and skips the maximal invalid
// subpart (the longest prefix of a well-formed sequence, at least one byte).
char32_t decode(std::string_view s, size_t& pos) {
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
        if (b < min || b > max) {
            pos = i;
            return kReplacement;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    pos = i;
    return cp;
}


void append_lower(std::string& out, char32_t cp) {
    const auto multi = std::find_if(std::begin(kLowerMulti), std::end(kLowerMulti),
                                    [cp](const LowerMulti& m) { return m.cp == cp; });
    if (multi != std::end(kLowerMulti)) {
        for (char32_t unit : multi->units) {
            if (unit != 0) append_utf8(out, unit);
        }
        return;
    }
    // The last run whose first code point is not above cp.
    const auto run = std::upper_bound(std::begin(kLowerRuns), std::end(kLowerRuns), cp,
                                      [](char32_t c, const LowerRun& r) { return c < r.first; });
    if (run != std::begin(kLowerRuns)) {
        const LowerRun& r = *std::prev(run);
        if (cp <= r.last && (cp - r.first) % static_cast<char32_t>(r.stride) == 0) {
            append_utf8(out, static_cast<char32_t>(static_cast<int64_t>(cp) + r.delta));
            return;
        }
    }
    append_utf8(out, cp);
}

}  // namespace

bool is_white_space(char32_t c) {
    switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

std::string trim_white_space(std::string_view utf8) {
    size_t begin = 0;
    while (begin < utf8.size()) {
        size_t next = begin;
        if (!is_white_space(decode(utf8, next))) break;
        begin = next;
    }
    // The end of the last character that is not white space.
    size_t end = begin;
    for (size_t pos = begin; pos < utf8.size();) {
        const char32_t c = decode(utf8, pos);
        if (!is_white_space(c)) end = pos;
    }
    return std::string(utf8.substr(begin, end - begin));
}

std::string to_lower(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    for (size_t pos = 0; pos < utf8.size();) append_lower(out, decode(utf8, pos));
    return out;
}

std::string display_text(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    for (size_t pos = 0; pos < utf8.size();) append_utf8(out, decode(utf8, pos));
    return out;
}

std::u16string to_utf16(std::string_view utf8) {
    std::u16string out;
    out.reserve(utf8.size());
    for (size_t pos = 0; pos < utf8.size();) {
        const char32_t cp = decode(utf8, pos);
        if (cp < 0x10000) {
            out += static_cast<char16_t>(cp);
        } else {
            out += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
            out += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
        }
    }
    return out;
}

}  // namespace velkor::unicode
