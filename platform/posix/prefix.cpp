#include "platform/posix/prefix.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <vector>

#include "platform/posix/host_error.h"
#include "platform/posix/registry.h"
#include "platform/text.h"
#include "platform/winpath.h"

#ifndef VELKOR_WEBVIEW_VERSION
#define VELKOR_WEBVIEW_VERSION "2.0.0.0"
#endif

namespace velkor::posix {
namespace fs = std::filesystem;

namespace {

const char* env(const char* name) {
    const char* value = std::getenv(name);
    return value && *value ? value : nullptr;
}

std::string current_dir() {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    return ec ? std::string("/") : cwd.string();
}

std::string absolute_host(std::string_view path) {
    if (!path.empty() && path[0] == '/') return std::string(path);
    return current_dir() + "/" + std::string(path);
}

// Removes ".", ".." and doubled slashes from an absolute host path.
std::string normalize_host(std::string_view path) {
    std::vector<std::string_view> parts;
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t end = path.find('/', pos);
        if (end == std::string_view::npos) end = path.size();
        std::string_view part = path.substr(pos, end - pos);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        pos = end + 1;
    }
    std::string out;
    for (std::string_view part : parts) {
        out += '/';
        out += part;
    }
    return out.empty() ? "/" : out;
}

bool is_dir(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

OsError from_ec(const std::error_code& ec) {
    return host_error(ec.value() ? ec.value() : EIO);
}

// The rest of a host path below root ("" when equal), or none when it is not inside.
std::optional<std::string> below(std::string_view path, std::string_view root) {
    if (root.empty()) return std::nullopt;
    if (path == root) return std::string();
    if (root == "/") return std::string(path.substr(1));
    if (path.size() > root.size() && path.substr(0, root.size()) == root &&
        path[root.size()] == '/')
        return std::string(path.substr(root.size() + 1));
    return std::nullopt;
}

std::vector<std::string> subdirs(const std::string& dir) {
    std::vector<std::string> out;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        if (is_dir(dir + "/" + name)) out.push_back(name);
    }
    ::closedir(d);
    return out;
}

bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// The entry of a folder whose name equals name but for the case of its ASCII letters.
std::optional<std::string> entry_ignoring_case(const std::string& folder, std::string_view name) {
    DIR* d = ::opendir(folder.empty() ? "/" : folder.c_str());
    if (!d) return std::nullopt;
    std::optional<std::string> found;
    while (dirent* e = ::readdir(d)) {
        if (equal_ignoring_case(e->d_name, name)) {
            found = e->d_name;
            break;
        }
    }
    ::closedir(d);
    return found;
}

// Windows finds a name whatever the case of its letters: a component that is not on disk as
// written is taken as the disk spells it, when it is there in another case. Where nothing
// matches, the rest stays as written (a file about to be made).
std::string with_names_as_on_disk(const std::string& base,
                                  const std::vector<std::string_view>& parts, std::string written) {
    if (exists(written)) return written;
    std::string out = base;
    size_t i = 0;
    for (; i < parts.size(); ++i) {
        std::string next = out + "/" + std::string(parts[i]);
        if (!exists(next)) {
            std::optional<std::string> entry = entry_ignoring_case(out, parts[i]);
            if (!entry) break;
            next = out + "/" + *entry;
        }
        out = std::move(next);
    }
    for (; i < parts.size(); ++i) {
        out += '/';
        out += parts[i];
    }
    return out;
}

bool newer_or_different(const std::string& source, const std::string& target) {
    struct stat s, t;
    if (::stat(source.c_str(), &s) != 0) return false;
    if (::stat(target.c_str(), &t) != 0) return true;
    if (s.st_size != t.st_size) return true;
    if (s.st_mtim.tv_sec != t.st_mtim.tv_sec) return s.st_mtim.tv_sec > t.st_mtim.tv_sec;
    return s.st_mtim.tv_nsec > t.st_mtim.tv_nsec;
}

// Copies through a temporary file and a rename, so a running copy is never overwritten in place.
OsResult<void> install_program(const std::string& source, const std::string& target) {
    std::string temporary = target + ".new." + std::to_string(::getpid());
    std::error_code ec;
    fs::copy_file(source, temporary, fs::copy_options::overwrite_existing, ec);
    if (ec) return std::unexpected(from_ec(ec));
    ::chmod(temporary.c_str(), 0755);
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        int e = errno;
        ::unlink(temporary.c_str());
        return std::unexpected(host_error(e));
    }
    return {};
}

// Set by whoever made the prefix (tests): a missing prefix is then gone for good, and a late
// child must not make it again.
bool must_exist() {
    return env("VELKOR_PREFIX_MUST_EXIST") != nullptr;
}

}  // namespace

std::string prefix_from_environment() {
    if (const char* p = env("VELKOR_PREFIX")) return normalize_host(absolute_host(p));
    if (const char* x = env("XDG_DATA_HOME"); x && x[0] == '/')
        return normalize_host(std::string(x) + "/velkor");
    if (const char* h = env("HOME"))
        return normalize_host(absolute_host(h) + "/.local/share/velkor");
    return "/tmp/velkor";
}

std::string user_name() {
    const char* user = env("USER");
    if (!user) return "player";
    std::string name = user;
    if (name == "." || name == ".." || name.find_first_of("\\/:*?\"<>|") != std::string::npos)
        return "player";
    return name;
}

std::string own_exe_host_path() {
    char buffer[4096];
    ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return {};
    std::string path(buffer, static_cast<size_t>(n));
    const std::string deleted = " (deleted)";
    if (path.size() > deleted.size() && path.ends_with(deleted))
        path.resize(path.size() - deleted.size());
    return path;
}

std::string find_tool(std::string_view name) {
    std::vector<std::string> dirs;
    if (const char* d = env("VELKOR_TOOLS_DIR")) dirs.push_back(d);
    std::string own = own_exe_host_path();
    if (size_t slash = own.rfind('/'); slash != std::string::npos)
        dirs.push_back(own.substr(0, slash));
    for (const std::string& dir : dirs) {
        std::string candidate = dir + "/" + std::string(name);
        if (::access(candidate.c_str(), X_OK) == 0 && !is_dir(candidate)) return candidate;
    }
    return {};
}

Prefix::Prefix(std::string root) : root_(std::move(root)) {}

OsResult<std::string> Prefix::to_host(std::string_view windows_path) const {
    std::string full(windows_path);
    // Two leading separators make a UNC path, which needs a server and a share.
    bool unc_shaped =
        full.size() >= 2 && winpath::is_separator(full[0]) && winpath::is_separator(full[1]);
    if (unc_shaped && winpath::prefix_of(full).kind == winpath::PrefixKind::none)
        return std::unexpected(os_error(kErrorBadPathname));
    if (!winpath::is_absolute(full)) {
        std::string cwd = to_windows(current_dir());
        winpath::Prefix p = winpath::prefix_of(full);
        std::string_view cwd_drive = winpath::prefix_of(cwd).text;
        if (p.kind == winpath::PrefixKind::disk) {
            // "X:rest": relative to the current folder when it is on that drive, else to the root.
            std::string rest = full.substr(2);
            bool same = !cwd_drive.empty() &&
                        winpath::equal(std::string(cwd_drive) + "\\", full.substr(0, 2) + "\\");
            full = same ? winpath::join(cwd, rest) : full.substr(0, 2) + "\\" + rest;
        } else if (winpath::has_root(full)) {
            full = std::string(cwd_drive) + full;
        } else {
            full = winpath::join(cwd, full);
        }
    }

    winpath::Prefix prefix = winpath::prefix_of(full);
    std::string base;
    switch (prefix.kind) {
        case winpath::PrefixKind::disk:
        case winpath::PrefixKind::verbatim_disk: {
            char letter = static_cast<char>(
                tolower(static_cast<unsigned char>(prefix.text[prefix.text.size() - 2])));
            if (letter == 'z') {
                base = "";
            } else if (letter == 'c' && !must_exist()) {
                base = root_ + "/drive_c";
            } else {
                base = root_ + "/drive_" + std::string(1, letter);
                if (!is_dir(base)) return std::unexpected(os_error(kErrorPathNotFound));
            }
            break;
        }
        case winpath::PrefixKind::unc:
        case winpath::PrefixKind::verbatim_unc: {
            std::string_view rest =
                prefix.text.substr(prefix.kind == winpath::PrefixKind::unc ? 2 : 8);
            size_t sep = rest.find_first_of(prefix.kind == winpath::PrefixKind::unc ? "\\/" : "\\");
            if (sep == std::string_view::npos || sep == 0 || sep + 1 >= rest.size())
                return std::unexpected(os_error(kErrorBadPathname));
            std::string server(rest.substr(0, sep));
            std::string share(rest.substr(sep + 1));
            if (server == "." || server == ".." || share == "." || share == "..")
                return std::unexpected(os_error(kErrorBadPathname));
            base = root_ + "/unc/" + server + "/" + share;
            if (!is_dir(base)) return std::unexpected(os_error(kErrorBadNetPath));
            break;
        }
        default:
            return std::unexpected(os_error(kErrorFileNotFound));
    }

    // Names are kept as Win32 normalisation keeps them, except in verbatim paths, which skip it.
    const bool verbatim = prefix.kind == winpath::PrefixKind::verbatim_disk ||
                          prefix.kind == winpath::PrefixKind::verbatim_unc;
    const bool ends_in_name = !full.empty() && !winpath::is_separator(full.back());
    const std::vector<winpath::Component> components = winpath::components(full);
    std::vector<std::string_view> parts;
    for (size_t i = 0; i < components.size(); ++i) {
        const winpath::Component& c = components[i];
        switch (c.kind) {
            case winpath::ComponentKind::normal: {
                if (c.text.find('/') != std::string_view::npos ||
                    c.text.find('\0') != std::string_view::npos)
                    return std::unexpected(os_error(kErrorInvalidName));
                std::string_view name =
                    verbatim ? c.text
                             : winpath::normalized_name(c.text,
                                                        ends_in_name && i + 1 == components.size());
                if (name.empty()) break;
                if (verbatim ? winpath::has_refused_character(name)
                             : winpath::is_refused_name(name))
                    return std::unexpected(os_error(kErrorInvalidName));
                parts.push_back(name);
                break;
            }
            case winpath::ComponentKind::parent_dir:
                // Windows resolves ".." by the text, never above the root.
                if (!parts.empty()) parts.pop_back();
                break;
            default:
                break;
        }
    }
    std::string out = base;
    for (std::string_view part : parts) {
        out += '/';
        out += part;
    }
    if (out.empty()) return std::string("/");
    return with_names_as_on_disk(base, parts, std::move(out));
}

std::string Prefix::to_windows(std::string_view host_path) const {
    std::string path = normalize_host(absolute_host(host_path));

    std::string best_drive = "Z:";
    std::string best_rest = path.substr(1);
    size_t best_length = 1;
    auto consider = [&](const std::string& root, const std::string& drive) {
        if (root.size() <= best_length) return;
        if (std::optional<std::string> rest = below(path, root)) {
            best_drive = drive;
            best_rest = *rest;
            best_length = root.size();
        }
    };
    // The prefix may sit behind a link (and may have been made after this object).
    std::string real_root;
    if (char* real = ::realpath(root_.c_str(), nullptr)) {
        real_root = real;
        std::free(real);
    }
    for (const std::string* root : {&root_, static_cast<const std::string*>(&real_root)}) {
        if (root->empty()) continue;
        consider(*root + "/drive_c", "C:");
        for (const std::string& name : subdirs(*root)) {
            if (name.size() == 7 && name.starts_with("drive_") && name[6] >= 'a' && name[6] <= 'y')
                consider(*root + "/" + name,
                         std::string(1, static_cast<char>(name[6] - 'a' + 'A')) + ":");
        }
        std::string unc = *root + "/unc";
        for (const std::string& server : subdirs(unc))
            for (const std::string& share : subdirs(unc + "/" + server))
                consider(unc + "/" + server + "/" + share, "\\\\" + server + "\\" + share);
    }

    std::string out = best_drive + "\\";
    for (char c : best_rest) out += c == '/' ? '\\' : c;
    return out;
}

std::string Prefix::known_folder(KnownFolder folder) const {
    std::string home = "C:\\users\\" + user_name();
    switch (folder) {
        case KnownFolder::desktop:
            return home + "\\Desktop";
        case KnownFolder::roaming_app_data:
            return home + "\\AppData\\Roaming";
        case KnownFolder::temp:
            return home + "\\AppData\\Local\\Temp";
    }
    return home;
}

OsResult<void> Prefix::ensure_created() const {
    if (must_exist() && !is_dir(root_)) return std::unexpected(os_error(kErrorPathNotFound));
    std::error_code ec;
    fs::create_directories(root_, ec);
    if (ec) return std::unexpected(from_ec(ec));

    std::string lock_path = root_ + "/.lock";
    int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock < 0) return std::unexpected(host_error(errno));
    while (::flock(lock, LOCK_EX) != 0 && errno == EINTR) {
    }
    struct Unlock {
        int fd;
        ~Unlock() { ::close(fd); }
    } unlock{lock};

    for (const std::string& dir : {root_ + "/drive_c/windows/system32", registry_dir()}) {
        fs::create_directories(dir, ec);
        if (ec) return std::unexpected(from_ec(ec));
    }

    const std::pair<const char*, const char*> programs[] = {{"velkor-cmd", "cmd.exe"},
                                                            {"velkor-reg", "reg.exe"}};
    for (const auto& [tool, name] : programs) {
        std::string source = find_tool(tool);
        std::string target = root_ + "/drive_c/windows/system32/" + name;
        if (source.empty() || !newer_or_different(source, target)) continue;
        if (auto done = install_program(source, target); !done) return done;
    }

    std::string marker = root_ + "/.created";
    if (::access(marker.c_str(), F_OK) != 0) {
        // A new machine has its user's known folders; once made they are the user's to remove.
        std::string users = root_ + "/drive_c/users/" + user_name();
        for (const std::string& dir :
             {users + "/Desktop", users + "/AppData/Roaming/Microsoft/Windows/Start Menu/Programs",
              users + "/AppData/Local/Temp"}) {
            fs::create_directories(dir, ec);
            if (ec) return std::unexpected(from_ec(ec));
        }
        // It also has the web-view runtime installed, as recorded by its updater.
        Registry registry(registry_dir());
        const std::string key =
            "SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-"
            "00C3A9A7E4C5}";
        if (auto made = registry.create_key(Hive::local_machine, key); !made) return made;
        RegValue pv{REG_SZ, text::utf16le_with_nul(VELKOR_WEBVIEW_VERSION)};
        if (auto set = registry.set(Hive::local_machine, key, "pv", pv); !set) return set;
        int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) return std::unexpected(host_error(errno));
        ::close(fd);
    }
    return {};
}

}  // namespace velkor::posix
