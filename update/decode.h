#pragma once
// Decoding a downloaded part file into its game file: zstd frames decoded and hashed in one pass
// into "<destination>.velkor-new", verified by SHA-256, then renamed over the destination.
#include <expected>
#include <string>

#include "platform/host.h"

namespace velkor {

// Blocking. Success when the destination holds the verified content; otherwise the error text
// ("incomplete frame", "checksum mismatch", a zstd error name, a system text, rename_error).
// A failed setup of the decompression context (no memory) throws std::bad_alloc.
std::expected<void, std::string> decode_and_verify(const std::string& part, const std::string& dest,
                                                   const std::string& expected);

// "<dest>: <system text> (is the game running?)"
std::string rename_error(const std::string& dest, const OsError& error);

}  // namespace velkor
