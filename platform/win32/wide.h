#pragma once
// UTF-8 path and argument texts to the UTF-16 of the wide Win32 calls and back.
#include <string>
#include <string_view>

namespace velkor::win32 {

std::wstring wide(std::string_view utf8);
// Lone surrogates become U+FFFD.
std::string narrow(std::wstring_view utf16);

}  // namespace velkor::win32
