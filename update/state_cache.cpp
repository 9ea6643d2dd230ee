#include "update/state_cache.h"

#include <mutex>

#include "platform/host.h"
#include "platform/text.h"
#include "platform/winpath.h"
#include "shell/folders.h"
#include "shell/json_reader.h"
#include "shell/json_writer.h"

namespace velkor {

namespace {

constexpr int64_t kUnixEpochFiletime = 116444736000000000;

template <class T>
using Read = json::Result<T>;

Read<Cached> read_cached(json::Reader& reader) {
    auto kind = reader.peek();
    if (!kind) return std::unexpected(kind.error());
    Cached cached;
    if (*kind == json::Kind::array) {
        if (auto begun = reader.begin_array("struct Cached"); !begun)
            return std::unexpected(begun.error());
        size_t count = 0;
        for (;;) {
            auto more = reader.has_next();
            if (!more) return std::unexpected(more.error());
            if (!*more) break;
            if (count == 3)
                return std::unexpected(
                    reader.error(json::invalid_length(4, "struct Cached with 3 elements")));
            if (count == 0) {
                auto v = reader.read_u64();
                if (!v) return std::unexpected(v.error());
                cached.size = *v;
            } else if (count == 1) {
                auto v = reader.read_u64();
                if (!v) return std::unexpected(v.error());
                cached.mtime = *v;
            } else {
                auto v = reader.read_string();
                if (!v) return std::unexpected(v.error());
                cached.sha256 = std::move(*v);
            }
            ++count;
        }
        if (count < 3)
            return std::unexpected(
                reader.error(json::invalid_length(count, "struct Cached with 3 elements")));
        return cached;
    }
    if (auto begun = reader.begin_object("struct Cached"); !begun)
        return std::unexpected(begun.error());
    bool have_size = false, have_mtime = false, have_sha256 = false;
    for (;;) {
        auto key = reader.next_key();
        if (!key) return std::unexpected(key.error());
        if (!*key) break;
        if (**key == "size" || **key == "mtime") {
            bool& have = **key == "size" ? have_size : have_mtime;
            if (have) return std::unexpected(reader.error(json::duplicate_field(**key)));
            auto v = reader.read_u64();
            if (!v) return std::unexpected(v.error());
            (**key == "size" ? cached.size : cached.mtime) = *v;
            have = true;
        } else if (**key == "sha256") {
            if (have_sha256) return std::unexpected(reader.error(json::duplicate_field("sha256")));
            auto v = reader.read_string();
            if (!v) return std::unexpected(v.error());
            cached.sha256 = std::move(*v);
            have_sha256 = true;
        } else if (auto skipped = reader.skip_value(); !skipped) {
            return std::unexpected(skipped.error());
        }
    }
    if (!have_size) return std::unexpected(reader.error(json::missing_field("size")));
    if (!have_mtime) return std::unexpected(reader.error(json::missing_field("mtime")));
    if (!have_sha256) return std::unexpected(reader.error(json::missing_field("sha256")));
    return cached;
}

// The files map: an object only; a key given twice keeps its later value.
Read<void> read_files(json::Reader& reader, std::unordered_map<std::string, Cached>& files) {
    if (auto begun = reader.begin_object("a map"); !begun) return std::unexpected(begun.error());
    for (;;) {
        auto key = reader.next_key();
        if (!key) return std::unexpected(key.error());
        if (!*key) return {};
        auto cached = read_cached(reader);
        if (!cached) return std::unexpected(cached.error());
        files.insert_or_assign(std::move(**key), std::move(*cached));
    }
}

Read<LocalState> read_state(json::Reader& reader) {
    auto kind = reader.peek();
    if (!kind) return std::unexpected(kind.error());
    LocalState state;
    if (*kind == json::Kind::array) {
        if (auto begun = reader.begin_array("struct LocalState"); !begun)
            return std::unexpected(begun.error());
        size_t count = 0;
        for (;;) {
            auto more = reader.has_next();
            if (!more) return std::unexpected(more.error());
            if (!*more) break;
            if (count == 2)
                return std::unexpected(
                    reader.error(json::invalid_length(3, "struct LocalState with 2 elements")));
            if (count == 0) {
                auto v = reader.read_string();
                if (!v) return std::unexpected(v.error());
                state.version = std::move(*v);
            } else if (auto files = read_files(reader, state.files); !files) {
                return std::unexpected(files.error());
            }
            ++count;
        }
        if (count < 2)
            return std::unexpected(
                reader.error(json::invalid_length(count, "struct LocalState with 2 elements")));
        return state;
    }
    if (auto begun = reader.begin_object("struct LocalState"); !begun)
        return std::unexpected(begun.error());
    bool have_version = false, have_files = false;
    for (;;) {
        auto key = reader.next_key();
        if (!key) return std::unexpected(key.error());
        if (!*key) break;
        if (**key == "version") {
            if (have_version)
                return std::unexpected(reader.error(json::duplicate_field("version")));
            auto v = reader.read_string();
            if (!v) return std::unexpected(v.error());
            state.version = std::move(*v);
            have_version = true;
        } else if (**key == "files") {
            if (have_files) return std::unexpected(reader.error(json::duplicate_field("files")));
            if (auto files = read_files(reader, state.files); !files)
                return std::unexpected(files.error());
            have_files = true;
        } else if (auto skipped = reader.skip_value(); !skipped) {
            return std::unexpected(skipped.error());
        }
    }
    if (!have_version) return std::unexpected(reader.error(json::missing_field("version")));
    if (!have_files) return std::unexpected(reader.error(json::missing_field("files")));
    return state;
}

}  // namespace

std::optional<LocalState> read_local_state(std::string_view text) {
    json::Reader reader(text);
    auto state = read_state(reader);
    if (!state) return std::nullopt;
    if (!reader.finish()) return std::nullopt;
    return std::move(*state);
}

std::string write_local_state(const LocalState& state) {
    std::string out;
    out.reserve(32 + state.files.size() * 128);
    out += "{\"version\":";
    json::append_quoted(out, state.version);
    out += ",\"files\":{";
    bool first = true;
    for (const auto& [path, cached] : state.files) {
        if (!first) out += ',';
        first = false;
        json::append_quoted(out, path);
        out += ":{\"size\":";
        text::append_decimal(out, cached.size);
        out += ",\"mtime\":";
        text::append_decimal(out, cached.mtime);
        out += ",\"sha256\":";
        json::append_quoted(out, cached.sha256);
        out += '}';
    }
    out += "}}";
    return out;
}

LocalState load_state() {
    auto bytes = host().read_file(state_path());
    if (!bytes) return {};
    return read_local_state(*bytes).value_or(LocalState{});
}

std::expected<void, std::string> save_state(const LocalState& state) {
    const std::string path = state_path();
    if (auto folder = winpath::parent(path)) {
        if (auto made = host().create_dir_all(*folder); !made)
            return std::unexpected(made.error().text());
    }
    const std::string document = write_local_state(state);
    // Saves of this process share the one temporary name: one at a time, so that no rename can
    // publish a temporary file that another save is still writing.
    static std::mutex saving;
    std::lock_guard lock(saving);
    // Synced: the rename replaces the only record of what is installed and verified.
    if (auto replaced = replace_file(path, document); !replaced)
        return std::unexpected(replaced.error().text());
    return {};
}

uint64_t mtime_from_filetime(int64_t filetime) {
    if (filetime < kUnixEpochFiletime) return 0;
    return static_cast<uint64_t>(filetime - kUnixEpochFiletime) / 10000000;
}

uint64_t file_mtime(const std::string& path) {
    auto meta = host().metadata(path);
    if (!meta) return 0;
    return mtime_from_filetime(meta->last_write);
}

}  // namespace velkor
