#include "update/state_cache.h"

#include <array>
#include <mutex>

#include "platform/host.h"
#include "platform/json_writer.h"
#include "platform/text.h"
#include "platform/winpath.h"
#include "shell/folders.h"
#include "shell/json_reader.h"

namespace velkor {

namespace {

constexpr int64_t kUnixEpochFiletime = 116444736000000000;

// Reads and saves of this process take turns: saves share the one temporary name, so that no
// rename may publish a temporary file another save is still writing, and on Windows a file that
// is open for reading cannot be replaced.
std::mutex state_file_turn;

template <class T>
using Read = json::Result<T>;

Read<Cached> read_cached(json::Reader& reader) {
    static constexpr std::array<json::Field, 3> fields{{{"size", json::Presence::required},
                                                        {"mtime", json::Presence::required},
                                                        {"sha256", json::Presence::required}}};
    Cached cached;
    auto read = json::read_record(reader, "struct Cached", fields, [&](size_t i) {
        return json::read_nth(reader, i, cached.size, cached.mtime, cached.sha256);
    });
    if (!read) return std::unexpected(read.error());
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
    static constexpr std::array<json::Field, 2> fields{
        {{"version", json::Presence::required}, {"files", json::Presence::required}}};
    LocalState state;
    auto read = json::read_record(reader, "struct LocalState", fields, [&](size_t i) -> Read<void> {
        if (i == 0) return json::read_into(reader, state.version);
        return read_files(reader, state.files);
    });
    if (!read) return std::unexpected(read.error());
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
    auto bytes = [] {
        std::lock_guard lock(state_file_turn);
        return host().read_file(state_path());
    }();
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
    std::lock_guard lock(state_file_turn);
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
