#include <windows.h>

#include <stdexcept>

#include "platform/host.h"
#include "support/temp_dir.h"

namespace velkor::test {
namespace {

[[noreturn]] void fail(const std::filesystem::path& p, DWORD error) {
    const std::u8string name = p.u8string();
    throw std::runtime_error("cannot read " + std::string(name.begin(), name.end()) + ": " +
                             os_error(static_cast<int>(error)).text());
}

}  // namespace

std::optional<std::string> detail::read_whole(const std::filesystem::path& p,
                                              bool absent_is_nothing) {
    HANDLE file = CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (absent_is_nothing && (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND))
            return std::nullopt;
        fail(p, error);
    }
    std::string bytes;
    char buffer[65536];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(file, buffer, sizeof buffer, &n, nullptr)) {
            const DWORD error = GetLastError();
            CloseHandle(file);
            fail(p, error);
        }
        if (n == 0) break;
        bytes.append(buffer, n);
    }
    CloseHandle(file);
    return bytes;
}

}  // namespace velkor::test
