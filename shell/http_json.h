#pragma once
// Reading a response body as one JSON value and writing it back as the page receives it.
#include <optional>
#include <string>
#include <string_view>

namespace velkor {

// One JSON value of any kind, white space around it allowed, arrays and objects nested at most
// 127 deep; nullopt for anything else. The result is compact JSON with object members sorted by
// key (the later of duplicate keys kept) and numbers with a fraction or exponent re-written from
// their double value, shortest round-trip digits (1e2 -> 100.0, 1e-7 -> 1e-7).
std::optional<std::string> reencode_json_body(std::string_view body);

}  // namespace velkor
