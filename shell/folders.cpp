#include "shell/folders.h"

#include <array>
#include <nlohmann/json.hpp>

#include "platform/host.h"
#include "platform/json_writer.h"
#include "platform/text.h"
#include "platform/winpath.h"
#include "shell/json_reader.h"

namespace velkor {

// "launcher.json" as a Config: an object (only game_dir looked at, given at most once) or a
// one-element array; game_dir a string or null. UTF-8 without a byte-order mark.
std::optional<Config> parse_config(std::string_view text) {
    if (!text::valid_utf8(text) || text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
    json::Reader r(text);
    static constexpr std::array<json::Field, 1> fields{
        {{"game_dir", json::Presence::object_optional}}};
    std::optional<std::string> dir;
    auto read = json::read_record(r, "struct Config", fields, [&](size_t) -> json::Result<void> {
        auto null = r.read_null();
        if (!null) return std::unexpected(null.error());
        if (*null) return {};
        std::string value;
        if (auto got = json::read_into(r, value); !got) return got;
        dir = std::move(value);
        return {};
    });
    if (!read) return std::nullopt;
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
    const nlohmann::json document = {
        {"game_dir", config.game_dir ? nlohmann::json(*config.game_dir) : nlohmann::json()}};
    return json::indented(document);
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
