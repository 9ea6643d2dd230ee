#include "update/base64.h"

#include <array>

namespace velkor::base64 {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kInvalid = 0xFF;
constexpr uint8_t kPad = '=';

constexpr std::array<uint8_t, 256> kTable = [] {
    std::array<uint8_t, 256> t{};
    for (auto& v : t) v = kInvalid;
    for (uint8_t i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = i;
    return t;
}();

std::string invalid_symbol(size_t offset, uint8_t byte) {
    return "Invalid symbol " + std::to_string(byte) + ", offset " + std::to_string(offset) + ".";
}

}  // namespace

std::expected<std::vector<uint8_t>, std::string> decode(std::string_view text) {
    auto in = reinterpret_cast<const uint8_t*>(text.data());
    const size_t len = text.size();
    const size_t rem = len % 4;

    // A lone trailing byte that is no symbol (a line feed, say) is named first.
    if (rem == 1) {
        uint8_t last = in[len - 1];
        if (last != kPad && kTable[last] == kInvalid)
            return std::unexpected(invalid_symbol(len - 1, last));
    }

    // Every group but the last holds four symbols; "=" has no place there.
    size_t body = len - rem;
    if (rem == 0 && body >= 4) body -= 4;
    std::vector<uint8_t> out;
    out.reserve(len / 4 * 3 + 3);
    for (size_t i = 0; i < body; i += 4) {
        uint32_t n = 0;
        for (size_t k = 0; k < 4; ++k) {
            uint8_t v = kTable[in[i + k]];
            if (v == kInvalid) return std::unexpected(invalid_symbol(i + k, in[i + k]));
            n = (n << 6) | v;
        }
        out.push_back(uint8_t(n >> 16));
        out.push_back(uint8_t(n >> 8));
        out.push_back(uint8_t(n));
    }

    // The last group: up to four symbols, then its padding.
    std::array<uint8_t, 4> morsels{};
    size_t symbols = 0;
    size_t pads = 0;
    size_t first_pad = 0;
    uint8_t last_symbol = 0;
    for (size_t k = 0; body + k < len; ++k) {
        uint8_t b = in[body + k];
        if (b == kPad) {
            if (k < 2) return std::unexpected(invalid_symbol(body + k, b));
            if (pads == 0) first_pad = k;
            ++pads;
            continue;
        }
        if (pads > 0) return std::unexpected(invalid_symbol(body + first_pad, kPad));
        uint8_t v = kTable[b];
        if (v == kInvalid) return std::unexpected(invalid_symbol(body + k, b));
        last_symbol = b;
        morsels[symbols++] = v;
    }
    if (len > 0 && symbols < 2)
        return std::unexpected("Invalid input length: " + std::to_string(body + symbols));
    if ((pads + symbols) % 4 != 0) return std::unexpected(std::string("Invalid padding"));

    const size_t bytes = symbols * 6 / 8;
    uint32_t n = (uint32_t(morsels[0]) << 26) | (uint32_t(morsels[1]) << 20) |
                 (uint32_t(morsels[2]) << 14) | (uint32_t(morsels[3]) << 8);
    const uint32_t unused = bytes >= 4 ? 0 : ~uint32_t(0) >> (bytes * 8);
    if (symbols > 0 && (n & unused) != 0)
        return std::unexpected("Invalid last symbol " + std::to_string(last_symbol) + ", offset " +
                               std::to_string(body + symbols - 1) + ".");
    for (size_t k = 0; k < bytes; ++k) out.push_back(uint8_t(n >> (24 - 8 * k)));
    return out;
}

std::string encode(const uint8_t* data, size_t size) {
    std::string out;
    out.reserve((size + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        uint32_t n = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8) | data[i + 2];
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += kAlphabet[(n >> 6) & 63];
        out += kAlphabet[n & 63];
    }
    if (size - i == 1) {
        uint32_t n = uint32_t(data[i]) << 16;
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += "==";
    } else if (size - i == 2) {
        uint32_t n = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8);
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += kAlphabet[(n >> 6) & 63];
        out += '=';
    }
    return out;
}

}  // namespace velkor::base64
