#include "update/decode.h"

#include <zstd.h>

#include <memory>
#include <new>
#include <variant>
#include <vector>

#include "platform/winpath.h"
#include "update/sha256.h"

namespace velkor {
namespace {

constexpr size_t kOutSize = 1048576;

struct DctxFree {
    void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

std::unexpected<std::string> zstd_error(size_t code) {
    return std::unexpected(std::string(ZSTD_getErrorName(code)));
}

std::unexpected<std::string> system_error(const OsError& e) {
    return std::unexpected(e.text());
}

struct Oversize {};

// Decodes every frame of `in` into `out`, hashing each piece before it is written; stops with
// Oversize before a piece would take the output past `size` bytes.
std::expected<void, std::variant<std::string, Oversize>> decode_stream(FileHandle& in,
                                                                       FileHandle& out,
                                                                       ZSTD_DCtx* dctx, Sha256& sha,
                                                                       uint64_t size) {
    uint64_t written = 0;
    std::vector<char> in_buf(ZSTD_DStreamInSize());
    std::vector<char> out_buf(kOutSize);
    ZSTD_inBuffer input{in_buf.data(), 0, 0};
    size_t ret = 1;              // 0 once the current frame is decoded and flushed
    bool flush_pending = false;  // the last call filled the output; the decoder may hold more
    for (;;) {
        if (input.pos == input.size && !flush_pending) {
            auto n = in.read(in_buf.data(), in_buf.size());
            if (!n) return system_error(n.error());
            if (*n == 0) break;
            input = ZSTD_inBuffer{in_buf.data(), *n, 0};
        }
        if (ret == 0) {
            if (input.pos == input.size) continue;
            // The next frame follows the one just finished.
            const size_t r = ZSTD_DCtx_reset(dctx, ZSTD_reset_session_only);
            if (ZSTD_isError(r)) return zstd_error(r);
        }
        ZSTD_outBuffer output{out_buf.data(), out_buf.size(), 0};
        ret = ZSTD_decompressStream(dctx, &output, &input);
        if (ZSTD_isError(ret)) return zstd_error(ret);
        if (output.pos > size - written) return std::unexpected(Oversize{});
        written += output.pos;
        if (output.pos > 0) {
            sha.update(out_buf.data(), output.pos);
            if (auto w = out.write_all(out_buf.data(), output.pos); !w)
                return system_error(w.error());
        }
        flush_pending = ret != 0 && output.pos == output.size;
    }
    if (ret != 0) return std::unexpected(std::string("incomplete frame"));
    return {};
}

}  // namespace

std::string rename_error(const std::string& dest, const OsError& error) {
    return dest + ": " + error.text() + " (is the game running?)";
}

std::string oversize_error(uint64_t size) {
    return "decoded data larger than the listed size of " + std::to_string(size) + " bytes";
}

std::expected<void, std::string> decode_and_verify(const std::string& part, const std::string& dest,
                                                   const std::string& expected, uint64_t size) {
    Host& h = host();
    const std::string decoded = dest + ".velkor-new";

    if (auto folder = winpath::parent(dest); folder && !folder->empty()) {
        if (auto r = h.create_dir_all(*folder); !r) return system_error(r.error());
    }

    auto in = h.open_file(part, OpenMode{.read = true});
    if (!in) return system_error(in.error());

    std::unique_ptr<ZSTD_DCtx, DctxFree> dctx(ZSTD_createDCtx());
    if (!dctx) throw std::bad_alloc();
    if (size_t r = ZSTD_initDStream(dctx.get()); ZSTD_isError(r)) return zstd_error(r);
    if (size_t r = ZSTD_DCtx_loadDictionary(dctx.get(), nullptr, 0); ZSTD_isError(r))
        return zstd_error(r);

    auto out = h.open_file(decoded, OpenMode{.write = true, .create = true, .truncate = true});
    if (!out) return system_error(out.error());

    Sha256 sha;
    if (auto r = decode_stream(**in, **out, dctx.get(), sha, size); !r) {
        if (auto* text = std::get_if<std::string>(&r.error()))
            return std::unexpected(std::move(*text));
        // The object is not what the list describes: neither its bytes nor their output are kept.
        (void)(*out)->close();
        out->reset();
        (*in)->close();
        in->reset();
        (void)h.remove_file(decoded);
        (void)h.remove_file(part);
        return std::unexpected(oversize_error(size));
    }

    // A write error that only shows at flush or close is still a write error.
    if (auto r = (*out)->flush(); !r) return system_error(r.error());
    if (auto r = (*out)->close(); !r) return system_error(r.error());
    out->reset();

    // Decoding reached the end without error: the part file has served its purpose.
    (*in)->close();
    in->reset();
    (void)h.remove_file(part);

    if (sha.finish_hex() != expected) {
        (void)h.remove_file(decoded);
        return std::unexpected(std::string("checksum mismatch"));
    }
    if (auto r = h.rename(decoded, dest); !r) return std::unexpected(rename_error(dest, r.error()));
    return {};
}

}  // namespace velkor
