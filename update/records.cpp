#include "update/records.h"

#include <array>

#include "shell/json_reader.h"

namespace velkor {

namespace {

template <class T>
using Read = json::Result<T>;

struct Field {
    const char* name;
    bool required;
};

// Reads one record in either shape: an object by field name, or an array of the field values in
// declaration order. read_field(i) reads the value of field i; fields not given keep their
// defaults. Optional fields only come last, so a short array ends the record there.
template <size_t N, class ReadField>
Read<void> read_record(json::Reader& reader, std::string_view kind, const std::array<Field, N>& fields,
                       ReadField&& read_field) {
    auto shape = reader.peek();
    if (!shape) return std::unexpected(shape.error());
    if (*shape == json::Kind::array) {
        if (auto begun = reader.begin_array(kind); !begun) return begun;
        const std::string with = std::string(kind) + " with " + std::to_string(N) + " elements";
        for (size_t i = 0; i < N; ++i) {
            auto more = reader.has_next();
            if (!more) return std::unexpected(more.error());
            if (!*more) {
                if (fields[i].required) return std::unexpected(reader.error(json::invalid_length(i, with)));
                return {};
            }
            if (auto read = read_field(i); !read) return read;
        }
        return reader.end_array();
    }
    if (auto begun = reader.begin_object(kind); !begun) return begun;
    std::array<bool, N> seen{};
    for (;;) {
        auto key = reader.next_key();
        if (!key) return std::unexpected(key.error());
        if (!*key) break;
        size_t i = 0;
        while (i < N && **key != fields[i].name) ++i;
        if (i == N) {
            if (auto skipped = reader.skip_value(); !skipped) return skipped;
            continue;
        }
        if (seen[i]) return std::unexpected(reader.error(json::duplicate_field(fields[i].name)));
        if (auto read = read_field(i); !read) return read;
        seen[i] = true;
    }
    for (size_t i = 0; i < N; ++i)
        if (fields[i].required && !seen[i]) return std::unexpected(reader.error(json::missing_field(fields[i].name)));
    return {};
}

Read<void> read_text(json::Reader& reader, std::string& out) {
    auto value = reader.read_string();
    if (!value) return std::unexpected(value.error());
    out = std::move(*value);
    return {};
}

Read<void> read_number(json::Reader& reader, uint64_t& out) {
    auto value = reader.read_u64();
    if (!value) return std::unexpected(value.error());
    out = *value;
    return {};
}

Read<void> read_flag(json::Reader& reader, bool& out) {
    auto value = reader.read_bool();
    if (!value) return std::unexpected(value.error());
    out = *value;
    return {};
}

Read<void> read_file_entry(json::Reader& reader, FileEntry& entry) {
    static constexpr std::array<Field, 5> fields{
        {{"path", true}, {"size", true}, {"sha256", true}, {"zsize", true}, {"keep_local", false}}};
    return read_record(reader, "struct FileEntry", fields, [&](size_t i) -> Read<void> {
        switch (i) {
            case 0: return read_text(reader, entry.path);
            case 1: return read_number(reader, entry.size);
            case 2: return read_text(reader, entry.sha256);
            case 3: return read_number(reader, entry.zsize);
            default: return read_flag(reader, entry.keep_local);
        }
    });
}

Read<void> read_launcher_release(json::Reader& reader, LauncherRelease& release) {
    static constexpr std::array<Field, 4> fields{{{"version", true}, {"object", true}, {"sha256", true}, {"size", true}}};
    return read_record(reader, "struct LauncherRelease", fields, [&](size_t i) -> Read<void> {
        switch (i) {
            case 0: return read_text(reader, release.version);
            case 1: return read_text(reader, release.object);
            case 2: return read_text(reader, release.sha256);
            default: return read_number(reader, release.size);
        }
    });
}

Read<void> read_file_list(json::Reader& reader, std::vector<FileEntry>& files) {
    files.clear();
    if (auto begun = reader.begin_array("a sequence"); !begun) return begun;
    for (;;) {
        auto more = reader.has_next();
        if (!more) return std::unexpected(more.error());
        if (!*more) return {};
        FileEntry entry;
        if (auto read = read_file_entry(reader, entry); !read) return read;
        files.push_back(std::move(entry));
    }
}

Read<void> read_launcher(json::Reader& reader, std::optional<LauncherRelease>& launcher) {
    auto null = reader.read_null();
    if (!null) return std::unexpected(null.error());
    if (*null) {
        launcher.reset();
        return {};
    }
    LauncherRelease release;
    if (auto read = read_launcher_release(reader, release); !read) return read;
    launcher = std::move(release);
    return {};
}

Read<Manifest> read_manifest_record(json::Reader& reader) {
    static constexpr std::array<Field, 5> fields{
        {{"version", true}, {"objects", true}, {"launch", true}, {"files", true}, {"launcher", false}}};
    Manifest manifest;
    auto read = read_record(reader, "struct Manifest", fields, [&](size_t i) -> Read<void> {
        switch (i) {
            case 0: return read_text(reader, manifest.version);
            case 1: return read_text(reader, manifest.objects);
            case 2: return read_text(reader, manifest.launch);
            case 3: return read_file_list(reader, manifest.files);
            default: return read_launcher(reader, manifest.launcher);
        }
    });
    if (!read) return std::unexpected(read.error());
    return manifest;
}

Read<Signed> read_signed_record(json::Reader& reader) {
    static constexpr std::array<Field, 2> fields{{{"sig", true}, {"body", true}}};
    Signed record;
    auto read = read_record(reader, "struct Signed", fields, [&](size_t i) -> Read<void> {
        return read_text(reader, i == 0 ? record.sig : record.body);
    });
    if (!read) return std::unexpected(read.error());
    return record;
}

// One whole document: the record, then nothing but white space.
template <class T>
std::expected<T, std::string> read_document(std::string_view json, Read<T> (*read)(json::Reader&)) {
    json::Reader reader(json);
    auto record = read(reader);
    if (!record) return std::unexpected(record.error().text());
    if (auto end = reader.finish(); !end) return std::unexpected(end.error().text());
    return std::move(*record);
}

}  // namespace

std::expected<Signed, std::string> read_signed(std::string_view json) {
    return read_document(json, read_signed_record);
}

std::expected<Manifest, std::string> read_manifest(std::string_view json) {
    return read_document(json, read_manifest_record);
}

std::vector<FileEntry> clone_file_list(const std::vector<FileEntry>& files) {
    std::vector<FileEntry> copy;
    copy.reserve(files.size());
    for (const auto& entry : files) {
        FileEntry e;
        e.path = entry.path;
        e.size = entry.size;
        e.sha256 = entry.sha256;
        e.zsize = entry.zsize;
        e.keep_local = entry.keep_local;
        copy.push_back(std::move(e));
    }
    return copy;
}

Manifest clone_manifest(const Manifest& manifest) {
    Manifest copy;
    copy.version = manifest.version;
    copy.objects = manifest.objects;
    copy.launch = manifest.launch;
    copy.files = clone_file_list(manifest.files);
    if (manifest.launcher) copy.launcher = LauncherRelease(*manifest.launcher);
    return copy;
}

uint64_t total_zsize(const std::vector<FileEntry>& files) {
    uint64_t total = 0;
    for (const FileEntry& entry : files)
        total = entry.zsize > UINT64_MAX - total ? UINT64_MAX : total + entry.zsize;
    return total;
}

}  // namespace velkor
