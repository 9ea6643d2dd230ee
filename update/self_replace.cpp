#include "update/self_replace.h"

#include <algorithm>
#include <limits>

#include "platform/winpath.h"
#include "shell/folders.h"
#include "shell/settings.h"
#include "update/sha256.h"

namespace velkor {

namespace {

constexpr const char* kRunningName = "Velkor.exe";
constexpr const char* kNewName = "Velkor.new.exe";
constexpr const char* kOldName = "Velkor.old.exe";
constexpr const char* kDamaged = "the launcher update is damaged: try again later";

}  // namespace

uint64_t next_version_part(std::string_view part) {
    if (!part.empty() && part.front() == '+') part.remove_prefix(1);
    if (part.empty()) return 0;
    uint64_t value = 0;
    for (const char c : part) {
        if (c < '0' || c > '9') return 0;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return 0;
        value = value * 10 + digit;
    }
    return value;
}

std::vector<uint64_t> parse_version(std::string_view version) {
    std::vector<uint64_t> parts;
    for (;;) {
        const size_t dot = version.find('.');
        parts.push_back(next_version_part(version.substr(0, dot)));
        if (dot == std::string_view::npos) return parts;
        version.remove_prefix(dot + 1);
    }
}

bool is_newer(std::string_view version) {
    // Lexicographic order: the first differing part decides, else the longer list is newer.
    return parse_version(version) > parse_version(kLauncherVersion);
}

std::expected<void, std::string> launcher_update_error(const OsResult<void>& renamed) {
    if (renamed) return {};
    return std::unexpected("cannot update the launcher: " + renamed.error().text());
}

asio::awaitable<std::expected<void, std::string>> replace_launcher(HttpClient& client,
                                                                   const Manifest& manifest) {
    if (!manifest.launcher) co_return std::expected<void, std::string>{};
    const LauncherRelease& release = *manifest.launcher;

    auto running = host().current_exe();
    if (!running) co_return std::unexpected(running.error().text());
    const std::string exe = *running;
    if (winpath::file_name(exe).value_or("") != kRunningName)
        co_return std::expected<void, std::string>{};
    if (!load_config()) co_return std::expected<void, std::string>{};
    if (!is_newer(release.version)) co_return std::expected<void, std::string>{};

    const std::string folder = winpath::parent(exe).value_or("");
    const std::string new_path = winpath::join(folder, kNewName);
    const std::string old_path = winpath::join(folder, kOldName);

    auto response = co_await client.get(settings().download_base + release.object);
    if (!response) co_return std::unexpected(response.error());
    if (auto status = (*response)->check_status(); !status)
        co_return std::unexpected(status.error());
    auto body = co_await (*response)->bytes(kLauncherReleaseCap);
    if (!body) co_return std::unexpected(body.error());

    if (body->size() != release.size) co_return std::unexpected(kDamaged);
    if (sha256_hex(*body) != release.sha256) co_return std::unexpected(kDamaged);

    // Synced: it is about to take the running launcher's place, with no copy to fall back on.
    if (auto written = write_file_durably(new_path, *body); !written)
        co_return std::unexpected(written.error().text());
    (void)host().remove_file(old_path);
    if (auto moved = launcher_update_error(host().rename(exe, old_path)); !moved) co_return moved;
    if (auto placed = host().rename(new_path, exe); !placed) {
        (void)host().rename(old_path, exe);
        co_return launcher_update_error(placed);
    }

    SpawnRequest request{.program = exe, .command_line = quote_arg(exe), .working_dir = folder};
    auto started = host().spawn(request);
    if (!started) {
        (void)host().rename(exe, new_path);
        (void)host().rename(old_path, exe);
        co_return std::unexpected("the new launcher did not start, kept the old one: " +
                                  started.error().text());
    }
    host().exit_process(0);
}

}  // namespace velkor
