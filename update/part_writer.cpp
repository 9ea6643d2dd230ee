#include "update/part_writer.h"

#include <asio/experimental/concurrent_channel.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <mutex>
#include <optional>
#include <utility>

#include "shell/runtime.h"

namespace velkor {

namespace {

// Above this many bytes waiting behind a running write, the receiver waits.
constexpr size_t kBatchLimit = 1024 * 1024;

using Wakeup = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;

}  // namespace

struct PartWriter::State {
    State(asio::any_io_executor executor, std::shared_ptr<FileHandle> f)
        : file(std::move(f)), wakeup(std::move(executor), 1) {}

    // On a blocking thread: writes batch after batch until none is left or a write fails.
    void write_batches() {
        for (;;) {
            std::string chunk;
            {
                std::lock_guard lock(m);
                if (batch.empty() || failure) {
                    writing = false;
                    break;
                }
                chunk = std::move(batch);
                batch = std::string();
            }
            wake();
            auto done = file->write_all(chunk.data(), chunk.size());
            std::lock_guard lock(m);
            if (done) {
                written += chunk.size();
            } else {
                failure = done.error();
            }
        }
        wake();
    }
    // A full channel already holds a wake-up, which is all the receiver needs.
    void wake() { wakeup.try_send(asio::error_code{}, true); }

    const std::shared_ptr<FileHandle> file;
    Wakeup wakeup;
    mutable std::mutex m;
    std::string batch;
    bool writing = false;
    uint64_t handed = 0;
    uint64_t written = 0;
    std::optional<OsError> failure;
};

PartWriter::PartWriter(asio::any_io_executor executor, std::shared_ptr<FileHandle> file)
    : state_(std::make_shared<State>(std::move(executor), std::move(file))) {}

void PartWriter::hand(std::string piece) {
    std::lock_guard lock(state_->m);
    state_->handed += piece.size();
    if (state_->failure) return;
    if (state_->batch.empty()) {
        state_->batch = std::move(piece);  // the common case: no copy
    } else {
        state_->batch += piece;
    }
    if (state_->writing) return;
    state_->writing = true;
    asio::post(blocking_pool(), [state = state_] { state->write_batches(); });
}

asio::awaitable<void> PartWriter::room() {
    for (;;) {
        {
            std::lock_guard lock(state_->m);
            if (state_->batch.size() < kBatchLimit || state_->failure) co_return;
        }
        auto wait = state_->wakeup.async_receive(asio::use_awaitable);
        co_await std::move(wait);
    }
}

asio::awaitable<OsResult<void>> PartWriter::drain() {
    for (;;) {
        {
            std::lock_guard lock(state_->m);
            if (!state_->writing) {
                if (state_->failure) co_return std::unexpected(*state_->failure);
                co_return OsResult<void>{};
            }
        }
        auto wait = state_->wakeup.async_receive(asio::use_awaitable);
        co_await std::move(wait);
    }
}

bool PartWriter::failed() const {
    std::lock_guard lock(state_->m);
    return state_->failure.has_value();
}

uint64_t PartWriter::unwritten() const {
    std::lock_guard lock(state_->m);
    return state_->handed - state_->written;
}

const std::shared_ptr<FileHandle>& PartWriter::file() const {
    return state_->file;
}

}  // namespace velkor
