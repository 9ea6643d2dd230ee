#pragma once
// Decoding a downloaded part file into its game file: zstd frames decoded and hashed in one pass
// into "<destination>.velkor-new", verified by SHA-256, then renamed over the destination.
// Decompression with the writes, and hashing, run on two threads side by side, piece after piece.
#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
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

// decode_and_verify of a part file that is still being written, on a thread of its own: it reads
// only the bytes declared written and waits for more. Its outcome is decided once the part file is
// complete: finish() gives decode_and_verify's result for the whole file. abandon() (or dropping
// the handle) stops it instead and removes its decoded file; the part file is left as it is.
class LiveDecode {
  public:
    // `written`: the bytes the part file holds already. Throws when no thread can be started.
    LiveDecode(std::string part, std::string dest, std::string expected, uint64_t size,
               uint64_t written);
    ~LiveDecode();
    LiveDecode(const LiveDecode&) = delete;
    LiveDecode& operator=(const LiveDecode&) = delete;

    // What tells the decoding, from any thread, that the part file now holds `base` + n bytes.
    // It may outlive this handle.
    std::function<void(uint64_t n)> follower(uint64_t base) const;
    // The part file is complete, flushed and closed at the length last declared: decoding runs
    // to its end and verifies. The outer error is the run time's text for a job that faulted.
    asio::awaitable<std::expected<std::expected<void, std::string>, std::string>> finish();
    // Stops decoding and waits until its decoded file is removed.
    asio::awaitable<void> abandon();

    struct State;

  private:
    std::shared_ptr<State> state_;
};

// "decoded data larger than the listed size of <size> bytes"
std::string oversize_error(uint64_t size);

// "<dest>: <system text> (is the game running?)"
std::string rename_error(const std::string& dest, const OsError& error);

}  // namespace velkor
