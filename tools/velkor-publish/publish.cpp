/*
 * Publishes a game folder as a signed update bucket. Each regular file is hashed with SHA-256 and
 * compressed into one zstd object, named from a template holding {sha256}, and files with
 * identical content share one object. An optional launcher executable is stored raw under
 * launcher/. A manifest listing all of this is serialized in a fixed field order, signed with an
 * Ed25519 key read from PEM, and written last as manifest.json. Every output goes through a
 * temporary file renamed into place, so a failed write never leaves a partial file under its final
 * name.
 */
#include "tools/velkor-publish/publish.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <zstd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <system_error>

#include "platform/json_writer.h"
#include "update/base64.h"
#include "update/sha256.h"

namespace velkor::publish {

namespace fs = std::filesystem;

namespace {

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

std::string system_text(const std::error_code& ec) {
    return ec.message();
}

// The generator is seeded once per process and each call appends its next 64-bit value, so
// repeated writes of one target get distinct temporary names.
std::string temp_name(const fs::path& target) {
    static std::mt19937_64 rng{std::random_device{}()};
    return target.string() + ".tmp-" + std::to_string(rng());
}

// The temporary file sits beside the target, so the final rename stays within one folder. Whether
// the write fails or the rename fails, the temporary file is removed and the error names the path
// involved.
std::expected<void, std::string> write_atomically(const fs::path& target, std::string_view bytes) {
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return std::unexpected(target.parent_path().string() + ": " + system_text(ec));
    const fs::path tmp = temp_name(target);
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), std::streamsize(bytes.size()));
        out.flush();
        // Checked after flush so a failure in either the write or the flush is caught before the
        // rename.
        if (!out) {
            fs::remove(tmp, ec);
            return std::unexpected(tmp.string() + ": write failed");
        }
    }
    fs::rename(tmp, target, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(tmp, ignored);
        return std::unexpected(target.string() + ": " + system_text(ec));
    }
    return {};
}

// The whole PEM is read into memory and parsed from a memory BIO. Text that does not parse and
// keys of any other type both give the same "not an Ed25519 private key" error.
std::expected<PKey, std::string> load_key(const fs::path& key_pem) {
    // Read through the standard library, which opens any path of the host (wide ones on Windows).
    std::ifstream in(key_pem, std::ios::binary);
    if (!in) return std::unexpected(key_pem.string() + ": cannot open the key file");
    const std::string pem{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    PKey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519)
        return std::unexpected(key_pem.string() + ": not an Ed25519 private key in PEM");
    return key;
}

// An Ed25519 public key is 32 bytes, which base64 encodes as 44 characters including one '=' of
// padding.
std::expected<std::string, std::string> raw_public_key(EVP_PKEY* key) {
    uint8_t pub[32];
    size_t len = sizeof pub;
    if (EVP_PKEY_get_raw_public_key(key, pub, &len) != 1 || len != 32)
        return std::unexpected(std::string("cannot read the public key"));
    return base64::encode(pub, len);
}

// Ed25519 signs in one shot, so the digest passed to EVP_DigestSignInit is null and the whole
// message goes to a single EVP_DigestSign. The 64-byte signature becomes 88 base64 characters.
std::expected<std::string, std::string> sign(EVP_PKEY* key, std::string_view message) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    uint8_t sig[64];
    size_t len = sizeof sig;
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1 ||
        EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1 ||
        len != 64)
        return std::unexpected(std::string("signing failed"));
    return base64::encode(sig, len);
}

// Every occurrence is replaced, and 8 is the length of "{sha256}". For example,
// "objects/{sha256}.zst" with hash h gives "objects/h.zst"; a template without the marker comes
// back unchanged.
std::string object_name(std::string_view templ, std::string_view sha256) {
    std::string out;
    size_t at = 0;
    for (;;) {
        size_t hit = templ.find("{sha256}", at);
        if (hit == std::string_view::npos) break;
        out.append(templ.substr(at, hit - at));
        out.append(sha256);
        at = hit + 8;
    }
    out.append(templ.substr(at));
    return out;
}

// An object name must stay inside the bucket folder.
bool plain_relative(std::string_view name) {
    // A leading '/' is rejected. Because the loop runs while start <= size, a trailing '/' yields
    // a final empty part; "a/" is rejected that way, as are "a//b", "." and "..".
    if (name.empty() || name.front() == '/') return false;
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string_view::npos) end = name.size();
        std::string_view part = name.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") return false;
        start = end + 1;
    }
    return true;
}

// size and sha256 describe the original bytes; zsize counts the compressed bytes written to tmp.
struct Compressed {
    std::string sha256;
    uint64_t size = 0;
    fs::path tmp;
    uint64_t zsize = 0;
};

// One pass over the file: hashed and compressed into a temporary object (one zstd frame with its
// content checksum) beside the bucket's objects.
std::expected<Compressed, std::string> compress_file(const fs::path& file, const fs::path& tmp_dir,
                                                     int level) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::unexpected(file.string() + ": cannot open");
    Compressed c;
    // The temporary object is created in the bucket folder itself, so moving it to its final name
    // is a rename within the bucket.
    c.tmp = tmp_dir / (".object.tmp-" + std::to_string(std::random_device{}()) +
                       std::to_string(std::random_device{}()));
    std::ofstream out(c.tmp, std::ios::binary | std::ios::trunc);
    if (!out) return std::unexpected(c.tmp.string() + ": cannot create");
    std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
    ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, level);
    ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_checksumFlag, 1);
    std::error_code ec;
    auto size = fs::file_size(file, ec);
    // With a pledged size the frame header records the content size; if the file's size cannot be
    // read, the frame is written without it.
    if (!ec) ZSTD_CCtx_setPledgedSrcSize(cctx.get(), size);
    Sha256 hash;
    std::vector<char> inbuf(ZSTD_CStreamInSize()), outbuf(ZSTD_CStreamOutSize());
    auto fail = [&](std::string text) {
        out.close();
        std::error_code ignored;
        fs::remove(c.tmp, ignored);
        return std::unexpected(std::move(text));
    };
    bool last = false;
    // The last chunk is the one that reaches end of file. An empty file gives one read of 0 bytes
    // with eof set, and that still ends a valid frame with its checksum.
    while (!last) {
        in.read(inbuf.data(), std::streamsize(inbuf.size()));
        size_t got = size_t(in.gcount());
        // Only bad() counts as a failure: a short final read sets failbit along with eofbit, and
        // that is the normal end of the file.
        if (in.bad()) return fail(file.string() + ": read failed");
        last = in.eof();
        hash.update(inbuf.data(), got);
        c.size += got;
        ZSTD_inBuffer input{inbuf.data(), got, 0};
        const ZSTD_EndDirective mode = last ? ZSTD_e_end : ZSTD_e_continue;
        for (;;) {
            ZSTD_outBuffer output{outbuf.data(), outbuf.size(), 0};
            size_t remaining = ZSTD_compressStream2(cctx.get(), &output, &input, mode);
            if (ZSTD_isError(remaining))
                return fail(file.string() + ": " + ZSTD_getErrorName(remaining));
            out.write(outbuf.data(), std::streamsize(output.pos));
            c.zsize += output.pos;
            // With ZSTD_e_continue a chunk is done once all its input is consumed. With ZSTD_e_end
            // the frame is complete only when zstd reports 0 bytes left to flush.
            if (last ? remaining == 0 : input.pos == input.size) break;
        }
    }
    out.flush();
    if (!out) return fail(c.tmp.string() + ": write failed");
    c.sha256 = hash.finish_hex();
    return c;
}

std::string number(uint64_t n) {
    return std::to_string(n);
}

}  // namespace

std::string json_string(std::string_view text) {
    return json::quoted(text);
}

// The manifest is built by hand in a fixed key order, with files in the order given and launcher
// null when absent. These exact bytes are what gets signed, so any change to spelling or order
// changes the signature.
std::string manifest_json(const Manifest& m) {
    std::string out = "{\"version\":" + json_string(m.version) +
                      ",\"objects\":" + json_string(m.objects) +
                      ",\"launch\":" + json_string(m.launch) + ",\"files\":[";
    for (size_t i = 0; i < m.files.size(); ++i) {
        const FileEntry& f = m.files[i];
        if (i) out += ',';
        out += "{\"path\":" + json_string(f.path) + ",\"size\":" + number(f.size) +
               ",\"sha256\":" + json_string(f.sha256) + ",\"zsize\":" + number(f.zsize) +
               ",\"keep_local\":" + (f.keep_local ? "true" : "false") + "}";
    }
    out += "],\"launcher\":";
    if (m.launcher) {
        const LauncherRelease& l = *m.launcher;
        out += "{\"version\":" + json_string(l.version) + ",\"object\":" + json_string(l.object) +
               ",\"sha256\":" + json_string(l.sha256) + ",\"size\":" + number(l.size) + "}";
    } else {
        out += "null";
    }
    return out + "}";
}

// The body is embedded as a JSON string, not as an object, so a reader gets back exactly the bytes
// that were signed.
std::string envelope_json(std::string_view signature, std::string_view body) {
    return "{\"sig\":" + json_string(signature) + ",\"body\":" + json_string(body) + "}";
}

// The key is PEM-encoded without encryption. The temporary file is created empty and limited to
// owner read and write before the key bytes go in, then renamed to out_pem. The result is the
// base64 public key.
std::expected<std::string, std::string> generate_key(const fs::path& out_pem) {
    PKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free);
    if (!key) return std::unexpected(std::string("key generation failed"));
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    if (!bio ||
        PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return std::unexpected(std::string("key encoding failed"));
    char* data = nullptr;
    long len = BIO_get_mem_data(bio.get(), &data);
    std::string pem(data, size_t(len));
    const fs::path tmp = temp_name(out_pem);
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) return std::unexpected(tmp.string() + ": cannot create");
    }
    std::error_code ec;
    fs::permissions(tmp, fs::perms::owner_read | fs::perms::owner_write, ec);
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << pem;
        if (!out.flush()) return std::unexpected(tmp.string() + ": write failed");
    }
    fs::rename(tmp, out_pem, ec);
    if (ec) return std::unexpected(out_pem.string() + ": " + system_text(ec));
    return raw_public_key(key.get());
}

std::expected<std::string, std::string> public_key_of(const fs::path& key_pem) {
    auto key = load_key(key_pem);
    if (!key) return std::unexpected(key.error());
    return raw_public_key(key->get());
}

std::expected<std::string, std::string> sign_text(const fs::path& key_pem, std::string_view text) {
    auto key = load_key(key_pem);
    if (!key) return std::unexpected(key.error());
    return sign(key->get(), text);
}

// Every cheap check runs first: version, template, key, folders and keep_local names. Only then is
// anything compressed or written.
std::expected<Published, std::string> publish(const Options& o) {
    if (o.version.empty()) return std::unexpected(std::string("a version is required"));
    if (o.objects.find("{sha256}") == std::string::npos)
        return std::unexpected(std::string("the object template must contain {sha256}"));
    // The template is filled with a 64-character hash, the length of a hex SHA-256, so a template
    // like "../{sha256}" is refused before any work.
    if (!plain_relative(object_name(o.objects, std::string(64, '0'))))
        return std::unexpected("the object template is not a relative path: " + o.objects);
    auto key = load_key(o.key_pem);
    if (!key) return std::unexpected(key.error());

    std::error_code ec;
    if (!fs::is_directory(o.game_dir, ec))
        return std::unexpected(o.game_dir.string() + ": not a folder");
    fs::create_directories(o.out_dir, ec);
    if (ec) return std::unexpected(o.out_dir.string() + ": " + system_text(ec));
    const fs::path game = fs::canonical(o.game_dir, ec);
    const fs::path bucket = fs::canonical(o.out_dir, ec);
    if (ec) return std::unexpected(o.out_dir.string() + ": " + system_text(ec));
    // The mismatch reaches game.end() when every component of the game path prefixes the bucket
    // path. For example, /g with bucket /g/out is refused, while /g2 is accepted.
    if (std::mismatch(game.begin(), game.end(), bucket.begin(), bucket.end()).first == game.end())
        return std::unexpected(
            std::string("the bucket folder must not lie inside the game folder"));

    // The files, by their '/'-separated relative paths in byte order.
    std::vector<std::pair<std::string, fs::path>> files;
    // Only regular files are listed, keyed by their '/'-separated relative path. Sorting by that
    // key makes the manifest order independent of directory iteration order.
    for (auto it = fs::recursive_directory_iterator(game, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_regular_file()) continue;
        files.emplace_back(fs::relative(it->path(), game).generic_string(), it->path());
    }
    if (ec) return std::unexpected(game.string() + ": " + system_text(ec));
    std::sort(files.begin(), files.end());

    // Each keep_local entry must match a listed relative path exactly; any unmatched name stops
    // the publish.
    for (const auto& rel : o.keep_local) {
        bool listed =
            std::any_of(files.begin(), files.end(), [&](const auto& f) { return f.first == rel; });
        if (!listed) return std::unexpected("no such file for --keep-local: " + rel);
    }

    Published result;
    Manifest& m = result.manifest;
    m.version = o.version;
    m.objects = o.objects;
    m.launch = o.launch;
    std::map<std::string, uint64_t> written;  // sha256 -> object length
    for (const auto& [rel, path] : files) {
        auto c = compress_file(path, bucket, o.level);
        if (!c) return std::unexpected(c.error());
        const std::string name = object_name(o.objects, c->sha256);
        // A later file with an already-written hash has its temporary object discarded and reuses
        // the recorded compressed length, so both entries point at one object with one zsize.
        if (auto seen = written.find(c->sha256); seen != written.end()) {
            fs::remove(c->tmp, ec);
            c->zsize = seen->second;
        } else {
            const fs::path target = bucket / name;
            fs::create_directories(target.parent_path(), ec);
            if (!ec) fs::rename(c->tmp, target, ec);
            if (ec) {
                std::error_code ignored;
                fs::remove(c->tmp, ignored);
                return std::unexpected(target.string() + ": " + system_text(ec));
            }
            written.emplace(c->sha256, c->zsize);
        }
        FileEntry entry;
        entry.path = rel;
        entry.size = c->size;
        entry.sha256 = c->sha256;
        entry.zsize = c->zsize;
        entry.keep_local =
            std::find(o.keep_local.begin(), o.keep_local.end(), rel) != o.keep_local.end();
        m.files.push_back(std::move(entry));
    }

    // The launcher is read whole into memory and stored uncompressed. Its object path is built
    // from the version, which is refused when plain_relative rejects the result.
    if (o.launcher_exe) {
        if (o.launcher_version.empty())
            return std::unexpected(std::string("--launcher-exe needs --launcher-version"));
        std::ifstream in(*o.launcher_exe, std::ios::binary);
        if (!in) return std::unexpected(o.launcher_exe->string() + ": cannot open");
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        LauncherRelease release;
        release.version = o.launcher_version;
        release.object = "launcher/Velkor-" + o.launcher_version + ".exe";
        if (!plain_relative(release.object))
            return std::unexpected("not a usable launcher version: " + o.launcher_version);
        release.sha256 = sha256_hex(bytes);
        release.size = bytes.size();
        if (auto w = write_atomically(bucket / release.object, bytes); !w)
            return std::unexpected(w.error());
        m.launcher = std::move(release);
    }

    // The signature covers the exact body string. manifest.json is written only after every object
    // exists, so a failure earlier leaves no new manifest.
    result.body = manifest_json(m);
    auto sig = sign(key->get(), result.body);
    if (!sig) return std::unexpected(sig.error());
    result.signature = *sig;
    if (auto w = write_atomically(bucket / "manifest.json",
                                  envelope_json(result.signature, result.body));
        !w)
        return std::unexpected(w.error());
    return result;
}

}  // namespace velkor::publish
