#pragma once
// The system's error text for a Win32 code as the running host words it. The emulation gives
// Windows' English message, compared word for word; on Windows the words are the system's own (the
// user's language, or wine's), asked of FormatMessageW here, so there the code and the form are
// compared: the message without its trailing white space, then " (os error N)".
//
//   EXPECT_EQ(r.error(), "io:" + test::system_text(3, "The system cannot find the path
//   specified."));
#include <string>
#include <string_view>

#include "platform/host.h"

namespace velkor::test {

inline std::string system_text(int code, std::string_view english) {
    const std::string tail = " (os error " + std::to_string(code) + ")";
#ifdef _WIN32
    (void)english;
    wchar_t* buffer = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    if (length == 0 || !buffer)
        return "OS Error " + std::to_string(code) + " (FormatMessageW() returned error " +
               std::to_string(GetLastError()) + ")" + tail;
    std::wstring_view message(buffer, length);
    while (!message.empty() &&
           std::wstring_view(L" \t\r\n").find(message.back()) != std::wstring_view::npos)
        message.remove_suffix(1);
    std::string utf8(message.size() * 3, '\0');
    utf8.resize(static_cast<size_t>(
        WideCharToMultiByte(CP_UTF8, 0, message.data(), static_cast<int>(message.size()),
                            utf8.data(), static_cast<int>(utf8.size()), nullptr, nullptr)));
    LocalFree(buffer);
    return utf8 + tail;
#else
    return std::string(english) + tail;
#endif
}

// Whether this Windows program runs under wine, which answers a few failures with other codes than
// Windows does (a drive that does not exist: 2, where Windows and the emulation give 3).
inline bool running_under_wine() {
#ifdef _WIN32
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
    return false;
#endif
}

}  // namespace velkor::test
