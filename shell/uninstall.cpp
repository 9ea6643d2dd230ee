#include "shell/uninstall.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "platform/host.h"
#include "platform/json_writer.h"
#include "platform/text.h"
#include "platform/winpath.h"
#include "shell/folders.h"
#include "shell/shortcut.h"
#include "shell/uninstall_key.h"

namespace velkor {
namespace {

constexpr const char* kNotInstalledText = "This folder does not look like an Velkor installation.";
constexpr const char* kFixedFiles[] = {
    "system/Option.ini", "system/WindowsInfo.ini", "system/VatheCompiledShader.bin",
    "system/s_info.ini", "launcher.json",
};

size_t component_count(const std::string& path) {
    return winpath::components(path).size();
}

// True when folder's leading components are exactly those of base.
bool is_inside(const std::string& folder, const std::string& base) {
    const auto inner = winpath::components(folder);
    const auto outer = winpath::components(base);
    if (inner.size() < outer.size()) return false;
    std::string inner_head;
    std::string outer_head;
    for (size_t i = 0; i < outer.size(); ++i) {
        if (inner[i].kind != outer[i].kind) return false;
        if (inner[i].kind == winpath::ComponentKind::prefix ||
            inner[i].kind == winpath::ComponentKind::root) {
            // Drive letters compare without regard to case.
            inner_head += inner[i].text;
            outer_head += outer[i].text;
            continue;
        }
        if (inner[i].text != outer[i].text) return false;
    }
    return winpath::equal(inner_head, outer_head);
}

// Removes folder and its parents while they are empty, never leaving the game folder.
void remove_empty_upward(std::string folder, const std::string& game_dir) {
    while (true) {
        if (!is_inside(folder, game_dir) || winpath::equal(folder, game_dir)) return;
        if (!host().remove_dir(folder)) return;
        auto up = parent_folder(folder);
        if (!up) return;
        folder = std::move(*up);
    }
}

}  // namespace

std::optional<std::string> parent_folder(const std::string& path) {
    return winpath::parent(path);
}

void sort_deepest_first(std::vector<std::string>& folders) {
    std::stable_sort(folders.begin(), folders.end(),
                     [](const std::string& a, const std::string& b) {
                         return component_count(a) > component_count(b);
                     });
}

std::string self_removal_command(const std::string& exe, const std::string& game_dir) {
    return "ping -n 3 127.0.0.1 >nul & del /f /q \"" + text::valid_utf8_text(exe) +
           "\" & rmdir \"" + text::valid_utf8_text(game_dir) + "\"";
}

UninstallInfo uninstall_info(const CachedFileKeys& cached_files) {
    UninstallInfo info;
    info.dir = text::valid_utf8_text(game_folder());
    for (const std::string& key : cached_files()) {
        // Only keys that uninstall would remove: plain relative paths inside the game folder.
        auto path = safe_join(key);
        if (!path) continue;
        if (auto meta = host().metadata(*path)) info.bytes += meta->size;
    }
    return info;
}

std::string to_json(const UninstallInfo& info) {
    nlohmann::ordered_json j;
    j["dir"] = info.dir;
    j["bytes"] = info.bytes;
    return json::compact(j);
}

std::expected<void, std::string> uninstall(const CachedFileKeys& cached_files, AppHandle& app) {
    // Only an installation is removed.
    const std::string game_dir = game_folder();
    if (!host().metadata(winpath::join(game_dir, "launcher.json")))
        return std::unexpected(kNotInstalledText);

    // The files to remove: the cache's plain relative paths, then the fixed files.
    std::vector<std::string> removals;
    for (const std::string& key : cached_files()) {
        if (auto path = safe_join(key)) removals.push_back(std::move(*path));
    }
    for (const char* rel : kFixedFiles) removals.push_back(winpath::join(game_dir, rel));

    // Failures are ignored throughout.
    for (const auto& path : removals) (void)host().remove_file(path);
    (void)host().remove_dir_all(winpath::join(game_dir, "launcher"));

    // Folders that became empty, deepest first.
    std::vector<std::string> parents;
    for (const auto& path : removals) {
        if (auto parent = parent_folder(path)) parents.push_back(std::move(*parent));
    }
    if (parents.size() >= 2) sort_deepest_first(parents);
    std::vector<std::string> folders;
    for (auto& parent : parents) {
        if (!folders.empty() && winpath::equal(folders.back(), parent)) continue;
        folders.push_back(std::move(parent));
    }
    for (const auto& folder : folders) remove_empty_upward(folder, game_dir);

    // Shortcuts and the Uninstall entry.
    if (auto link = desktop_link()) (void)host().remove_file(*link);
    if (auto link = start_menu_link()) (void)host().remove_file(*link);
    (void)host().reg_delete_tree(Hive::current_user, kUninstallKey);

    // A hidden cmd deletes the executable and the folder once this process has gone.
    auto exe = host().current_exe();
    if (!exe) return std::unexpected(exe.error().text());
    SpawnRequest request;
    request.program = "cmd";
    request.command_line = "cmd /c " + self_removal_command(*exe, game_dir);
    request.flags = CREATE_NO_WINDOW;
    (void)host().spawn(request);

    app.request_exit(0);
    return {};
}

}  // namespace velkor
