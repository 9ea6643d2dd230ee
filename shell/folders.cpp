#include "shell/folders.h"

#include <nlohmann/json.hpp>

#include "platform/host.h"
#include "platform/winpath.h"

namespace velkor {
namespace {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            ++i;
            continue;
        }
        size_t len;
        uint32_t cp;
        if (b >= 0xc2 && b <= 0xdf) {
            len = 2;
            cp = b & 0x1f;
        } else if (b >= 0xe0 && b <= 0xef) {
            len = 3;
            cp = b & 0x0f;
        } else if (b >= 0xf0 && b <= 0xf4) {
            len = 4;
            cp = b & 0x07;
        } else {
            return false;
        }
        if (i + len > s.size()) return false;
        for (size_t k = 1; k < len; ++k) {
            const auto c = static_cast<unsigned char>(s[i + k]);
            if ((c & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (c & 0x3f);
        }
        if ((len == 3 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) ||
            (len == 4 && (cp < 0x10000 || cp > 0x10ffff)))
            return false;
        i += len;
    }
    return true;
}

// Reads "launcher.json" as a Config: an object (only game_dir looked at, given at most once) or
// a one-element array; game_dir a string or null. Any other shape makes the file invalid.
class ConfigReader final : public nlohmann::json_sax<nlohmann::json> {
public:
    std::optional<std::string> game_dir;

    bool null() override { return scalar(nullptr); }
    bool boolean(bool) override { return scalar(std::nullopt); }
    bool number_integer(number_integer_t) override { return scalar(std::nullopt); }
    bool number_unsigned(number_unsigned_t) override { return scalar(std::nullopt); }
    bool number_float(number_float_t, const string_t&) override { return scalar(std::nullopt); }
    bool string(string_t& s) override { return scalar(&s); }
    bool binary(binary_t&) override { return false; }

    bool start_object(std::size_t) override { return open(Top::object); }
    bool key(string_t& k) override {
        if (depth_ == 1 && top_ == Top::object && k == "game_dir") {
            if (seen_) return false;  // duplicate field
            seen_ = true;
            expecting_ = true;
        }
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(Top::array); }
    bool end_array() override {
        if (depth_ == 1 && top_ == Top::array && elements_ != 1) return false;
        return close();
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

private:
    enum class Top { none, object, array };

    // A value where the record's field sits: the object's game_dir or the array's element.
    bool at_field() const {
        return depth_ == 1 && ((top_ == Top::object && expecting_) || top_ == Top::array);
    }

    // value: nullptr for null, a string, or nullopt for any other scalar.
    bool scalar(std::optional<const std::string*> value) {
        if (depth_ == 0) return false;  // the whole file is a scalar
        if (!at_field()) return true;
        expecting_ = false;
        if (top_ == Top::array && ++elements_ > 1) return false;
        if (!value) return false;
        if (*value) game_dir = **value;
        return true;
    }

    bool open(Top kind) {
        if (depth_ == 0) top_ = kind;
        else if (at_field()) return false;  // game_dir must be a string or null
        ++depth_;
        return true;
    }

    bool close() {
        --depth_;
        return true;
    }

    int depth_ = 0;
    Top top_ = Top::none;
    bool seen_ = false;
    bool expecting_ = false;
    size_t elements_ = 0;
};

std::string json_string(std::string_view s) {
    static const char* hex = "0123456789abcdef";
    std::string out = "\"";
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0xf];
            } else {
                out += ch;
            }
        }
    }
    out += '"';
    return out;
}

// The text of a path's first component, as the free-space answer names the drive.
std::string first_component_text(std::string_view path) {
    const auto parts = winpath::components(path);
    if (parts.empty()) return "";
    std::string text = parts.front().kind == winpath::ComponentKind::root
                           ? std::string("\\")
                           : std::string(parts.front().text);
    while (!text.empty() && text.back() == '\\') text.pop_back();
    return text;
}

}  // namespace

std::string launcher_folder() {
    auto exe = host().current_exe();
    if (!exe) return ".";
    auto folder = winpath::parent(*exe);
    if (!folder || folder->empty()) return ".";
    return *folder;
}

std::optional<std::string> load_config() {
    auto text = host().read_file(winpath::join(launcher_folder(), "launcher.json"));
    if (!text) return std::nullopt;
    // JSON text is UTF-8 without a byte-order mark.
    if (!valid_utf8(*text) || text->starts_with("\xEF\xBB\xBF")) return std::nullopt;
    ConfigReader reader;
    const bool valid = nlohmann::json::sax_parse(*text, &reader, nlohmann::json::input_format_t::json,
                                                 /*strict=*/true, /*ignore_comments=*/false);
    if (!valid) return std::nullopt;
    return reader.game_dir;
}

std::string save_config(const Config& config) {
    return "{\n  \"game_dir\": " + (config.game_dir ? json_string(*config.game_dir) : "null") +
           "\n}";
}

std::string game_folder() {
    if (auto dir = load_config()) return *dir;
    return launcher_folder();
}

std::string state_path() {
    return winpath::join(winpath::join(game_folder(), "launcher"), "state.json");
}

std::expected<std::string, std::string> safe_join(const std::string& rel) {
    const auto parts = winpath::components(rel);
    bool safe = true;
    for (size_t i = 0; i < parts.size() && safe; ++i) {
        switch (parts[i].kind) {
        case winpath::ComponentKind::normal: break;
        case winpath::ComponentKind::cur_dir: safe = i != 0; break;
        default: safe = false;  // prefix, root, ".."
        }
    }
    if (!safe) return std::unexpected("unsafe path in manifest: " + rel);
    // rel has no prefix and no root here, so the join keeps it as written after one separator.
    return winpath::join(game_folder(), rel);
}

std::expected<DiskSpace, std::string> disk_space(const std::string& folder) {
    std::string path = folder;
    while (path.empty() || !host().metadata(path)) {
        auto up = winpath::parent(path);
        if (!up) return std::unexpected(std::string("no such drive"));
        path = std::move(*up);
    }
    DiskSpace space;
    space.drive = first_component_text(path);
    auto figures = host().disk_space(path);
    if (!figures) return std::unexpected(figures.error().text());
    space.free = figures->free;
    space.total = figures->total;
    return space;
}

}  // namespace velkor
