#include "shell/unicode.h"

#include <algorithm>
#include <cstdint>

#include "platform/text.h"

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

using text::append_utf8;
using text::decode_utf8;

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
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

std::string trim_white_space(std::string_view utf8) {
    size_t begin = 0;
    while (begin < utf8.size()) {
        size_t next = begin;
        if (!is_white_space(decode_utf8(utf8, next))) break;
        begin = next;
    }
    // The end of the last character that is not white space.
    size_t end = begin;
    for (size_t pos = begin; pos < utf8.size();) {
        const char32_t c = decode_utf8(utf8, pos);
        if (!is_white_space(c)) end = pos;
    }
    return std::string(utf8.substr(begin, end - begin));
}

std::string to_lower(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    for (size_t pos = 0; pos < utf8.size();) append_lower(out, decode_utf8(utf8, pos));
    return out;
}

}  // namespace velkor::unicode
