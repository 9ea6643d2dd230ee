#include "shell/install.h"

#include <string_view>

#include "platform/host.h"
#include "platform/text.h"
#include "platform/winpath.h"
#include "shell/folders.h"
#include "shell/settings.h"
#include "shell/shortcut.h"
#include "shell/unicode.h"
#include "shell/uninstall_key.h"

namespace velkor {
namespace {

constexpr const char* kFullPathText = "Choose a full folder path, for example C:\\Games\\Velkor";
constexpr const char* kForbiddenText =
    "Program Files and Windows are not allowed: the game must be able to update itself there.";
constexpr uint32_t kEstimatedSizeKb = 7700000;

bool is_ascii_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// "C:\..." or "C:/...", or any path that begins with two separators (UNC, device, verbatim).
bool is_full_path(std::string_view s) {
    if (s.size() >= 3 && is_ascii_letter(s[0]) && s[1] == ':' && winpath::is_separator(s[2]))
        return true;
    return s.size() >= 2 && winpath::is_separator(s[0]) && winpath::is_separator(s[1]);
}

// Creates or truncates the file and writes bytes into it.
OsResult<void> write_whole(const std::string& path, std::string_view bytes) {
    OpenMode mode;
    mode.write = true;
    mode.create = true;
    mode.truncate = true;
    auto file = host().open_file(path, mode);
    if (!file) return std::unexpected(file.error());
    if (auto written = (*file)->write_all(bytes.data(), bytes.size()); !written) return written;
    return (*file)->close();
}

// Copies the launcher over the target. Windows refuses to replace an executable that is running;
// opening the existing target for writing first meets that refusal on hosts whose copy replaces
// the file by a rename (a running program cannot be opened for writing there either).
OsResult<void> copy_launcher(const std::string& from, const std::string& to) {
    if (host().metadata(to)) {
        OpenMode mode;
        mode.write = true;
        auto in_use = host().open_file(to, mode);
        if (!in_use) return std::unexpected(in_use.error());
        (void)(*in_use)->close();
    }
    return host().copy_file(from, to);
}

std::expected<void, std::string> write_uninstall_entry(const std::string& folder,
                                                       const std::string& target) {
    auto key = create_uninstall_key();
    if (!key) return std::unexpected(key.error());
    const std::string target_text = text::valid_utf8_text(target);
    const std::pair<const char*, std::string> strings[] = {
        {"DisplayName", kProductName},
        {"DisplayVersion", kLauncherVersion},
        {"Publisher", kProductName},
        {"DisplayIcon", target_text},
        {"InstallLocation", folder},
        {"UninstallString", "\"" + target_text + "\" --uninstall"},
        {"URLInfoAbout", settings().site_base},
    };
    for (const auto& [name, text] : strings) {
        if (auto set = key->set_string(name, text); !set) return set;
    }
    const std::pair<const char*, uint32_t> dwords[] = {
        {"NoModify", 1},
        {"NoRepair", 1},
        {"EstimatedSize", kEstimatedSizeKb},
    };
    for (const auto& [name, value] : dwords) {
        if (auto set = key->set_dword(name, value); !set) return set;
    }
    return {};
}

}  // namespace

std::optional<std::string> install_folder_refusal(const std::string& folder) {
    if (!is_full_path(folder)) return kFullPathText;
    // Only backslashes count: the same folders written with "/" pass.
    const std::string lower = unicode::to_lower(folder);
    if (lower.find("\\program files") != std::string::npos ||
        lower.find("\\windows\\") != std::string::npos || lower.ends_with("\\windows")) {
        return kForbiddenText;
    }
    return std::nullopt;
}

std::optional<std::string> space_refusal(uint64_t free) {
    if (free >= kNeedBytes) return std::nullopt;
    return "Not enough space: " + text::fixed_text(static_cast<double>(free) / 1000000000.0, 1) +
           " GB free, " + text::fixed_text(8.589934592, 1) + " GB needed.";
}

std::expected<void, std::string> install(const std::string& path, bool desktop, AppHandle& app) {
    // The trimmed text is the folder from here on.
    const std::string folder = unicode::trim_white_space(path);

    if (auto refusal = install_folder_refusal(folder)) return std::unexpected(*refusal);

    // The folder and its missing parents.
    if (auto created = host().create_dir_all(folder); !created) {
        return std::unexpected("Cannot create the folder: " + created.error().text());
    }

    // The folder can be written.
    const std::string probe = winpath::join(folder, ".velkor-write-test");
    if (auto written = write_whole(probe, "ok"); !written) {
        return std::unexpected("Cannot write to the folder: " + written.error().text());
    }
    (void)host().remove_file(probe);

    auto space = disk_space(folder);
    if (!space) return std::unexpected(space.error());
    if (auto refusal = space_refusal(space->free)) return std::unexpected(*refusal);

    const std::string target = winpath::join(folder, "Velkor.exe");
    auto exe = host().current_exe();
    if (!exe) return std::unexpected(exe.error().text());
    const bool is_installed_copy = winpath::equal(*exe, target);

    // A copy of the launcher, unless this already is the installed copy.
    if (!is_installed_copy) {
        if (auto copied = copy_launcher(*exe, target); !copied) {
            return std::unexpected("Cannot copy the launcher: " + copied.error().text());
        }
    }

    // Configuration beside the installed launcher.
    const std::string config = save_config(Config{folder});
    // Synced: without it the installed launcher no longer finds its game folder.
    if (auto written = write_file_durably(winpath::join(folder, "launcher.json"), config);
        !written) {
        return std::unexpected(written.error().text());
    }

    // Desktop shortcut, when asked for and Windows has a Desktop.
    if (desktop) {
        if (auto link = desktop_link()) {
            if (auto made = create_shortcut(*link, target); !made) return made;
        }
    }

    if (auto link = start_menu_link()) {
        if (auto made = create_shortcut(*link, target); !made) return made;
    }

    if (auto entry = write_uninstall_entry(folder, target); !entry) return entry;

    // Hand over to the installed copy.
    if (!is_installed_copy) {
        SpawnRequest request;
        request.program = target;
        request.command_line = quote_arg(text::valid_utf8_text(target));
        request.working_dir = folder;
        auto started = host().spawn(request);
        if (!started)
            return std::unexpected("Cannot start the installed launcher: " +
                                   started.error().text());
        app.request_exit(0);
    }

    return {};
}

}  // namespace velkor
