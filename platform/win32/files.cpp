#include "platform/win32/files.h"

#include <windows.h>

#include <algorithm>
#include <limits>

#include "platform/win32/host_error.h"
#include "platform/win32/wide.h"
#include "platform/winpath.h"

namespace velkor::win32 {
namespace {

// Other programs, and this one through a second handle, may read, write, rename and delete a file
// while it is open, as they may on the systems the rest of the launcher was written against.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

int64_t filetime_value(const FILETIME& time) {
    return static_cast<int64_t>((static_cast<uint64_t>(time.dwHighDateTime) << 32) |
                                time.dwLowDateTime);
}

class Win32File final : public FileHandle {
  public:
    explicit Win32File(HANDLE handle) : handle_(handle) {}
    ~Win32File() override {
        if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    }
    OsResult<size_t> read(void* buffer, size_t size) override {
        if (handle_ == INVALID_HANDLE_VALUE) return fail(ERROR_INVALID_HANDLE);
        DWORD got = 0;
        const DWORD want =
            static_cast<DWORD>(std::min<size_t>(size, (std::numeric_limits<DWORD>::max)()));
        if (!ReadFile(handle_, buffer, want, &got, nullptr)) return fail();
        return static_cast<size_t>(got);
    }
    OsResult<void> write_all(const void* data, size_t size) override {
        if (handle_ == INVALID_HANDLE_VALUE) return fail(ERROR_INVALID_HANDLE);
        const char* p = static_cast<const char*>(data);
        while (size > 0) {
            const DWORD chunk =
                static_cast<DWORD>(std::min<size_t>(size, (std::numeric_limits<DWORD>::max)()));
            DWORD written = 0;
            if (!WriteFile(handle_, p, chunk, &written, nullptr)) return fail();
            if (written == 0) return fail(ERROR_WRITE_FAULT);
            p += written;
            size -= written;
        }
        return {};
    }
    // WriteFile hands its bytes to the system at once: nothing is held back here.
    OsResult<void> flush() override {
        if (handle_ == INVALID_HANDLE_VALUE) return fail(ERROR_INVALID_HANDLE);
        return {};
    }
    OsResult<void> sync() override {
        if (handle_ == INVALID_HANDLE_VALUE) return fail(ERROR_INVALID_HANDLE);
        if (!FlushFileBuffers(handle_)) return fail();
        return {};
    }
    OsResult<void> close() override {
        if (handle_ == INVALID_HANDLE_VALUE) return {};
        HANDLE handle = handle_;
        handle_ = INVALID_HANDLE_VALUE;
        if (!CloseHandle(handle)) return fail();
        return {};
    }

  private:
    HANDLE handle_;
};

HANDLE open_handle(const std::string& path, DWORD access, DWORD disposition, DWORD flags = 0) {
    return CreateFileW(wide(path).c_str(), access, kShareAll, nullptr, disposition,
                       flags | FILE_ATTRIBUTE_NORMAL, nullptr);
}

bool is_directory(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Removes what is below the folder, then the folder. A linked folder inside is removed as a link;
// what it points to stays.
OsResult<void> remove_tree(const std::wstring& folder) {
    WIN32_FIND_DATAW entry;
    HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &entry);
    if (find == INVALID_HANDLE_VALUE) {
        if (GetLastError() != ERROR_FILE_NOT_FOUND) return fail();
    } else {
        OsResult<void> done;
        do {
            const std::wstring_view name = entry.cFileName;
            if (name == L"." || name == L"..") continue;
            const std::wstring child = folder + L"\\" + std::wstring(name);
            const bool link = entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT;
            if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                if (link) {
                    if (!RemoveDirectoryW(child.c_str())) done = fail();
                } else {
                    done = remove_tree(child);
                }
            } else {
                if (entry.dwFileAttributes & FILE_ATTRIBUTE_READONLY)
                    SetFileAttributesW(child.c_str(),
                                       entry.dwFileAttributes & ~DWORD{FILE_ATTRIBUTE_READONLY});
                if (!DeleteFileW(child.c_str())) done = fail();
            }
        } while (done && FindNextFileW(find, &entry));
        const DWORD last = done ? GetLastError() : ERROR_NO_MORE_FILES;
        FindClose(find);
        if (!done) return done;
        if (last != ERROR_NO_MORE_FILES) return fail(last);
    }
    if (!RemoveDirectoryW(folder.c_str())) return fail();
    return {};
}

// A path of nothing but a prefix and a root ("C:\", "\\server\share\"), which no call can create.
bool is_root(const std::string& path) {
    for (const winpath::Component& c : winpath::components(path))
        if (c.kind != winpath::ComponentKind::prefix && c.kind != winpath::ComponentKind::root)
            return false;
    return true;
}

}  // namespace

OsResult<Metadata> file_metadata(const std::string& path) {
    const std::wstring name = wide(path);
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(name.c_str(), GetFileExInfoStandard, &data)) return fail();
    Metadata m;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        // A link: what it points to.
        HANDLE handle = CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (handle == INVALID_HANDLE_VALUE) return fail();
        BY_HANDLE_FILE_INFORMATION info;
        const bool got = GetFileInformationByHandle(handle, &info);
        const DWORD error = GetLastError();
        CloseHandle(handle);
        if (!got) return fail(error);
        data.dwFileAttributes = info.dwFileAttributes;
        data.nFileSizeHigh = info.nFileSizeHigh;
        data.nFileSizeLow = info.nFileSizeLow;
        data.ftLastWriteTime = info.ftLastWriteTime;
    }
    m.is_dir = data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
    m.size = m.is_dir ? 0 : (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    m.last_write = filetime_value(data.ftLastWriteTime);
    return m;
}

OsResult<std::string> read_whole_file(const std::string& path) {
    HANDLE handle = open_handle(path, GENERIC_READ, OPEN_EXISTING);
    if (handle == INVALID_HANDLE_VALUE) return fail();
    Win32File file(handle);
    return read_to_end(file);
}

OsResult<void> write_whole_file(const std::string& path, std::string_view bytes) {
    HANDLE handle = open_handle(path, GENERIC_WRITE, CREATE_ALWAYS);
    if (handle == INVALID_HANDLE_VALUE) return fail();
    Win32File file(handle);
    if (auto written = file.write_all(bytes.data(), bytes.size()); !written) return written;
    return file.close();
}

OsResult<std::unique_ptr<FileHandle>> open_file_handle(const std::string& path, OpenMode mode) {
    const bool writing = mode.write || mode.append;
    // Creating or truncating needs write access.
    if ((mode.create || mode.truncate) && !writing) return fail(ERROR_INVALID_PARAMETER);
    if (!mode.read && !writing) return fail(ERROR_INVALID_PARAMETER);
    DWORD access = 0;
    if (mode.read) access |= GENERIC_READ;
    // Append-only access makes every write go to the end of the file. Truncating needs full
    // write access; after it the end is where writing starts anyway.
    if (mode.append && !mode.truncate)
        access |= FILE_APPEND_DATA | SYNCHRONIZE;
    else if (writing)
        access |= GENERIC_WRITE;
    DWORD disposition = OPEN_EXISTING;
    if (mode.create && mode.truncate)
        disposition = CREATE_ALWAYS;
    else if (mode.create)
        disposition = OPEN_ALWAYS;
    else if (mode.truncate)
        disposition = TRUNCATE_EXISTING;
    HANDLE handle = open_handle(path, access, disposition);
    if (handle == INVALID_HANDLE_VALUE) return fail();
    return std::make_unique<Win32File>(handle);
}

OsResult<void> remove_file(const std::string& path) {
    if (!DeleteFileW(wide(path).c_str())) return fail();
    return {};
}

OsResult<void> remove_dir(const std::string& path) {
    if (!RemoveDirectoryW(wide(path).c_str())) return fail();
    return {};
}

OsResult<void> remove_dir_all(const std::string& path) {
    const std::wstring folder = wide(path);
    const DWORD attributes = GetFileAttributesW(folder.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return fail();
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return fail(ERROR_DIRECTORY);
    // A linked folder goes as a link.
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return remove_dir(path);
    return remove_tree(folder);
}

// Each level is decided by the answer of its own CreateDirectoryW, never by an earlier look: other
// threads and programs may be making the same tree at the same moment, and a folder they made
// counts as made.
OsResult<void> create_dir_all(const std::string& path) {
    const std::wstring folder = wide(path);
    if (CreateDirectoryW(folder.c_str(), nullptr)) return {};
    const DWORD error = GetLastError();
    if (error == ERROR_ALREADY_EXISTS) {
        if (is_directory(folder)) return {};
        return fail(error);
    }
    if (error != ERROR_PATH_NOT_FOUND || is_root(path)) {
        // A drive root exists or does not; nothing here can make it.
        if (is_directory(folder)) return {};
        return fail(error);
    }
    const std::optional<std::string> parent = winpath::parent(path);
    if (!parent || parent->empty() || *parent == path) return fail(error);
    if (auto made = create_dir_all(*parent); !made) {
        // A file where the parent belongs: below it, the path is not found.
        if (static_cast<DWORD>(made.error().code) == ERROR_ALREADY_EXISTS) return fail(error);
        return made;
    }
    if (CreateDirectoryW(folder.c_str(), nullptr)) return {};
    const DWORD again = GetLastError();
    if (again == ERROR_ALREADY_EXISTS && is_directory(folder)) return {};
    return fail(again);
}

OsResult<void> rename_path(const std::string& from, const std::string& to) {
    if (!MoveFileExW(wide(from).c_str(), wide(to).c_str(), MOVEFILE_REPLACE_EXISTING))
        return fail();
    return {};
}

OsResult<void> copy_file(const std::string& from, const std::string& to) {
    if (!CopyFileW(wide(from).c_str(), wide(to).c_str(), FALSE)) return fail();
    return {};
}

OsResult<std::string> final_path(const std::string& path) {
    HANDLE handle = CreateFileW(wide(path).c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return fail();
    std::wstring buffer(MAX_PATH, L'\0');
    DWORD length = 0;
    while (true) {
        length = GetFinalPathNameByHandleW(handle, buffer.data(), static_cast<DWORD>(buffer.size()),
                                           FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (length < buffer.size()) break;
        buffer.resize(length);  // the size needed, its NUL included
    }
    const DWORD error = GetLastError();
    CloseHandle(handle);
    if (length == 0) return fail(error);
    std::wstring_view name(buffer.data(), length);
    // The plain form: "\\?\C:\x" is "C:\x", "\\?\UNC\server\share" is "\\server\share".
    if (name.starts_with(L"\\\\?\\UNC\\")) return "\\\\" + narrow(name.substr(8));
    if (name.starts_with(L"\\\\?\\")) return narrow(name.substr(4));
    return narrow(name);
}

OsResult<Host::Space> disk_space(const std::string& path) {
    const std::wstring name = wide(path);
    // The volume must exist; the query below asks only for its root.
    if (GetFileAttributesW(name.c_str()) == INVALID_FILE_ATTRIBUTES) return fail();
    wchar_t root[MAX_PATH + 1];
    if (!GetVolumePathNameW(name.c_str(), root, MAX_PATH + 1)) return fail();
    ULARGE_INTEGER available, total;
    if (!GetDiskFreeSpaceExW(root, &available, &total, nullptr)) return fail();
    return Host::Space{available.QuadPart, total.QuadPart};
}

}  // namespace velkor::win32
