#include "shell/folders.h"

#include "platform/host.h"
#include "platform/text.h"
#include "platform/winpath.h"
#include "shell/json_reader.h"
#include "shell/json_writer.h"

namespace velkor {
// "launcher.json" as a Config: an object (only game_dir looked at, given at most once) or a
// one-element array; game_dir a string or null. UTF-8 without a byte-order mark.
std::optional<Config> parse_config(std::string_view text) {
    if (!text::valid_utf8(text) || text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
    json::Reader r(text);
    std::optional<std::string> dir;
    auto read_field = [&]() -> bool {
        auto null = r.read_null();
        if (!null) return false;
        if (*null) return true;
        auto s = r.read_string("a string");
        if (!s) return false;
        dir = std::move(*s);
        return true;
    };
    auto kind = r.peek();
    if (!kind) return std::nullopt;
    if (*kind == json::Kind::object) {
        if (!r.begin_object("struct Config")) return std::nullopt;
        bool seen = false;
        for (;;) {
            auto key = r.next_key();
            if (!key) return std::nullopt;
            if (!*key) break;
            if (**key == "game_dir") {
                if (seen || !read_field()) return std::nullopt;
                seen = true;
            } else if (!r.skip_value()) {
                return std::nullopt;
            }
        }
    } else if (*kind == json::Kind::array) {
        if (!r.begin_array("struct Config")) return std::nullopt;
        auto more = r.has_next();
        if (!more || !*more || !read_field() || !r.end_array()) return std::nullopt;
    } else {
        return std::nullopt;
    }
    if (!r.finish()) return std::nullopt;
    return Config{std::move(dir)};
}

namespace {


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
    auto config = parse_config(*text);
    if (!config) return std::nullopt;
    return std::move(config->game_dir);
}

std::string save_config(const Config& config) {
    return "{\n  \"game_dir\": " + (config.game_dir ? json::quoted(*config.game_dir) : "null") +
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
            case winpath::ComponentKind::normal:
                break;
            case winpath::ComponentKind::cur_dir:
                safe = i != 0;
                break;
            default:
                safe = false;  // prefix, root, ".."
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
