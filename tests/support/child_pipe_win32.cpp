/*
 * Runs a child with CreateProcessW, its standard input and output on two anonymous pipes and its
 * standard error on a file or on the parent's own. start builds a quoted UTF-16 command line and
 * an environment block, makes the child's pipe ends inheritable only under start_mutex while the
 * process is created, then closes them in the parent. Win32ChildPipe owns the parent's pipe ends
 * and the process handle; write and close_input share one mutex, wait and kill another. Exit codes
 * come straight from the process, and kill uses 137 so a killed child reports what it would on
 * POSIX.
 */
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cwctype>
#include <map>
#include <mutex>
#include <thread>

#include "platform/host.h"
#include "support/child_pipe.h"

namespace velkor {
namespace {

std::wstring widen(std::string_view text) {
    if (text.empty()) return {};
    // The first call only measures: n is the count of UTF-16 units, used to size the buffer for
    // the second call.
    const int n =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

std::string error_text(const char* what) {
    // Must run right after the failing call, before anything else changes the last error; start
    // copies its result before closing handles for this reason.
    return std::string(what) + " failed: " + os_error(static_cast<int>(GetLastError())).text();
}

// Variable names compare without case, as Windows compares them.
struct NoCase {
    bool operator()(const std::wstring& a, const std::wstring& b) const {
        // With this order "Path" and "PATH" are one map key; operator[] keeps the spelling
        // inserted first, so env can replace an inherited value given under another case.
        return std::lexicographical_compare(
            a.begin(), a.end(), b.begin(), b.end(),
            [](wchar_t x, wchar_t y) { return std::towupper(x) < std::towupper(y); });
    }
};

// The inherited environment with env added or replacing, as a CreateProcessW block.
std::wstring environment_block(const ChildPipe::Env& env) {
    std::map<std::wstring, std::wstring, NoCase> vars;
    if (wchar_t* strings = GetEnvironmentStringsW()) {
        for (const wchar_t* e = strings; *e != L'\0'; e += wcslen(e) + 1) {
            std::wstring_view entry(e);
            // Entries such as "=C:=C:\dir" start with "=".
            const size_t eq = entry.find(L'=', 1);
            if (eq == std::wstring_view::npos) continue;
            vars[std::wstring(entry.substr(0, eq))] = std::wstring(entry.substr(eq + 1));
        }
        FreeEnvironmentStringsW(strings);
    }
    for (const auto& [key, value] : env) vars[widen(key)] = widen(value);
    std::wstring block;
    for (const auto& [key, value] : vars) {
        block += key;
        block += L'=';
        block += value;
        block += L'\0';
    }
    // Each entry ends in a null and one more null ends the block, as CreateProcessW expects.
    block += L'\0';
    return block;
}

class Win32ChildPipe final : public ChildPipe {
  public:
    Win32ChildPipe(HANDLE process, DWORD pid, HANDLE input, HANDLE output)
        : process_(process), pid_(pid), input_(input), output_(output) {}

    // The process handle stays open until wait has used it, and is closed last.
    ~Win32ChildPipe() override {
        close_input();
        if (!reaped_) {
            kill();
            wait();
        }
        CloseHandle(output_);
        CloseHandle(process_);
    }

    bool write(std::string_view bytes) override {
        std::lock_guard lock(input_mutex_);
        while (!bytes.empty()) {
            if (input_ == nullptr) return false;
            DWORD written = 0;
            // A write is at most 1 MiB, so its size fits a DWORD; WriteFile may report fewer bytes
            // written, and the loop sends the rest.
            const DWORD size = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1 << 20));
            if (!WriteFile(input_, bytes.data(), size, &written, nullptr)) return false;
            bytes.remove_prefix(written);
        }
        return true;
    }

    void close_input() override {
        std::lock_guard lock(input_mutex_);
        if (input_ != nullptr) CloseHandle(input_);
        input_ = nullptr;
    }

    // An anonymous pipe cannot be waited on: it is looked at every few milliseconds.
    std::optional<std::string> read_some(int timeout_ms) override {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
        for (;;) {
            DWORD available = 0;
            if (!PeekNamedPipe(output_, nullptr, 0, nullptr, &available, nullptr))
                return std::nullopt;  // the child's end is closed
            if (available > 0) {
                char buffer[4096];
                DWORD n = 0;
                // Reading no more than the available bytes keeps ReadFile from blocking.
                if (!ReadFile(output_, buffer, std::min<DWORD>(available, sizeof buffer), &n,
                              nullptr) ||
                    n == 0)
                    return std::nullopt;
                return std::string(buffer, n);
            }
            if (std::chrono::steady_clock::now() >= deadline) return std::string();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    int wait() override {
        std::lock_guard lock(wait_mutex_);
        if (reaped_) return status_;
        WaitForSingleObject(process_, INFINITE);
        DWORD code = 0;
        GetExitCodeProcess(process_, &code);
        reaped_ = true;
        status_ = static_cast<int>(code);
        return status_;
    }

    void kill() override {
        std::lock_guard lock(wait_mutex_);
        // The code a POSIX child ended by SIGKILL reports.
        if (!reaped_) TerminateProcess(process_, 128 + 9);
    }

    long id() const override { return static_cast<long>(pid_); }

  private:
    HANDLE process_;
    DWORD pid_;
    std::mutex input_mutex_;
    HANDLE input_;
    HANDLE output_;
    std::mutex wait_mutex_;
    bool reaped_ = false;
    int status_ = -1;
};

// Children inherit every inheritable handle: the pipe ends are inheritable only while one child
// starts, so no child keeps another child's pipe open.
std::mutex start_mutex;

}  // namespace

std::expected<std::unique_ptr<ChildPipe>, std::string> ChildPipe::start(
    const std::string& program, const std::vector<std::string>& args, const Env& env,
    const std::string& error_file) {
    HANDLE in_read = nullptr;
    HANDLE in_write = nullptr;
    HANDLE out_read = nullptr;
    HANDLE out_write = nullptr;
    // Null security attributes leave all four pipe handles not inheritable at first.
    if (!CreatePipe(&in_read, &in_write, nullptr, 0))
        return std::unexpected(error_text("CreatePipe"));
    if (!CreatePipe(&out_read, &out_write, nullptr, 0)) {
        const std::string e = error_text("CreatePipe");
        CloseHandle(in_read);
        CloseHandle(in_write);
        return std::unexpected(e);
    }

    // Shared for reading and removal, so the test can read it while the child writes.
    HANDLE err_write = nullptr;
    if (!error_file.empty()) {
        // CREATE_ALWAYS empties a file that already exists.
        err_write = CreateFileW(widen(error_file).c_str(), FILE_APPEND_DATA,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (err_write == INVALID_HANDLE_VALUE) {
            const std::string e = error_text("CreateFileW");
            CloseHandle(in_read);
            CloseHandle(in_write);
            CloseHandle(out_read);
            CloseHandle(out_write);
            return std::unexpected(e);
        }
    }

    // No application name: CreateProcessW then adds ".exe" to a program named without it.
    std::string line = quote_arg(program);
    // The program comes first, then each argument, every one passed through quote_arg and joined
    // with single spaces.
    for (const std::string& a : args) line += " " + quote_arg(a);
    std::wstring command_line = widen(line);
    std::wstring block = environment_block(env);

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in_read;
    startup.hStdOutput = out_write;
    startup.hStdError = err_write != nullptr ? err_write : GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION info{};
    BOOL started = FALSE;
    DWORD start_error = 0;
    {
        std::lock_guard lock(start_mutex);
        SetHandleInformation(in_read, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
        SetHandleInformation(out_write, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
        if (err_write != nullptr)
            SetHandleInformation(err_write, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
        // Handles are inherited (TRUE) and the block is UTF-16, hence CREATE_UNICODE_ENVIRONMENT;
        // command_line is passed as a writable buffer, which CreateProcessW requires.
        started =
            CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE,
                           CREATE_UNICODE_ENVIRONMENT, block.data(), nullptr, &startup, &info);
        // The error is taken before CloseHandle can change it.
        start_error = GetLastError();
        // The parent drops its copies of the child's ends whether or not the start worked, so the
        // output reaches its end once the child exits.
        CloseHandle(in_read);
        CloseHandle(out_write);
        if (err_write != nullptr) CloseHandle(err_write);
    }
    if (!started) {
        CloseHandle(in_write);
        CloseHandle(out_read);
        return std::unexpected("cannot start " + program + ": " +
                               os_error(static_cast<int>(start_error)).text());
    }
    // The thread handle is not used; the process handle goes to Win32ChildPipe, which closes it.
    CloseHandle(info.hThread);
    return std::make_unique<Win32ChildPipe>(info.hProcess, info.dwProcessId, in_write, out_read);
}

}  // namespace velkor
