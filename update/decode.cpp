#include "update/decode.h"

#include <zstd.h>

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/use_awaitable.hpp>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "platform/winpath.h"
#include "shell/runtime.h"
#include "update/sha256.h"

namespace velkor {
namespace {

constexpr size_t kOutSize = 1048576;
// Decoded pieces in flight between the decompressing and the hashing thread.
constexpr size_t kPieces = 3;

struct DctxFree {
    void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

// What one decoding works with: the input buffer, the output buffers and the decompression
// context. Sets are kept for later decodings, since fresh ones cost a page fault for every 4 KiB
// they touch; at most kKeptKits wait unused.
// Left uninitialised: a page is first touched when bytes are read or decoded into it.
class Buffer {
  public:
    explicit Buffer(size_t n) : bytes_(std::make_unique_for_overwrite<char[]>(n)), size_(n) {}
    char* data() const { return bytes_.get(); }
    size_t size() const { return size_; }

  private:
    std::unique_ptr<char[]> bytes_;
    size_t size_;
};

struct Kit {
    std::unique_ptr<ZSTD_DCtx, DctxFree> dctx{ZSTD_createDCtx()};
    Buffer in{ZSTD_DStreamInSize()};
    std::vector<Buffer> out;
};
constexpr size_t kKeptKits = 8;

class KitShelf {
  public:
    std::unique_ptr<Kit> take() {
        {
            std::lock_guard lock(m_);
            if (!kits_.empty()) {
                auto kit = std::move(kits_.back());
                kits_.pop_back();
                return kit;
            }
        }
        auto kit = std::make_unique<Kit>();
        if (!kit->dctx) throw std::bad_alloc();
        for (size_t i = 0; i < kPieces; ++i) kit->out.emplace_back(kOutSize);
        return kit;
    }
    void give(std::unique_ptr<Kit> kit) {
        std::lock_guard lock(m_);
        if (kits_.size() < kKeptKits) kits_.push_back(std::move(kit));
    }

  private:
    std::mutex m_;
    std::vector<std::unique_ptr<Kit>> kits_;
};

KitShelf& shelf() {
    static auto* kits = new KitShelf;
    return *kits;
}

// A kit on loan for one decoding.
struct KitLoan {
    std::unique_ptr<Kit> kit = shelf().take();
    ~KitLoan() { shelf().give(std::move(kit)); }
    Kit* operator->() const { return kit.get(); }
};

struct Oversize {};
using Failure = std::variant<std::string, Oversize>;

std::unexpected<std::string> zstd_error(size_t code) {
    return std::unexpected(std::string(ZSTD_getErrorName(code)));
}

std::unexpected<std::string> system_error(const OsError& e) {
    return std::unexpected(e.text());
}

// Takes each decoded piece to the decoded file and to SHA-256 side by side: the caller's thread
// writes it whole while a thread of its own hashes it, pieces in the order they were handed over.
// Nothing is written after a failed write.
class PieceWriter {
  public:
    PieceWriter(FileHandle& out, std::vector<Buffer>& buffers)
        : out_(out), buffers_(buffers), thread_([this] { run(); }) {}
    ~PieceWriter() {
        {
            std::lock_guard lock(m_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    PieceWriter(const PieceWriter&) = delete;
    PieceWriter& operator=(const PieceWriter&) = delete;

    // The free buffer that the next piece is decoded into.
    char* buffer() { return buffers_[next_].data(); }
    size_t buffer_size() const { return kOutSize; }

    // Hands over the first `n` bytes of buffer() for hashing, writes them, and waits until the
    // next buffer is hashed and free.
    void put(size_t n) {
        {
            std::lock_guard lock(m_);
            queue_.push_back({next_, n});
        }
        cv_.notify_all();
        if (!failure_) {
            if (auto done = out_.write_all(buffers_[next_].data(), n); !done)
                failure_ = done.error();
        }
        next_ = (next_ + 1) % kPieces;
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return queue_.size() < kPieces; });
    }

    // Waits until every piece handed over is hashed; the first write failure.
    OsResult<void> finish() {
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return queue_.empty(); });
        if (failure_) return std::unexpected(*failure_);
        return {};
    }
    bool failed() const { return failure_.has_value(); }
    // Only after finish().
    std::string digest_hex() { return sha_.finish_hex(); }

  private:
    void run() {
        std::unique_lock lock(m_);
        for (;;) {
            cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
            if (queue_.empty()) return;
            const auto [index, n] = queue_.front();
            lock.unlock();
            sha_.update(buffers_[index].data(), n);
            lock.lock();
            queue_.pop_front();
            cv_.notify_all();
        }
    }

    FileHandle& out_;
    Sha256 sha_;
    std::vector<Buffer>& buffers_;
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::pair<size_t, size_t>> queue_;  // buffer index, length
    size_t next_ = 0;
    bool stop_ = false;
    std::optional<OsError> failure_;  // the caller's thread only
    std::thread thread_;              // last: it starts running once the members above exist
};

// Decodes every frame that `read` yields into `out`; stops with Oversize before a piece would take
// the output past `size` bytes. A write failure of an earlier piece comes before any later error.
// The output of several decoder calls fills one buffer before it is handed over; a failing call
// hands over what the calls before it decoded.
template <class Read>
std::expected<void, Failure> decode_stream(Read& read, PieceWriter& out, ZSTD_DCtx* dctx,
                                           Buffer& in_buf, uint64_t size) {
    auto fail = [&out](Failure f) -> std::expected<void, Failure> {
        if (auto w = out.finish(); !w) return std::unexpected(w.error().text());
        return std::unexpected(std::move(f));
    };
    uint64_t handed = 0;
    ZSTD_inBuffer input{in_buf.data(), 0, 0};
    ZSTD_outBuffer output{out.buffer(), out.buffer_size(), 0};
    // The first `end` bytes of the output as one piece; false once a write failed.
    auto hand = [&](size_t end) {
        if (end > 0) {
            out.put(end);
            handed += end;
            output = ZSTD_outBuffer{out.buffer(), out.buffer_size(), 0};
        }
        return !out.failed();
    };
    size_t ret = 1;              // 0 once the current frame is decoded and flushed
    bool flush_pending = false;  // the last call filled the output; the decoder may hold more
    for (;;) {
        if (input.pos == input.size && !flush_pending) {
            auto n = read(in_buf.data(), in_buf.size());
            if (!n) {
                hand(output.pos);
                return fail(n.error().text());
            }
            if (*n == 0) break;
            input = ZSTD_inBuffer{in_buf.data(), *n, 0};
        }
        if (ret == 0) {
            if (input.pos == input.size) continue;
            // The next frame follows the one just finished.
            const size_t r = ZSTD_DCtx_reset(dctx, ZSTD_reset_session_only);
            if (ZSTD_isError(r)) {
                hand(output.pos);
                return fail(zstd_error(r).error());
            }
        }
        const size_t before = output.pos;
        ret = ZSTD_decompressStream(dctx, &output, &input);
        if (ZSTD_isError(ret)) {
            hand(before);
            return fail(zstd_error(ret).error());
        }
        if (output.pos > size - handed) {
            hand(before);
            return fail(Oversize{});
        }
        flush_pending = ret != 0 && output.pos == output.size;
        if (output.pos == output.size && !hand(output.pos)) return fail(std::string());
    }
    if (!hand(output.pos)) return fail(std::string());
    if (ret != 0) return fail(std::string("incomplete frame"));
    if (auto w = out.finish(); !w) return std::unexpected(w.error().text());
    return {};
}

// The decoding itself, up to the closed decoded file: its digest, or the failure. Every handle is
// closed on return.
template <class Read>
std::expected<std::string, Failure> decode_into(const std::string& part, const std::string& dest,
                                                uint64_t size, Read read) {
    Host& h = host();
    if (auto folder = winpath::parent(dest); folder && !folder->empty()) {
        if (auto r = h.create_dir_all(*folder); !r) return system_error(r.error());
    }

    auto in = h.open_file(part, OpenMode{.read = true});
    if (!in) return system_error(in.error());

    // A kept context starts over with the library's default parameters.
    KitLoan kit;
    ZSTD_DCtx* dctx = kit->dctx.get();
    if (size_t r = ZSTD_DCtx_reset(dctx, ZSTD_reset_session_and_parameters); ZSTD_isError(r))
        return zstd_error(r);
    if (size_t r = ZSTD_initDStream(dctx); ZSTD_isError(r)) return zstd_error(r);
    if (size_t r = ZSTD_DCtx_loadDictionary(dctx, nullptr, 0); ZSTD_isError(r))
        return zstd_error(r);

    auto out = h.open_file(dest + ".velkor-new",
                           OpenMode{.write = true, .create = true, .truncate = true});
    if (!out) return system_error(out.error());

    std::string digest;
    {
        PieceWriter writer(**out, kit->out);
        auto from_part = [&](void* buffer, size_t n) { return read(**in, buffer, n); };
        if (auto r = decode_stream(from_part, writer, dctx, kit->in, size); !r)
            return std::unexpected(std::move(r.error()));
        digest = writer.digest_hex();
    }

    // A write error that only shows at flush or close is still a write error.
    if (auto r = (*out)->flush(); !r) return system_error(r.error());
    if (auto r = (*out)->close(); !r) return system_error(r.error());
    (*in)->close();
    return digest;
}

// What follows a decoding that ran over the whole part file: the part file goes, then the digest
// decides whether the decoded file replaces the destination.
std::expected<void, std::string> conclude(std::expected<std::string, Failure> decoded,
                                          const std::string& part, const std::string& dest,
                                          const std::string& expected, uint64_t size) {
    Host& h = host();
    const std::string new_file = dest + ".velkor-new";
    if (!decoded) {
        if (auto* text = std::get_if<std::string>(&decoded.error()))
            return std::unexpected(std::move(*text));
        // The object is not what the list describes: neither its bytes nor their output are kept.
        (void)h.remove_file(new_file);
        (void)h.remove_file(part);
        return std::unexpected(oversize_error(size));
    }
    // Decoding reached the end without error: the part file has served its purpose.
    (void)h.remove_file(part);
    if (*decoded != expected) {
        (void)h.remove_file(new_file);
        return std::unexpected(std::string("checksum mismatch"));
    }
    if (auto r = h.rename(new_file, dest); !r)
        return std::unexpected(rename_error(dest, r.error()));
    return {};
}

OsResult<size_t> read_plainly(FileHandle& in, void* buffer, size_t n) {
    return in.read(buffer, n);
}

using Outcome = std::expected<std::expected<void, std::string>, std::string>;
using Done = asio::experimental::concurrent_channel<void(asio::error_code, Outcome)>;

}  // namespace

struct LiveDecode::State {
    explicit State(uint64_t written)
        : available(written), done(blocking_pool().get_executor(), 1) {}

    // The decoder's reads: only declared bytes, waiting for more until the end or abandonment.
    OsResult<size_t> read(FileHandle& in, void* buffer, size_t n) {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return consumed < available || ended || abandoned; });
        if (abandoned) return size_t{0};
        const size_t take = static_cast<size_t>(std::min<uint64_t>(n, available - consumed));
        if (take == 0) return size_t{0};
        lock.unlock();
        auto got = in.read(buffer, take);
        if (got) {
            lock.lock();
            consumed += *got;
        }
        return got;
    }

    // Waits for finish() or abandon(); true when finished.
    bool wait_for_end() {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return ended || abandoned; });
        return !abandoned;
    }

    void run(const std::string& part, const std::string& dest, const std::string& expected,
             uint64_t size, uint64_t job) {
        auto work = [&]() -> std::expected<void, std::string> {
            auto decoded = decode_into(part, dest, size, [this](FileHandle& in, void* b, size_t n) {
                return read(in, b, n);
            });
            if (!wait_for_end()) return std::unexpected(std::string());
            return conclude(std::move(decoded), part, dest, expected, size);
        };
        Outcome outcome = detail::run_job<std::expected<void, std::string>>(work, job);
        if (!wait_for_end()) {
            (void)host().remove_file(dest + ".velkor-new");
            outcome = std::expected<void, std::string>(std::unexpected(std::string()));
        }
        done.try_send(asio::error_code{}, std::move(outcome));
    }

    std::mutex m;
    std::condition_variable cv;
    uint64_t available;
    uint64_t consumed = 0;
    bool ended = false;
    bool abandoned = false;
    Done done;
};

LiveDecode::LiveDecode(std::string part, std::string dest, std::string expected, uint64_t size,
                       uint64_t written)
    : state_(std::make_shared<State>(written)) {
    std::thread([state = state_, part = std::move(part), dest = std::move(dest),
                 expected = std::move(expected), size, job = next_job_number()] {
        state->run(part, dest, expected, size, job);
    }).detach();
}

LiveDecode::~LiveDecode() {
    std::lock_guard lock(state_->m);
    if (!state_->ended) state_->abandoned = true;
    state_->cv.notify_all();
}

std::function<void(uint64_t)> LiveDecode::follower(uint64_t base) const {
    return [state = state_, base](uint64_t n) {
        std::lock_guard lock(state->m);
        state->available = std::max(state->available, base + n);
        state->cv.notify_all();
    };
}

asio::awaitable<Outcome> LiveDecode::finish() {
    {
        std::lock_guard lock(state_->m);
        state_->ended = true;
        state_->cv.notify_all();
    }
    auto [ec, outcome] =
        co_await state_->done.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(ec.message());
    co_return std::move(outcome);
}

asio::awaitable<void> LiveDecode::abandon() {
    {
        std::lock_guard lock(state_->m);
        state_->abandoned = true;
        state_->cv.notify_all();
    }
    (void)co_await state_->done.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
}

std::string rename_error(const std::string& dest, const OsError& error) {
    return dest + ": " + error.text() + " (is the game running?)";
}

std::string oversize_error(uint64_t size) {
    return "decoded data larger than the listed size of " + std::to_string(size) + " bytes";
}

std::expected<void, std::string> decode_and_verify(const std::string& part, const std::string& dest,
                                                   const std::string& expected, uint64_t size) {
    return conclude(decode_into(part, dest, size, read_plainly), part, dest, expected, size);
}

}  // namespace velkor
