#pragma once
// The writer of one part file: pieces handed over are written in order on the blocking pool, one
// write at a time, while the caller goes on receiving. Pieces that arrive during a write wait in
// one batch, which becomes the next run of writes.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/host.h"

namespace velkor {

class PartWriter {
  public:
    // on_written, when given, is told on the writing thread the bytes written so far after every
    // write; recycle, when given, gets each piece once it is written.
    PartWriter(asio::any_io_executor executor, std::shared_ptr<FileHandle> file,
               std::function<void(uint64_t)> on_written = {},
               std::function<void(std::string)> recycle = {});

    // Hands a piece over; it is written after every piece handed over before it. Nothing is
    // written after a failed write.
    void hand(std::string piece);
    // Waits while the batch waiting behind the running write is full, so memory stays bounded.
    asio::awaitable<void> room();
    // Waits until every piece handed over is written, or a write failed.
    asio::awaitable<OsResult<void>> drain();
    bool failed() const;
    // Bytes handed over that are not in the file: after a failed write, all that followed it.
    uint64_t unwritten() const;
    const std::shared_ptr<FileHandle>& file() const;

    struct State;

  private:
    std::shared_ptr<State> state_;
};

// Blocking. Keeps the first `length` bytes of the part file: they are copied into a file beside it,
// which then replaces it.
OsResult<void> cut_part_file(const std::string& part, uint64_t length);

}  // namespace velkor
