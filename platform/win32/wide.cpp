#include "platform/win32/wide.h"

#include "platform/text.h"

namespace velkor::win32 {

// wchar_t is a UTF-16 code unit on Windows.
static_assert(sizeof(wchar_t) == sizeof(char16_t));

std::wstring wide(std::string_view utf8) {
    const std::u16string units = text::to_utf16(utf8);
    return std::wstring(units.begin(), units.end());
}

std::string narrow(std::wstring_view utf16) {
    return text::from_utf16(std::u16string(utf16.begin(), utf16.end()));
}

}  // namespace velkor::win32
