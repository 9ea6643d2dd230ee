#pragma once
// Decoding a downloaded part file into its game file: zstd frames decoded and hashed in one pass
// into "<destination>.velkor-new", verified by SHA-256, then renamed over the destination.
#include <cstdint>
#include <expected>
#include <string>

#include "platform/host.h"

namespace velkor {

// Blocking. Success when the destination holds the verified content; otherwise the error text
// ("incomplete frame", "checksum mismatch", a zstd error name, a system text, rename_error).
// At most `size` decoded bytes are written: more fails with oversize_error(size), and the decoded
// file and the part file are removed.
// A failed setup of the decompression context (no memory) throws std::bad_alloc.
std::expected<void, std::string> decode_and_verify(const std::string& part, const std::string& dest,
                                                   const std::string& expected, uint64_t size);

// "decoded data larger than the listed size of <size> bytes"
std::string oversize_error(uint64_t size);

// "<dest>: <system text> (is the game running?)"
std::string rename_error(const std::string& dest, const OsError& error);

}  // namespace velkor
