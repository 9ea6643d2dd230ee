#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <vector>

#include "platform/host.h"
#include "support/temp_dir.h"
#include "support/temp_prefix.h"

namespace velkor::test {
namespace fs = std::filesystem;

namespace {

// Folders of the machine that tests write to by their Windows paths: C:\, C:\Games (the default
// game folder's parent, which an earlier test may have left), the users' folders
// (C:\users\Downloads), the user's own, the desktop, Program Files and the start menu's programs.
std::vector<fs::path> shared_folders() {
    std::vector<fs::path> folders{"C:\\", "C:\\Games"};
    if (const char* profile = std::getenv("USERPROFILE")) {
        folders.push_back(fs::path(profile).parent_path());
        folders.push_back(profile);
        folders.push_back(fs::path(profile) / "Downloads");
        folders.push_back(fs::path(profile) / "Desktop");
    }
    if (const char* programs = std::getenv("ProgramFiles")) folders.push_back(programs);
    if (const char* roaming = std::getenv("APPDATA"))
        folders.push_back(fs::path(roaming) / "Microsoft\\Windows\\Start Menu\\Programs");
    return folders;
}

std::vector<std::string> entries_of_shared_folders() {
    std::vector<std::string> entries;
    for (const fs::path& folder : shared_folders()) {
        std::error_code ec;
        for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator();
             it.increment(ec))
            entries.push_back(it->path().string());
    }
    return entries;
}

// Keys below the current user's uninstall key, where an install registers itself.
const wchar_t kUninstallKeys[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

std::vector<std::wstring> uninstall_entries() {
    std::vector<std::wstring> names;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kUninstallKeys, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return names;
    wchar_t name[256];
    for (DWORD i = 0;; ++i) {
        DWORD size = 256;
        if (RegEnumKeyExW(key, i, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        names.emplace_back(name, size);
    }
    RegCloseKey(key);
    return names;
}

}  // namespace

// Windows is the machine itself: the prefix is a fresh folder under the temporary folder, and a
// Windows path is its own host path. What the test adds to the machine's shared folders and
// uninstall entries is removed at the end.
TempPrefix::TempPrefix()
    : existing_(entries_of_shared_folders()), existing_uninstall_(uninstall_entries()) {
    wchar_t temp[MAX_PATH + 1];
    const DWORD n = GetTempPathW(MAX_PATH + 1, temp);
    std::random_device random;
    std::error_code ec;
    for (int attempt = 0; n > 0 && attempt < 100; ++attempt) {
        fs::path candidate =
            fs::path(std::wstring(temp, n)) /
            ("velkor-prefix-" + std::to_string(random()) + std::to_string(random()));
        if (fs::create_directory(candidate, ec)) {
            root_ = candidate.string();
            break;
        }
    }
    if (root_.empty()) ADD_FAILURE() << "cannot make a temporary folder";
    reset_host();
}

TempPrefix::~TempPrefix() {
    reset_host();
    remove_tree(root_);
    for (const std::string& entry : entries_of_shared_folders())
        if (std::find(existing_.begin(), existing_.end(), entry) == existing_.end())
            remove_tree(entry);
    for (const std::wstring& name : uninstall_entries())
        if (std::find(existing_uninstall_.begin(), existing_uninstall_.end(), name) ==
            existing_uninstall_.end())
            RegDeleteTreeW(HKEY_CURRENT_USER,
                           (std::wstring(kUninstallKeys) + L"\\" + name).c_str());
}

std::string TempPrefix::host_path(std::string_view windows_path) const {
    return std::string(windows_path);
}

std::string TempPrefix::windows_path(std::string_view host_path) const {
    return std::string(host_path);
}

std::string TempPrefix::add_drive(char letter) const {
    const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(letter)));
    const fs::path dir = fs::path(root_) / ("drive_" + std::string(1, lower));
    std::error_code ec;
    fs::create_directories(dir, ec);
    const std::wstring drive = {static_cast<wchar_t>(std::toupper(letter)), L':'};
    if (!DefineDosDeviceW(0, drive.c_str(), dir.wstring().c_str()))
        ADD_FAILURE() << "cannot map drive " << letter << ": to " << dir.string();
    return dir.string();
}

}  // namespace velkor::test
