#include "update/part_writer.h"

#include <algorithm>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "shell/runtime.h"

namespace velkor {

namespace {

// Above this many bytes waiting behind a running write, the receiver waits.
constexpr size_t kBatchLimit = 1024 * 1024;

using Wakeup = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;

}  // namespace

struct PartWriter::State {
    State(asio::any_io_executor executor, std::shared_ptr<FileHandle> f,
          std::function<void(uint64_t)> observer, std::function<void(std::string)> recycler)
        : file(std::move(f)),
          on_written(std::move(observer)),
          recycle(std::move(recycler)),
          wakeup(std::move(executor), 1) {}

    // On a blocking thread: writes batch after batch until none is left or a write fails.
    void write_batches() {
        for (;;) {
            std::vector<std::string> chunk;
            {
                std::lock_guard lock(m);
                if (batch.empty() || failure) {
                    writing = false;
                    break;
                }
                chunk.swap(batch);
                batch_bytes = 0;
            }
            wake();
            for (std::string& piece : chunk) {
                auto done = file->write_all(piece.data(), piece.size());
                uint64_t now = 0;
                {
                    std::lock_guard lock(m);
                    if (!done) {
                        failure = done.error();
                        break;
                    }
                    written += piece.size();
                    now = written;
                }
                if (on_written) on_written(now);
                if (recycle) recycle(std::move(piece));
            }
        }
        wake();
    }
    // A full channel already holds a wake-up, which is all the receiver needs.
    void wake() { wakeup.try_send(asio::error_code{}, true); }

    const std::shared_ptr<FileHandle> file;
    const std::function<void(uint64_t)> on_written;
    const std::function<void(std::string)> recycle;
    Wakeup wakeup;
    mutable std::mutex m;
    std::vector<std::string> batch;  // pieces in body order, written one after another
    size_t batch_bytes = 0;
    bool writing = false;
    uint64_t handed = 0;
    uint64_t written = 0;
    std::optional<OsError> failure;
};

PartWriter::PartWriter(asio::any_io_executor executor, std::shared_ptr<FileHandle> file,
                       std::function<void(uint64_t)> on_written,
                       std::function<void(std::string)> recycle)
    : state_(std::make_shared<State>(std::move(executor), std::move(file), std::move(on_written),
                                     std::move(recycle))) {}

void PartWriter::hand(std::string piece) {
    std::lock_guard lock(state_->m);
    state_->handed += piece.size();
    if (state_->failure) return;
    state_->batch_bytes += piece.size();
    state_->batch.push_back(std::move(piece));
    if (state_->writing) return;
    state_->writing = true;
    asio::post(blocking_pool(), [state = state_] { state->write_batches(); });
}

asio::awaitable<void> PartWriter::room() {
    for (;;) {
        {
            std::lock_guard lock(state_->m);
            if (state_->batch_bytes < kBatchLimit || state_->failure) co_return;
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

namespace {

OsResult<void> copy_head(const std::string& from, const std::string& to, uint64_t length) {
    auto in = host().open_file(from, OpenMode{.read = true});
    if (!in) return std::unexpected(in.error());
    auto out = host().open_file(to, OpenMode{.write = true, .create = true, .truncate = true});
    if (!out) return std::unexpected(out.error());
    std::vector<char> buffer(kBatchLimit);
    for (uint64_t left = length; left > 0;) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(left, buffer.size()));
        auto got = (*in)->read(buffer.data(), want);
        if (!got) return std::unexpected(got.error());
        if (*got == 0) break;
        if (auto w = (*out)->write_all(buffer.data(), *got); !w) return w;
        left -= *got;
    }
    (void)(*in)->close();
    if (auto r = (*out)->flush(); !r) return r;
    return (*out)->close();
}

}  // namespace

OsResult<void> cut_part_file(const std::string& part, uint64_t length) {
    const std::string kept = part + ".cut";
    auto copied = copy_head(part, kept, length);
    if (copied) copied = host().rename(kept, part);
    if (!copied) (void)host().remove_file(kept);
    return copied;
}

}  // namespace velkor
