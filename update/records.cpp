#include "update/records.h"

#include <array>

#include "shell/json_reader.h"

namespace velkor {

namespace {

template <class T>
using Read = json::Result<T>;
using json::Field;
using enum json::Presence;

Read<void> read_file_entry(json::Reader& reader, FileEntry& entry) {
    static constexpr std::array<Field, 5> fields{{{"path", required},
                                                  {"size", required},
                                                  {"sha256", required},
                                                  {"zsize", required},
                                                  {"keep_local", optional}}};
    return json::read_record(reader, "struct FileEntry", fields, [&](size_t i) {
        return json::read_nth(reader, i, entry.path, entry.size, entry.sha256, entry.zsize,
                              entry.keep_local);
    });
}

Read<void> read_launcher_release(json::Reader& reader, LauncherRelease& release) {
    static constexpr std::array<Field, 4> fields{
        {{"version", required}, {"object", required}, {"sha256", required}, {"size", required}}};
    return json::read_record(reader, "struct LauncherRelease", fields, [&](size_t i) {
        return json::read_nth(reader, i, release.version, release.object, release.sha256,
                              release.size);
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
    static constexpr std::array<Field, 5> fields{{{"version", required},
                                                  {"objects", required},
                                                  {"launch", required},
                                                  {"files", required},
                                                  {"launcher", optional}}};
    Manifest manifest;
    auto read = json::read_record(reader, "struct Manifest", fields, [&](size_t i) -> Read<void> {
        switch (i) {
            case 0:
                return json::read_into(reader, manifest.version);
            case 1:
                return json::read_into(reader, manifest.objects);
            case 2:
                return json::read_into(reader, manifest.launch);
            case 3:
                return read_file_list(reader, manifest.files);
            default:
                return read_launcher(reader, manifest.launcher);
        }
    });
    if (!read) return std::unexpected(read.error());
    return manifest;
}

Read<Signed> read_signed_record(json::Reader& reader) {
    static constexpr std::array<Field, 2> fields{{{"sig", required}, {"body", required}}};
    Signed record;
    auto read = json::read_record(reader, "struct Signed", fields, [&](size_t i) {
        return json::read_nth(reader, i, record.sig, record.body);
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
