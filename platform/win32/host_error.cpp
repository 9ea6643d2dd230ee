#include "platform/win32/host_error.h"

#include <windows.h>

#include "platform/win32/wide.h"

namespace velkor::win32 {

std::string system_message(int code) {
    wchar_t* buffer = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    if (length == 0 || !buffer) return {};
    std::wstring_view message(buffer, length);
    while (!message.empty() && (message.back() == L' ' || message.back() == L'\t' ||
                                message.back() == L'\r' || message.back() == L'\n'))
        message.remove_suffix(1);
    std::string text = narrow(message);
    LocalFree(buffer);
    return text;
}

OsError last_error() {
    return os_error(static_cast<int>(GetLastError()));
}

std::unexpected<OsError> fail() {
    return std::unexpected(last_error());
}

std::unexpected<OsError> fail(unsigned long code) {
    return std::unexpected(os_error(static_cast<int>(code)));
}

}  // namespace velkor::win32
