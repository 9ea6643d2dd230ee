#include "platform/win32/process.h"

#include <windows.h>

#include "platform/win32/host_error.h"
#include "platform/win32/wide.h"
#include "platform/winpath.h"

namespace velkor::win32 {
namespace {

class Win32Process final : public Process {
  public:
    explicit Win32Process(HANDLE process) : process_(process) {}
    // Letting go closes the handle; the process runs on.
    ~Win32Process() override { CloseHandle(process_); }
    OsResult<uint32_t> wait() override {
        if (WaitForSingleObject(process_, INFINITE) == WAIT_FAILED) return fail();
        DWORD code = 0;
        if (!GetExitCodeProcess(process_, &code)) return fail();
        return static_cast<uint32_t>(code);
    }

  private:
    HANDLE process_;
};

// Inheritable copies of this process's standard output and error, and the attribute list that
// limits a child's inheritance to them.
class InheritedStreams {
  public:
    explicit InheritedStreams(bool wanted) {
        if (!wanted) return;
        for (DWORD id : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
            HANDLE own = GetStdHandle(id);
            HANDLE copy = nullptr;
            if (own && own != INVALID_HANDLE_VALUE &&
                DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), &copy, 0, TRUE,
                                DUPLICATE_SAME_ACCESS))
                handles_.push_back(copy);
            (id == STD_OUTPUT_HANDLE ? output_ : error_) = copy;
        }
        if (handles_.empty()) return;
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        list_.resize(size);
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_.data());
        if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) {
            list_.clear();
            return;
        }
        if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                       handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
            DeleteProcThreadAttributeList(list);
            list_.clear();
        }
    }
    ~InheritedStreams() {
        if (!list_.empty())
            DeleteProcThreadAttributeList(
                reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_.data()));
        for (HANDLE handle : handles_) CloseHandle(handle);
    }
    InheritedStreams(const InheritedStreams&) = delete;
    InheritedStreams& operator=(const InheritedStreams&) = delete;

    HANDLE output() const { return output_; }
    HANDLE error() const { return error_; }
    LPPROC_THREAD_ATTRIBUTE_LIST attributes() {
        return list_.empty() ? nullptr
                             : reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_.data());
    }

  private:
    std::vector<HANDLE> handles_;
    std::vector<unsigned char> list_;
    HANDLE output_ = nullptr;
    HANDLE error_ = nullptr;
};

bool is_file(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::wstring current_folder() {
    std::wstring buffer(MAX_PATH, L'\0');
    while (true) {
        const DWORD length = GetCurrentDirectoryW(static_cast<DWORD>(buffer.size()), buffer.data());
        if (length == 0) return {};
        if (length < buffer.size()) return buffer.substr(0, length);
        buffer.resize(length);
    }
}

std::wstring system_folder() {
    wchar_t buffer[MAX_PATH + 1];
    const UINT length = GetSystemDirectoryW(buffer, MAX_PATH + 1);
    if (length == 0 || length > MAX_PATH) return {};
    return std::wstring(buffer, length);
}

// A bare name is looked for in the launcher's folder, the current folder, then system32, with
// ".exe" added when it has no extension.
std::optional<std::wstring> search_program(const std::string& name) {
    std::vector<std::wstring> folders;
    if (auto exe = own_exe_path())
        if (std::optional<std::string> folder = winpath::parent(*exe))
            folders.push_back(wide(*folder));
    folders.push_back(current_folder());
    folders.push_back(system_folder());
    std::wstring file = wide(name);
    if (name.find('.') == std::string::npos) file += L".exe";
    for (const std::wstring& folder : folders) {
        if (folder.empty()) continue;
        std::wstring candidate = folder;
        if (candidate.back() != L'\\' && candidate.back() != L'/') candidate += L'\\';
        candidate += file;
        if (is_file(candidate)) return candidate;
    }
    return std::nullopt;
}

bool has_folder_part(const std::string& program) {
    return program.find_first_of("\\/") != std::string::npos ||
           winpath::prefix_of(program).kind != winpath::PrefixKind::none;
}

}  // namespace

OsResult<std::string> own_exe_path() {
    std::wstring buffer(MAX_PATH, L'\0');
    while (true) {
        const DWORD length =
            GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) return fail();
        if (length < buffer.size()) return narrow(std::wstring_view(buffer.data(), length));
        buffer.resize(buffer.size() * 2);  // cut short: try a larger buffer
    }
}

std::vector<std::string> own_command_line_args() {
    return split_command_line(narrow(GetCommandLineW()));
}

OsResult<std::unique_ptr<Process>> spawn_process(const SpawnRequest& request) {
    std::optional<std::wstring> working_dir;
    if (request.working_dir) working_dir = wide(*request.working_dir);
    std::wstring program;
    if (has_folder_part(request.program)) {
        program = wide(request.program);
    } else {
        // Windows checks the working folder before it looks at the program.
        if (working_dir) {
            const DWORD attributes = GetFileAttributesW(working_dir->c_str());
            if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY))
                return fail(ERROR_DIRECTORY);
        }
        std::optional<std::wstring> found = search_program(request.program);
        if (!found) return fail(ERROR_FILE_NOT_FOUND);
        program = std::move(*found);
    }
    std::wstring line =
        wide(request.command_line.empty() ? quote_arg(request.program) : request.command_line);

    // A child that shows its window writes where this process writes, as a console program
    // started from here expects; only those two handles are inherited. Without a window it gets
    // no standard handles. It never reads this process's input.
    InheritedStreams streams(!(request.flags & CREATE_NO_WINDOW));
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdOutput = streams.output();
    startup.StartupInfo.hStdError = streams.error();
    startup.lpAttributeList = streams.attributes();
    DWORD flags = request.flags;
    if (startup.lpAttributeList) flags |= EXTENDED_STARTUPINFO_PRESENT;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr,
                        startup.lpAttributeList ? TRUE : FALSE, flags, nullptr,
                        working_dir ? working_dir->c_str() : nullptr, &startup.StartupInfo, &info))
        return fail();
    CloseHandle(info.hThread);
    return std::make_unique<Win32Process>(info.hProcess);
}

}  // namespace velkor::win32
