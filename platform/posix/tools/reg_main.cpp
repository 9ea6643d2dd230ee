// reg.exe of the emulated machine: reads and changes the emulated registry as Windows' reg does.
//   reg query KEY [/v NAME | /ve]
//   reg add KEY [/v NAME | /ve] [/t TYPE] [/s SEPARATOR] [/d DATA] [/f]
//   reg delete KEY [/v NAME | /ve | /va] [/f]
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "platform/host.h"
#include "platform/posix/prefix.h"
#include "platform/posix/registry.h"
#include "platform/text.h"

namespace velkor {
namespace {

const char* kSuccess = "The operation completed successfully.";
const char* kNotFound = "ERROR: The system was unable to find the specified registry key or value.";

// ASCII-only case change: other bytes, including every byte of a multibyte UTF-8 character, pass
// through unchanged.
std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// stdout is flushed first so text already printed comes before the error when both streams reach
// the same place; every caller returns the 1 as its exit code.
int fail(const std::string& text) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", text.c_str());
    return 1;
}

int usage(const std::string& operation) {
    return fail("ERROR: Invalid syntax.\nType \"REG " + upper(operation) + " /?\" for usage.");
}

struct KeyName {
    Hive hive;
    std::string root;  // full root name, as reg prints it
    std::string path;  // below the root
};

// The root is matched case-insensitively against the short and long names of the two hives
// handled; anything else gives nullopt. Trailing backslashes are dropped, so "hkcu\Software\"
// gives path "Software", and "HKLM" alone gives an empty path, the hive root.
std::optional<KeyName> parse_key(const std::string& text) {
    size_t slash = text.find('\\');
    std::string root = lower(text.substr(0, slash));
    std::string path = slash == std::string::npos ? std::string() : text.substr(slash + 1);
    while (!path.empty() && path.back() == '\\') path.pop_back();
    if (root == "hklm" || root == "hkey_local_machine")
        return KeyName{Hive::local_machine, "HKEY_LOCAL_MACHINE", path};
    if (root == "hkcu" || root == "hkey_current_user")
        return KeyName{Hive::current_user, "HKEY_CURRENT_USER", path};
    return std::nullopt;
}

std::string full_name(const KeyName& key, const std::string& stored_path) {
    // A path reported by the registry listing wins over the one typed, so the printed name is the
    // registry's path when it has one.
    const std::string& path = stored_path.empty() ? key.path : stored_path;
    return path.empty() ? key.root : key.root + "\\" + path;
}

const std::pair<const char*, uint32_t> kTypes[] = {
    {"REG_NONE", REG_NONE},     {"REG_SZ", REG_SZ},       {"REG_EXPAND_SZ", REG_EXPAND_SZ},
    {"REG_BINARY", REG_BINARY}, {"REG_DWORD", REG_DWORD}, {"REG_MULTI_SZ", REG_MULTI_SZ},
    {"REG_QWORD", REG_QWORD},
};

// Types not in kTypes print with their number, e.g. "REG_UNKNOWN(11)".
std::string type_name(uint32_t type) {
    for (const auto& [name, value] : kTypes)
        if (value == type) return name;
    return "REG_UNKNOWN(" + std::to_string(type) + ")";
}

// Matched case-insensitively, so "reg_dword" is accepted.
std::optional<uint32_t> type_of(const std::string& name) {
    for (const auto& [n, value] : kTypes)
        if (upper(name) == n) return value;
    return std::nullopt;
}

// Reads at most size bytes and stops early on shorter data: {0x78, 0x56, 0x34, 0x12} gives
// 0x12345678.
uint64_t little_endian(const std::vector<uint8_t>& data, size_t size) {
    uint64_t v = 0;
    for (size_t i = 0; i < size && i < data.size(); ++i)
        v |= static_cast<uint64_t>(data[i]) << (8 * i);
    return v;
}

// Two upper-case digits per byte: {0x0A, 0xFF} gives "0AFF"; empty data gives an empty string.
std::string hex(const std::vector<uint8_t>& data) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (uint8_t b : data) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Strings lose their trailing NULs. Multi-strings show each inner NUL as the two characters \0, so
// a\0b\0\0 stored prints as a\0b. A DWORD or QWORD of the wrong length, and every other type,
// prints as hex.
std::string display(const RegValue& value) {
    char buffer[32];
    switch (value.type) {
        case REG_SZ:
        case REG_EXPAND_SZ: {
            std::string text = text::utf8_from_utf16le(value.data);
            while (!text.empty() && text.back() == '\0') text.pop_back();
            return text;
        }
        case REG_MULTI_SZ: {
            std::string text = text::utf8_from_utf16le(value.data);
            while (!text.empty() && text.back() == '\0') text.pop_back();
            std::string out;
            for (char c : text) out += c == '\0' ? std::string("\\0") : std::string(1, c);
            return out;
        }
        case REG_DWORD:
            if (value.data.size() != 4) return hex(value.data);
            std::snprintf(buffer, sizeof buffer, "0x%x",
                          static_cast<unsigned>(little_endian(value.data, 4)));
            return buffer;
        case REG_QWORD:
            if (value.data.size() != 8) return hex(value.data);
            std::snprintf(buffer, sizeof buffer, "0x%llx",
                          static_cast<unsigned long long>(little_endian(value.data, 8)));
            return buffer;
        default:
            return hex(value.data);
    }
}

void print_value(const std::string& name, const RegValue& value) {
    // Columns are separated by four spaces, and an empty name prints as (Default).
    std::printf("    %s    %s    %s\n", name.empty() ? "(Default)" : name.c_str(),
                type_name(value.type).c_str(), display(value).c_str());
}

// Accepts unsigned decimal, or hex after 0x/0X, with no sign, blanks or suffix. "0x" alone is too
// short to count as hex and fails on the x.
std::optional<uint64_t> parse_number(const std::string& text, uint64_t max) {
    if (text.empty()) return std::nullopt;
    uint64_t v = 0;
    size_t i = 0;
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        i = 2;
    }
    for (; i < text.size(); ++i) {
        char c = text[i];
        int d = c >= '0' && c <= '9'                 ? c - '0'
                : base == 16 && c >= 'a' && c <= 'f' ? c - 'a' + 10
                : base == 16 && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                     : -1;
        if (d < 0) return std::nullopt;
        // Rejects before multiplying, since v * base + d exceeds max exactly when v > (max - d) /
        // base. With max 0xFFFFFFFF, "4294967295" passes and "4294967296" fails at its last digit.
        if (v > (max - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) return std::nullopt;
        v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    }
    return v;
}

std::optional<RegValue> make_value(uint32_t type, const std::string& data,
                                   const std::string& separator) {
    RegValue value{type, {}};
    switch (type) {
        case REG_SZ:
        case REG_EXPAND_SZ:
            value.data = text::utf16le_with_nul(data);
            return value;
        case REG_MULTI_SZ: {
            // Items separated by the separator ("\0" unless /s gives another), each ending in a
            // NUL, the whole list in one more.
            std::vector<std::string> items;
            size_t pos = 0;
            // The default separator is the two characters \0, so data "a\0b" splits into "a" and
            // "b". Empty items are dropped, and empty data leaves only the closing NUL unit.
            while (!data.empty()) {
                size_t at = data.find(separator, pos);
                items.push_back(
                    data.substr(pos, at == std::string::npos ? std::string::npos : at - pos));
                if (at == std::string::npos) break;
                pos = at + separator.size();
            }
            for (const std::string& item : items) {
                if (item.empty()) continue;
                std::vector<uint8_t> unit = text::utf16le_with_nul(item);
                value.data.insert(value.data.end(), unit.begin(), unit.end());
            }
            value.data.push_back(0);
            value.data.push_back(0);
            return value;
        }
        case REG_DWORD:
        case REG_QWORD: {
            size_t size = type == REG_DWORD ? 4 : 8;
            std::optional<uint64_t> v =
                parse_number(data.empty() ? "0" : data, size == 4 ? 0xFFFFFFFFull : ~0ull);
            if (!v) return std::nullopt;
            for (size_t i = 0; i < size; ++i)
                value.data.push_back(static_cast<uint8_t>(*v >> (8 * i)));
            return value;
        }
        default: {
            // Other types take hex byte pairs: "0A1b" gives {0x0A, 0x1B}; an odd length or a
            // non-hex digit fails.
            if (data.size() % 2) return std::nullopt;
            for (size_t i = 0; i < data.size(); i += 2) {
                auto byte = parse_number("0x" + data.substr(i, 2), 0xFF);
                if (!byte) return std::nullopt;
                value.data.push_back(static_cast<uint8_t>(*byte));
            }
            return value;
        }
    }
}

bool confirm(const std::string& question) {
    std::printf("%s (Yes/No)? ", question.c_str());
    std::fflush(stdout);
    std::string answer;
    // End of input counts as No; only the first character of the answer is looked at.
    if (!std::getline(std::cin, answer)) return false;
    return !answer.empty() && (answer[0] == 'y' || answer[0] == 'Y');
}

struct Options {
    std::optional<std::string> value_name;  // /v NAME, or "" for /ve
    bool all_values = false;                // /va
    std::optional<std::string> type;
    std::optional<std::string> data;
    std::string separator = "\\0";
    bool force = false;
};

// Switch names are case-insensitive while their values are kept as typed, and a later switch
// overrides an earlier one. A value switch with nothing after it falls to the error branch, as do
// unknown switches; /reg:32 and /reg:64 are accepted and ignored.
std::optional<Options> parse_options(const std::vector<std::string>& args, size_t from) {
    Options o;
    for (size_t i = from; i < args.size(); ++i) {
        std::string a = lower(args[i]);
        bool has_next = i + 1 < args.size();
        if (a == "/v" && has_next) {
            o.value_name = args[++i];
        } else if (a == "/ve") {
            o.value_name = "";
        } else if (a == "/va") {
            o.all_values = true;
        } else if (a == "/t" && has_next) {
            o.type = args[++i];
        } else if (a == "/d" && has_next) {
            o.data = args[++i];
        } else if (a == "/s" && has_next) {
            o.separator = args[++i];
        } else if (a == "/f") {
            o.force = true;
        } else if (a == "/reg:32" || a == "/reg:64") {
        } else {
            return std::nullopt;
        }
    }
    return o;
}

int query(posix::Registry& registry, const KeyName& key, const Options& o) {
    auto listing = registry.list(key.hive, key.path);
    if (!listing) return fail(kNotFound);
    std::string name = full_name(key, listing->path);
    if (o.value_name) {
        for (const auto& v : listing->values) {
            // Value names compare case-insensitively; /ve stores "" and so matches the default
            // value.
            if (lower(v.name) == lower(*o.value_name)) {
                std::printf("\n%s\n", name.c_str());
                print_value(v.name, v.value);
                std::printf("\n");
                return 0;
            }
        }
        return fail(kNotFound);
    }
    // Without /v the output is the key line, all its values, then after a blank line the full
    // names of its subkeys.
    std::printf("\n%s\n", name.c_str());
    for (const auto& v : listing->values) print_value(v.name, v.value);
    if (!listing->subkeys.empty()) {
        std::printf("\n");
        for (const std::string& sub : listing->subkeys)
            std::printf("%s\n", full_name(key, sub).c_str());
    }
    return 0;
}

int add(posix::Registry& registry, const KeyName& key, const Options& o) {
    // A hive root can take a value, but cannot be added as a key by itself.
    if (key.path.empty() && !o.value_name) return usage("add");
    std::optional<RegValue> value;
    if (o.value_name) {
        // Type and data are checked before anything is written, so a bad /t or /d leaves the
        // registry unchanged. Without /f a prompt appears only when the value already exists, and
        // declining still ends with exit code 0.
        std::optional<uint32_t> type = o.type ? type_of(*o.type) : REG_SZ;
        if (!type) return fail("ERROR: Invalid syntax.\nType \"REG ADD /?\" for usage.");
        value = make_value(*type, o.data.value_or(""), o.separator);
        if (!value) return fail("ERROR: Invalid syntax.\nType \"REG ADD /?\" for usage.");
        if (!o.force) {
            auto existing = registry.query(key.hive, key.path, *o.value_name);
            if (existing &&
                !confirm("Value " +
                         (o.value_name->empty() ? std::string("(Default)") : *o.value_name) +
                         " exists, overwrite")) {
                std::printf("The operation was canceled by the user.\n");
                return 0;
            }
        }
    }
    // The key is created before the value is set, and is created even when no value is given.
    if (auto made = registry.create_key(key.hive, key.path); !made)
        return fail("ERROR: " + made.error().message);
    if (value) {
        if (auto set = registry.set(key.hive, key.path, *o.value_name, *value); !set)
            return fail("ERROR: " + set.error().message);
    }
    std::printf("%s\n", kSuccess);
    return 0;
}

int remove(posix::Registry& registry, const KeyName& key, const Options& o) {
    // Listing first makes a missing key report not found before any prompt. A declined prompt
    // returns 0 without printing anything.
    auto listing = registry.list(key.hive, key.path);
    if (!listing) return fail(kNotFound);
    std::string name = full_name(key, listing->path);
    if (o.value_name) {
        if (!o.force &&
            !confirm("Delete the registry value " +
                     (o.value_name->empty() ? std::string("(Default)") : *o.value_name)))
            return 0;
        if (!registry.delete_value(key.hive, key.path, *o.value_name)) return fail(kNotFound);
    } else if (o.all_values) {
        if (!o.force && !confirm("Delete all values under the registry key " + name)) return 0;
        // /va removes each listed value and ignores single failures; subkeys are left alone.
        for (const auto& v : listing->values)
            (void)registry.delete_value(key.hive, key.path, v.name);
    } else {
        // Deleting a whole hive root is refused.
        if (key.path.empty())
            return fail("ERROR: Invalid key name.\nType \"REG DELETE /?\" for usage.");
        if (!o.force && !confirm("Permanently delete the registry key " + name)) return 0;
        if (!registry.delete_tree(key.hive, key.path)) return fail(kNotFound);
    }
    std::printf("%s\n", kSuccess);
    return 0;
}

int main_body() {
    std::vector<std::string> args = host().command_line_args();
    // args[0] is the program, args[1] the operation and args[2] the key; options start at index 3.
    if (args.size() < 3) return fail("ERROR: Invalid syntax.\nType \"REG /?\" for usage.");
    std::string operation = lower(args[1]);
    if (operation != "query" && operation != "add" && operation != "delete")
        return fail("ERROR: Invalid syntax.\nType \"REG /?\" for usage.");
    // The key is checked before the options, so an invalid key name is reported even when the
    // options are also wrong.
    std::optional<KeyName> key = parse_key(args[2]);
    if (!key)
        return fail("ERROR: Invalid key name.\nType \"REG " + upper(operation) +
                    " /?\" for usage.");
    std::optional<Options> options = parse_options(args, 3);
    if (!options) return usage(operation);

    // The registry is opened only after all parsing, so syntax errors never reach it; the result
    // of ensure_created is not checked.
    posix::Prefix prefix(posix::prefix_from_environment());
    (void)prefix.ensure_created();
    posix::Registry registry(prefix.registry_dir());
    if (operation == "query") return query(registry, *key, *options);
    if (operation == "add") return add(registry, *key, *options);
    return remove(registry, *key, *options);
}

}  // namespace
}  // namespace velkor

int main() {
    int code = velkor::main_body();
    std::fflush(stdout);
    std::fflush(stderr);
    return code;
}
