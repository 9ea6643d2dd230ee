#include "update/download.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "platform/host.h"
#include "platform/winpath.h"
#include "shell/folders.h"
#include "shell/runtime.h"
#include "shell/settings.h"
#include "update/decode.h"
#include "update/sha256.h"

namespace velkor {
namespace {

using Result = std::expected<void, std::string>;

// Pieces are gathered up to this size before they are handed to the disk in one job.
constexpr size_t kWriteChunk = 512 * 1024;

const std::string kJobFailed = "background task failed";

bool plain_name_char(unsigned char c) {
    if (c < 0x20) return false;
    switch (c) {
        case '<': case '>': case ':': case '"': case '/': case '\\': case '|': case '?': case '*':
            return false;
        default:
            return true;
    }
}

// Runs a file operation on the blocking pool; the job's own failure becomes "background task failed".
template <class F>
asio::awaitable<std::expected<typename std::invoke_result_t<F>::value_type, std::string>> file_job(F f) {
    auto outcome = co_await run_blocking(std::move(f));
    if (!outcome) co_return std::unexpected(kJobFailed);
    if (!*outcome) co_return std::unexpected(outcome->error().text());
    if constexpr (std::is_void_v<typename std::invoke_result_t<F>::value_type>) {
        co_return std::expected<void, std::string>{};
    } else {
        co_return std::move(**outcome);
    }
}

}  // namespace

std::expected<std::string, std::string> part_file_name(const FileEntry& entry) {
    const bool plain = !entry.sha256.empty() && entry.sha256 != "." && entry.sha256 != ".." &&
                       std::all_of(entry.sha256.begin(), entry.sha256.end(),
                                   [](char c) { return plain_name_char(static_cast<unsigned char>(c)); });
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

asio::awaitable<Result> download_file(std::shared_ptr<HttpClient> client,
                                      std::shared_ptr<const Manifest> manifest, FileEntry entry,
                                      std::shared_ptr<std::atomic<uint64_t>> bytes) {
    // 1. Destination.
    auto dest = safe_join(entry.path);
    if (!dest) co_return std::unexpected(dest.error());

    // 2. Part-file folder, created on demand.
    const std::string folder = winpath::join(winpath::join(game_folder(), "launcher"), "tmp");
    if (auto r = co_await file_job([folder] { return host().create_dir_all(folder); }); !r)
        co_return std::unexpected(r.error());

    // 3. Part file, named by content and by path.
    auto name = part_file_name(entry);
    if (!name) co_return std::unexpected(name.error());
    const std::string part = winpath::join(folder, *name);

    // 4. Object URL.
    const std::string url = settings().download_base + object_name(manifest->objects, entry.sha256);

    // 5. Resume offset: what is on disk, at most the object's size.
    auto meta = co_await run_blocking([part] { return host().metadata(part); });
    const uint64_t on_disk = (meta && *meta) ? (**meta).size : 0;
    const uint64_t offset = std::min(on_disk, entry.zsize);

    // 6. Bytes already on disk count as done.
    bytes->fetch_add(offset);

    // 7. A complete part file needs no request.
    if (offset != entry.zsize) {
        // 8. Request the missing tail.
        auto response = co_await client->get(url, "bytes=" + std::to_string(offset) + "-");
        if (!response) co_return std::unexpected(response.error());
        if (auto s = (*response)->check_status(); !s) co_return std::unexpected(s.error());

        // 9. Append on 206; anything else starts the part file over.
        const bool append = (*response)->status() == 206;
        if (!append) bytes->fetch_sub(offset);
        OpenMode mode{.write = true, .append = append, .create = true, .truncate = !append};
        auto opened = co_await file_job([part, mode] { return host().open_file(part, mode); });
        if (!opened) co_return std::unexpected(opened.error());
        std::shared_ptr<FileHandle> file = std::move(*opened);

        // 10. Body, written in order. Each write completes before the next one starts, so an
        // attempt that ends early leaves the part file exactly as long as what it wrote.
        std::string pending;
        auto write_pending = [&]() -> asio::awaitable<Result> {
            if (pending.empty()) co_return Result{};
            auto data = std::make_shared<std::string>(std::move(pending));
            pending.clear();
            auto w = co_await file_job([file, data] { return file->write_all(data->data(), data->size()); });
            if (!w) co_return std::unexpected(w.error());
            bytes->fetch_add(data->size());
            co_return Result{};
        };
        for (;;) {
            auto piece = co_await (*response)->next_piece();
            if (!piece) {
                // Keep what arrived before the break, then report the break.
                (void)co_await write_pending();
                (void)co_await file_job([file] { return file->close(); });
                co_return std::unexpected(piece.error());
            }
            if (!*piece) break;
            pending += **piece;
            if (pending.size() >= kWriteChunk) {
                if (auto w = co_await write_pending(); !w) {
                    (void)co_await file_job([file] { return file->close(); });
                    co_return w;
                }
            }
        }
        if (auto w = co_await write_pending(); !w) {
            (void)co_await file_job([file] { return file->close(); });
            co_return w;
        }

        // 11. Flush and close before decoding.
        if (auto f = co_await file_job([file] { return file->flush(); }); !f) {
            (void)co_await file_job([file] { return file->close(); });
            co_return std::unexpected(f.error());
        }
        if (auto c = co_await file_job([file] { return file->close(); }); !c)
            co_return std::unexpected(c.error());
    }

    // 12. Decode and verify on the blocking pool.
    auto decoded = co_await run_blocking([part, dest = *dest, sha = entry.sha256] {
        return decode_and_verify(part, dest, sha);
    });
    if (!decoded) co_return std::unexpected(decoded.error());
    co_return *decoded;
}

}  // namespace velkor
