#include "platform/posix/registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <map>
#include <optional>

#include "platform/posix/files.h"
#include "platform/posix/host_error.h"

namespace velkor::posix {
namespace {

// Hive file: one record a line, "<crc32 of the rest, 8 hex> <record>", records "K <key>" and
// "V <key>\t<name>\t<type>\t<hex data>". A line whose checksum fails is skipped, so damage loses
// only the records it touches.

struct Value {
    std::string name;
    RegValue value;
};

struct Key {
    std::string path;
    std::vector<Value> values;  // in creation order
};

using HiveData = std::map<std::string, Key>;  // by lower-cased path

uint32_t crc32(std::string_view data) {
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::vector<std::string> key_parts(std::string_view key) {
    std::vector<std::string> parts;
    size_t pos = 0;
    while (pos <= key.size()) {
        size_t end = key.find('\\', pos);
        if (end == std::string_view::npos) end = key.size();
        if (end > pos) parts.emplace_back(key.substr(pos, end - pos));
        pos = end + 1;
    }
    return parts;
}

std::string normalize_key(std::string_view key) {
    std::string out;
    for (const std::string& part : key_parts(key)) {
        if (!out.empty()) out += '\\';
        out += part;
    }
    return out;
}

const char hex_digits[] = "0123456789abcdef";

std::string escape(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        if (c < 0x20 || c == '%' || c == 0x7F) {
            out += '%';
            out += hex_digits[c >> 4];
            out += hex_digits[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::string> unescape(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size()) return std::nullopt;
        int hi = hex_value(text[i + 1]);
        int lo = hex_value(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

// Adds the key and every missing parent, keeping the case of what exists.
Key& ensure_key(HiveData& data, const std::string& key) {
    std::string path;
    Key* last = nullptr;
    for (const std::string& part : key_parts(key)) {
        if (!path.empty()) path += '\\';
        path += part;
        auto [it, added] = data.try_emplace(lower(path));
        if (added) {
            // The parent's written case, then this part as given now.
            size_t cut = path.rfind('\\');
            it->second.path = (last && cut != std::string::npos) ? last->path + "\\" + part : path;
        }
        last = &it->second;
    }
    if (!last) {
        auto [it, added] = data.try_emplace(std::string());
        return it->second;
    }
    return *last;
}

Value* find_value(Key& key, const std::string& name) {
    std::string wanted = lower(name);
    for (Value& v : key.values)
        if (lower(v.name) == wanted) return &v;
    return nullptr;
}

void parse_line(HiveData& data, std::string_view line) {
    if (line.size() < 11 || line[8] != ' ') return;
    uint32_t stored = 0;
    for (int i = 0; i < 8; ++i) {
        int h = hex_value(line[i]);
        if (h < 0) return;
        stored = stored * 16 + static_cast<uint32_t>(h);
    }
    std::string_view record = line.substr(9);
    if (crc32(record) != stored) return;
    if (record.size() < 2 || record[1] != ' ') return;
    std::string_view body = record.substr(2);
    if (record[0] == 'K') {
        std::optional<std::string> key = unescape(body);
        if (key) ensure_key(data, *key);
        return;
    }
    if (record[0] != 'V') return;
    std::vector<std::string_view> fields;
    size_t pos = 0;
    while (true) {
        size_t tab = body.find('\t', pos);
        fields.push_back(
            body.substr(pos, tab == std::string_view::npos ? std::string_view::npos : tab - pos));
        if (tab == std::string_view::npos) break;
        pos = tab + 1;
    }
    if (fields.size() != 4) return;
    std::optional<std::string> key = unescape(fields[0]);
    std::optional<std::string> name = unescape(fields[1]);
    if (!key || !name || fields[2].empty() || fields[2].size() > 10 || fields[3].size() % 2) return;
    uint64_t type = 0;
    for (char c : fields[2]) {
        if (c < '0' || c > '9') return;
        type = type * 10 + static_cast<uint64_t>(c - '0');
    }
    if (type > 0xFFFFFFFFu) return;
    RegValue value{static_cast<uint32_t>(type), {}};
    for (size_t i = 0; i < fields[3].size(); i += 2) {
        int hi = hex_value(fields[3][i]);
        int lo = hex_value(fields[3][i + 1]);
        if (hi < 0 || lo < 0) return;
        value.data.push_back(static_cast<uint8_t>(hi * 16 + lo));
    }
    Key& k = ensure_key(data, *key);
    if (Value* existing = find_value(k, *name)) {
        existing->value = std::move(value);
    } else {
        k.values.push_back({*name, std::move(value)});
    }
}

HiveData parse(std::string_view text) {
    HiveData data;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        parse_line(data, text.substr(pos, end - pos));
        pos = end + 1;
    }
    return data;
}

void append_record(std::string& out, const std::string& record) {
    uint32_t crc = crc32(record);
    for (int shift = 28; shift >= 0; shift -= 4) out += hex_digits[(crc >> shift) & 15];
    out += ' ';
    out += record;
    out += '\n';
}

std::string serialize(const HiveData& data) {
    std::string out;
    for (const auto& [lowered, key] : data) {
        if (!key.path.empty()) append_record(out, "K " + escape(key.path));
        for (const Value& v : key.values) {
            std::string record = "V " + escape(key.path) + "\t" + escape(v.name) + "\t" +
                                 std::to_string(v.value.type) + "\t";
            for (uint8_t b : v.value.data) {
                record += hex_digits[b >> 4];
                record += hex_digits[b & 15];
            }
            append_record(out, record);
        }
    }
    return out;
}

OsError last_error() {
    return host_error(errno);
}

class Lock {
  public:
    static OsResult<Lock> take(const std::string& path, bool exclusive) {
        // A reader needs no write access: a read-only registry folder still reads.
        int fd = exclusive ? -1 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) return std::unexpected(last_error());
        while (::flock(fd, exclusive ? LOCK_EX : LOCK_SH) != 0) {
            if (errno != EINTR) {
                OsError e = last_error();
                ::close(fd);
                return std::unexpected(e);
            }
        }
        return Lock(fd);
    }
    Lock(Lock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Lock& operator=(Lock&&) = delete;
    ~Lock() {
        if (fd_ >= 0) ::close(fd_);
    }

  private:
    explicit Lock(int fd) : fd_(fd) {}
    int fd_;
};

OsResult<std::string> read_all(const std::string& path) {
    auto text = read_whole_file(path);
    // No hive file yet: an empty hive.
    if (!text && text.error().code == kErrorFileNotFound) return std::string();
    return text;
}

// The hive files sit below the host's paths, so they are replaced with the file steps of that
// level. Synced, folder included: the rename replaces the whole hive, every key of it.
OsResult<void> write_atomically(const std::string& path, const std::string& text) {
    const FileSteps steps{.open_file = open_file_handle, .rename = rename_path};
    if (auto replaced = replace_file(steps, path, text); !replaced) return replaced;
    std::string dir = path.substr(0, path.rfind('/'));
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

OsError not_found() {
    return os_error(kErrorFileNotFound);
}

}  // namespace

std::string Registry::hive_file(Hive hive) const {
    return dir_ +
           (hive == Hive::local_machine ? "/HKEY_LOCAL_MACHINE.hive" : "/HKEY_CURRENT_USER.hive");
}

namespace {

OsResult<HiveData> read_hive(const std::string& file) {
    auto lock = Lock::take(file + ".lock", false);
    if (!lock) {
        // No registry folder yet: an empty hive.
        if (lock.error().code == windows_code(ENOENT)) return HiveData{};
        // No lock file and no right to make one: nobody can be writing, read as is.
        if (lock.error().code != windows_code(EACCES) && lock.error().code != windows_code(EROFS))
            return std::unexpected(lock.error());
    }
    auto text = read_all(file);
    if (!text) return std::unexpected(text.error());
    return parse(*text);
}

template <class Change>
OsResult<void> modify_hive(const std::string& dir, const std::string& file, Change change) {
    ::mkdir(dir.c_str(), 0755);
    auto lock = Lock::take(file + ".lock", true);
    if (!lock) return std::unexpected(lock.error());
    auto text = read_all(file);
    if (!text) return std::unexpected(text.error());
    HiveData data = parse(*text);
    if (OsResult<void> changed = change(data); !changed) return changed;
    return write_atomically(file, serialize(data));
}

}  // namespace

OsResult<void> Registry::create_key(Hive hive, const std::string& key) {
    return modify_hive(dir_, hive_file(hive), [&](HiveData& data) -> OsResult<void> {
        ensure_key(data, key);
        return {};
    });
}

OsResult<bool> Registry::key_exists(Hive hive, const std::string& key) {
    auto data = read_hive(hive_file(hive));
    if (!data) return std::unexpected(data.error());
    std::string k = lower(normalize_key(key));
    return k.empty() || data->contains(k);
}

OsResult<RegValue> Registry::query(Hive hive, const std::string& key, const std::string& name) {
    auto data = read_hive(hive_file(hive));
    if (!data) return std::unexpected(data.error());
    auto it = data->find(lower(normalize_key(key)));
    if (it == data->end()) return std::unexpected(not_found());
    Value* v = find_value(it->second, name);
    if (!v) return std::unexpected(not_found());
    return v->value;
}

OsResult<void> Registry::set(Hive hive, const std::string& key, const std::string& name,
                             const RegValue& value) {
    return modify_hive(dir_, hive_file(hive), [&](HiveData& data) -> OsResult<void> {
        std::string k = lower(normalize_key(key));
        auto it = data.find(k);
        if (it == data.end()) {
            if (!k.empty()) return std::unexpected(not_found());
            it = data.try_emplace(std::string()).first;
        }
        if (Value* existing = find_value(it->second, name)) {
            existing->value = value;
        } else {
            it->second.values.push_back({name, value});
        }
        return {};
    });
}

OsResult<void> Registry::delete_tree(Hive hive, const std::string& key) {
    return modify_hive(dir_, hive_file(hive), [&](HiveData& data) -> OsResult<void> {
        std::string k = lower(normalize_key(key));
        if (k.empty()) {
            // The hive's root stays; everything in it goes.
            data.clear();
            return {};
        }
        auto it = data.find(k);
        if (it == data.end()) return std::unexpected(not_found());
        std::string below = k + "\\";
        for (auto i = data.lower_bound(k); i != data.end() && i->first.starts_with(k);) {
            if (i->first == k || i->first.starts_with(below)) {
                i = data.erase(i);
            } else {
                ++i;
            }
        }
        return {};
    });
}

OsResult<void> Registry::delete_value(Hive hive, const std::string& key, const std::string& name) {
    return modify_hive(dir_, hive_file(hive), [&](HiveData& data) -> OsResult<void> {
        auto it = data.find(lower(normalize_key(key)));
        if (it == data.end()) return std::unexpected(not_found());
        std::string wanted = lower(name);
        auto& values = it->second.values;
        for (auto v = values.begin(); v != values.end(); ++v) {
            if (lower(v->name) == wanted) {
                values.erase(v);
                return {};
            }
        }
        return std::unexpected(not_found());
    });
}

OsResult<Registry::KeyListing> Registry::list(Hive hive, const std::string& key) {
    auto data = read_hive(hive_file(hive));
    if (!data) return std::unexpected(data.error());
    std::string k = lower(normalize_key(key));
    KeyListing listing;
    auto it = data->find(k);
    if (it == data->end()) {
        if (!k.empty()) return std::unexpected(not_found());
    } else {
        listing.path = it->second.path;
        for (const Value& v : it->second.values) listing.values.push_back({v.name, v.value});
    }
    std::string below = k.empty() ? std::string() : k + "\\";
    for (const auto& [lowered, child] : *data) {
        if (lowered.empty() || !lowered.starts_with(below) || lowered == k) continue;
        if (lowered.find('\\', below.size()) != std::string::npos) continue;
        listing.subkeys.push_back(child.path);
    }
    return listing;
}

}  // namespace velkor::posix
