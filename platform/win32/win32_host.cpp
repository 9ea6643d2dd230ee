#include "platform/win32/win32_host.h"

#include <windows.h>
// After windows.h.
#include <fcntl.h>
#include <io.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <cstdio>

#include "platform/win32/files.h"
#include "platform/win32/process.h"
#include "platform/win32/registry.h"
#include "platform/win32/wide.h"

namespace velkor::win32 {
namespace {

std::optional<std::string> shell_folder(const KNOWNFOLDERID& id) {
    wchar_t* path = nullptr;
    const HRESULT result = SHGetKnownFolderPath(id, 0, nullptr, &path);
    std::optional<std::string> folder;
    if (SUCCEEDED(result) && path) folder = narrow(path);
    CoTaskMemFree(path);
    return folder;
}

// GetTempPathW ends the folder with a backslash; the folder's own path has none.
std::optional<std::string> temp_folder() {
    wchar_t buffer[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, buffer);
    if (length == 0 || length > MAX_PATH) return std::nullopt;
    std::string folder = narrow(std::wstring_view(buffer, length));
    while (folder.size() > 3 && (folder.back() == '\\' || folder.back() == '/')) folder.pop_back();
    return folder;
}

class Win32Host final : public Host {
  public:
    OsResult<Metadata> metadata(const std::string& path) override { return file_metadata(path); }
    OsResult<std::string> read_file(const std::string& path) override {
        return read_whole_file(path);
    }
    OsResult<void> write_file(const std::string& path, std::string_view bytes) override {
        return write_whole_file(path, bytes);
    }
    OsResult<std::unique_ptr<FileHandle>> open_file(const std::string& path,
                                                    OpenMode mode) override {
        return open_file_handle(path, mode);
    }
    OsResult<void> remove_file(const std::string& path) override {
        return win32::remove_file(path);
    }
    OsResult<void> remove_dir(const std::string& path) override { return win32::remove_dir(path); }
    OsResult<void> remove_dir_all(const std::string& path) override {
        return win32::remove_dir_all(path);
    }
    OsResult<void> create_dir_all(const std::string& path) override {
        return win32::create_dir_all(path);
    }
    OsResult<void> rename(const std::string& from, const std::string& to) override {
        return rename_path(from, to);
    }
    OsResult<void> copy_file(const std::string& from, const std::string& to) override {
        return win32::copy_file(from, to);
    }
    OsResult<std::string> final_path(const std::string& path) override {
        return win32::final_path(path);
    }
    OsResult<Space> disk_space(const std::string& path) override { return win32::disk_space(path); }

    OsResult<std::string> current_exe() override { return own_exe_path(); }
    std::vector<std::string> command_line_args() override { return own_command_line_args(); }
    OsResult<std::unique_ptr<Process>> spawn(const SpawnRequest& request) override {
        return spawn_process(request);
    }
    [[noreturn]] void exit_process(int code) override {
        std::fflush(stdout);
        std::fflush(stderr);
        // At once, as _exit: no destructors or exit handlers of this process run.
        TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
        ExitProcess(static_cast<UINT>(code));
    }

    std::optional<std::string> known_folder(KnownFolder folder) override {
        switch (folder) {
            case KnownFolder::desktop:
                return shell_folder(FOLDERID_Desktop);
            case KnownFolder::roaming_app_data:
                return shell_folder(FOLDERID_RoamingAppData);
            case KnownFolder::temp:
                return temp_folder();
        }
        return std::nullopt;
    }

    OsResult<void> reg_create_key(Hive hive, const std::string& key) override {
        return win32::reg_create_key(hive, key);
    }
    OsResult<bool> reg_key_exists(Hive hive, const std::string& key) override {
        return win32::reg_key_exists(hive, key);
    }
    OsResult<RegValue> reg_query(Hive hive, const std::string& key,
                                 const std::string& name) override {
        return win32::reg_query(hive, key, name);
    }
    OsResult<void> reg_set(Hive hive, const std::string& key, const std::string& name,
                           const RegValue& value) override {
        return win32::reg_set(hive, key, name, value);
    }
    OsResult<void> reg_delete_tree(Hive hive, const std::string& key) override {
        return win32::reg_delete_tree(hive, key);
    }
};

}  // namespace

std::unique_ptr<Host> make_host() {
    return std::make_unique<Win32Host>();
}

}  // namespace velkor::win32

namespace velkor {

void binary_standard_streams() {
    std::fflush(stdout);
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
}

}  // namespace velkor
