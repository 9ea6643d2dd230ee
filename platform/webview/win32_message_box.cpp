#include <windows.h>

#include "platform/webview/shell.h"
#include "platform/win32/wide.h"

namespace velkor::webview {

bool message_box(const std::string& caption, const std::string& text, bool yes_no) {
    const std::wstring wide_text = win32::wide(text);
    const std::wstring wide_caption = win32::wide(caption);
    const UINT style = MB_ICONINFORMATION | (yes_no ? MB_YESNO : MB_OK);
    return MessageBoxW(nullptr, wide_text.c_str(), wide_caption.c_str(), style) == IDYES;
}

}  // namespace velkor::webview
