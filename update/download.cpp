#include "update/download.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <utility>

#include "platform/host.h"
#include "platform/winpath.h"
#include "shell/folders.h"
#include "shell/runtime.h"
#include "shell/settings.h"
#include "update/decode.h"
#include "update/part_writer.h"
#include "update/sha256.h"

namespace velkor {
namespace {

using Result = std::expected<void, std::string>;

const std::string kJobFailed = "background task failed";

bool plain_name_char(unsigned char c) {
    if (c < 0x20) return false;
    switch (c) {
        case '<':
        case '>':
        case ':':
        case '"':
        case '/':
        case '\\':
        case '|':
        case '?':
        case '*':
            return false;
        default:
            return true;
    }
}

// Runs a file operation on the blocking pool; the job's own failure becomes "background task
// failed".
template <class F>
asio::awaitable<std::expected<typename std::invoke_result_t<F>::value_type, std::string>> file_job(
    F f) {
    auto job = run_blocking(std::move(f));
    auto outcome = co_await std::move(job);
    if (!outcome) co_return std::unexpected(kJobFailed);
    if (!*outcome) co_return std::unexpected(outcome->error().text());
    if constexpr (std::is_void_v<typename std::invoke_result_t<F>::value_type>) {
        co_return std::expected<void, std::string>{};
    } else {
        co_return std::move(**outcome);
    }
}

// The first byte of a "Content-Range" of "bytes <first>-<last>/<length>" (length may be "*").
std::optional<uint64_t> range_start(const std::optional<std::string>& content_range) {
    if (!content_range || !content_range->starts_with("bytes ")) return std::nullopt;
    const char* first = content_range->data() + 6;
    const char* last = content_range->data() + content_range->size();
    uint64_t start = 0;
    const auto [end, ec] = std::from_chars(first, last, start);
    if (ec != std::errc() || end == first || end == last || *end != '-') return std::nullopt;
    return start;
}

std::string too_long_error(uint64_t zsize, const std::string& url) {
    return "object larger than its listed size of " + std::to_string(zsize) + " bytes for url (" +
           url + ")";
}

std::string range_error(const std::optional<uint64_t>& start, uint64_t offset,
                        const std::string& url) {
    if (!start) return "partial answer without a valid Content-Range for url (" + url + ")";
    return "partial answer starting at byte " + std::to_string(*start) + ", past the " +
           std::to_string(offset) + " bytes on disk, for url (" + url + ")";
}

// The decoding's own result, or a failure that ended the attempt before it (the transfer, or a
// decoding job that faulted).
using Decoded = std::expected<Result, std::string>;

// Requests the object from `offset` on and writes the answer into the part file, which never
// grows past `zsize` bytes, while a live decoding follows the bytes written.
asio::awaitable<Decoded> fetch_and_decode(HttpClient& client, std::string url, std::string part,
                                          std::string dest, FileEntry entry, uint64_t offset,
                                          Counter bytes) {
    const uint64_t zsize = entry.zsize;
    // The missing tail; the Range header goes with every request, also "bytes=0-".
    std::optional<std::string> range = "bytes=" + std::to_string(offset) + "-";
    auto request = client.get(url, range);
    auto response = co_await std::move(request);
    if (!response) co_return std::unexpected(response.error());
    if (auto s = (*response)->check_status(); !s) co_return std::unexpected(s.error());

    // Where the body goes: a 206 is written from the first byte of its range, which must lie
    // within the part file (cut there first); any other status starts the part file over.
    uint64_t from = 0;
    if ((*response)->status() == 206) {
        const auto start = range_start((*response)->header("Content-Range"));
        if (!start || *start > offset) {
            // The part file is emptied, so the next attempt asks from the start.
            bytes->fetch_sub(offset);
            auto empty = file_job([part] {
                return host().open_file(part,
                                        OpenMode{.write = true, .create = true, .truncate = true});
            });
            auto emptied = co_await std::move(empty);
            if (!emptied) co_return std::unexpected(emptied.error());
            (void)(*emptied)->close();
            co_return std::unexpected(range_error(start, offset, url));
        }
        from = *start;
        if (from > 0 && from < offset) {
            auto cut = file_job([part, from] { return cut_part_file(part, from); });
            auto kept = co_await std::move(cut);
            if (!kept) co_return std::unexpected(kept.error());
        }
    }
    bytes->fetch_sub(offset - from);
    const bool append = from > 0;
    const OpenMode mode{.write = true, .append = append, .create = true, .truncate = !append};
    auto open = file_job([part, mode] { return host().open_file(part, mode); });
    auto opened = co_await std::move(open);
    if (!opened) co_return std::unexpected(opened.error());

    // Decoding follows the part file from its first byte: what an earlier attempt left, then
    // every piece once it is written.
    LiveDecode live(part, dest, entry.sha256, entry.size, from);

    // Each body piece is counted once it is handed to the writer, which writes the pieces in
    // order while the next ones arrive.
    auto executor = co_await asio::this_coro::executor;
    PartWriter writer(executor, std::move(*opened), live.follower(from), (*response)->recycler());
    std::optional<std::string> broken;
    uint64_t kept = from;  // the part file's length once the writer is done
    for (;;) {
        auto next = (*response)->next_piece();
        auto piece = co_await std::move(next);
        if (!piece) {
            broken = std::move(piece.error());
            break;
        }
        if (!*piece) break;
        if ((*piece)->size() > zsize - kept) {
            // Past zsize the server is wrong: keep what fits and let decoding judge it.
            (*piece)->resize(zsize - kept);
            broken = too_long_error(zsize, url);
        }
        const uint64_t length = (*piece)->size();
        kept += length;
        if (length > 0) writer.hand(std::move(**piece));
        bytes->fetch_add(length);
        if (broken) break;
        auto room = writer.room();
        co_await std::move(room);
        if (writer.failed()) break;
    }

    // Every piece handed over is on disk (or a write failed) before the attempt ends, so that the
    // next attempt resumes right after the bytes this one counted.
    auto drain = writer.drain();
    auto drained = co_await std::move(drain);
    if (!drained) bytes->fetch_sub(writer.unwritten());

    // Flush and close before the decoding concludes, in one job; after a failure the file is just
    // closed.
    const bool complete = drained && !broken;
    auto finish = file_job([file = writer.file(), complete]() -> OsResult<void> {
        if (!complete) {
            (void)file->close();
            return {};
        }
        if (auto flushed = file->flush(); !flushed) {
            (void)file->close();
            return flushed;
        }
        return file->close();
    });
    auto finished = co_await std::move(finish);
    std::optional<std::string> failure;
    if (!drained) {
        failure = drained.error().text();
    } else if (broken) {
        failure = std::move(*broken);
    } else if (!finished) {
        failure = finished.error();
    }
    if (failure) {
        auto stop = live.abandon();
        co_await std::move(stop);
        co_return std::unexpected(std::move(*failure));
    }
    auto conclude = live.finish();
    auto decoded = co_await std::move(conclude);
    co_return decoded;
}

}  // namespace

std::expected<std::string, std::string> part_file_name(const FileEntry& entry) {
    const bool plain = !entry.sha256.empty() && entry.sha256 != "." && entry.sha256 != ".." &&
                       std::all_of(entry.sha256.begin(), entry.sha256.end(), [](char c) {
                           return plain_name_char(static_cast<unsigned char>(c));
                       });
    if (!plain) return std::unexpected("invalid object digest in manifest: " + entry.sha256);
    const std::string tag = sha256_hex(entry.path).substr(0, 8);
    return entry.sha256 + "-" + tag + ".zst.part";
}

std::string object_name(const std::string& objects, const std::string& sha256) {
    static constexpr std::string_view key = "{sha256}";
    std::string out;
    size_t from = 0;
    for (size_t at; (at = objects.find(key, from)) != std::string::npos; from = at + key.size()) {
        out.append(objects, from, at - from);
        out += sha256;
    }
    out.append(objects, from);
    return out;
}

// Each job below is a lambda that owns copies of what it needs, made in a statement of its own:
// GCC 12 destroys the captures of a lambda made inside a co_await expression twice.
asio::awaitable<Result> download_file(std::shared_ptr<HttpClient> client,
                                      std::shared_ptr<const Manifest> manifest, FileEntry entry,
                                      Counter bytes) {
    auto dest = safe_join(entry.path);
    if (!dest) co_return std::unexpected(dest.error());

    // The part-file folder, created on demand.
    const std::string folder = winpath::join(winpath::join(game_folder(), "launcher"), "tmp");
    auto make_folder = file_job([folder] { return host().create_dir_all(folder); });
    auto made = co_await std::move(make_folder);
    if (!made) co_return std::unexpected(made.error());

    // The part file, named by content and by path.
    auto name = part_file_name(entry);
    if (!name) co_return std::unexpected(name.error());
    const std::string part = winpath::join(folder, *name);

    const std::string url = settings().download_base + object_name(manifest->objects, entry.sha256);

    // Resume from what is on disk, at most the object's size; those bytes count as done.
    auto stat = run_blocking([part] { return host().metadata(part); });
    auto meta = co_await std::move(stat);
    const uint64_t on_disk = (meta && *meta) ? (**meta).size : 0;
    const uint64_t offset = std::min(on_disk, entry.zsize);

    bytes->fetch_add(offset);

    // A complete part file needs no request: it is decoded and verified on the blocking pool.
    Result decoded;
    if (offset != entry.zsize) {
        auto body = fetch_and_decode(*client, url, part, *dest, entry, offset, bytes);
        auto fetched = co_await std::move(body);
        if (!fetched) co_return std::unexpected(fetched.error());
        decoded = std::move(*fetched);
    } else {
        auto decode = run_blocking([part, dest = *dest, sha = entry.sha256, size = entry.size] {
            return decode_and_verify(part, dest, sha, size);
        });
        auto done = co_await std::move(decode);
        if (!done) co_return std::unexpected(done.error());
        decoded = std::move(*done);
    }
    if (!decoded) {
        // A part file of full length that does not decode would fail the same way in every
        // attempt: it goes, so the next attempt fetches the object afresh.
        auto drop = run_blocking([part, zsize = entry.zsize] {
            auto now = host().metadata(part);
            if (now && now->size >= zsize) (void)host().remove_file(part);
        });
        (void)co_await std::move(drop);
    }
    co_return decoded;
}

}  // namespace velkor
