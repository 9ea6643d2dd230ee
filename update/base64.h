#pragma once
// Standard Base64 (RFC 4648 alphabet, "=" padding) with strict, canonical decoding.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::base64 {

// Refusals, checked in this order:
//   a trailing byte outside the alphabet when the length leaves one symbol over,
//   then, in order, any byte outside the alphabet ("=" included) before the last group:
//     "Invalid symbol B, offset N."
//   in the last group: "=" among its first two symbols or before a symbol: "Invalid symbol 61,
//   offset N."; a single symbol left over: "Invalid input length: N" (N = symbols counted); padding
//   missing or superfluous: "Invalid padding"; unused low bits of the last symbol set: "Invalid
//   last symbol B, offset N.".
std::expected<std::vector<uint8_t>, std::string> decode(std::string_view text);

std::string encode(const uint8_t* data, size_t size);
inline std::string encode(const std::vector<uint8_t>& data) {
    return encode(data.data(), data.size());
}
inline std::string encode(std::string_view data) {
    return encode(reinterpret_cast<const uint8_t*>(data.data()), data.size());
}

}  // namespace velkor::base64
