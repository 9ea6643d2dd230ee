// The URL opener's Windows half: URLs parsed by Windows' own parser (IUri), handed to the shell's
// "open" verb, which starts the default browser.
#include <windows.h>
// After windows.h.
#include <shellapi.h>
#include <urlmon.h>

#include "platform/host.h"
#include "platform/webview/opener.h"
#include "platform/webview/origin.h"
#include "platform/win32/wide.h"

namespace velkor::webview {
namespace {

class UriPtr {
  public:
    UriPtr() = default;
    ~UriPtr() {
        if (uri_) uri_->Release();
    }
    UriPtr(const UriPtr&) = delete;
    UriPtr& operator=(const UriPtr&) = delete;
    IUri** out() { return &uri_; }
    IUri* get() const { return uri_; }
    IUri* operator->() const { return uri_; }

  private:
    IUri* uri_ = nullptr;
};

// A string property of the URL: none when the URL lacks it.
std::optional<std::string> property(IUri* uri, HRESULT (STDMETHODCALLTYPE IUri::*get)(BSTR*)) {
    BSTR value = nullptr;
    const HRESULT result = (uri->*get)(&value);
    std::optional<std::string> text;
    if (result == S_OK && value != nullptr) text = win32::narrow({value, SysStringLen(value)});
    SysFreeString(value);
    return text;
}

}  // namespace

std::optional<Origin> parse_origin(const std::string& url, bool pattern, std::string* path) {
    UriPtr uri;
    if (FAILED(CreateUri(win32::wide(url).c_str(), Uri_CREATE_CANONICALIZE, 0, uri.out()))) {
        return std::nullopt;
    }
    const std::optional<std::string> scheme = property(uri.get(), &IUri::GetSchemeName);
    const std::optional<std::string> host = property(uri.get(), &IUri::GetHost);
    BOOL has_user_info = FALSE;
    if (!scheme || scheme->empty() || !host || host->empty() ||
        FAILED(uri->HasProperty(Uri_PROPERTY_USER_INFO, &has_user_info)) || has_user_info) {
        return std::nullopt;
    }
    Origin origin{ascii_lower(*scheme), ascii_lower(*host), -1,
                  property(uri.get(), &IUri::GetAbsoluteUri).value_or(url)};
    origin.port = default_port(origin.scheme);
    DWORD properties = 0;
    DWORD port = 0;
    if (SUCCEEDED(uri->GetProperties(&properties)) && (properties & Uri_HAS_PORT) &&
        uri->GetPort(&port) == S_OK) {
        origin.port = static_cast<int>(port);
    }
    const std::string p = property(uri.get(), &IUri::GetPath).value_or("");
    if (path != nullptr) *path = p;
    if (pattern && (p != "/*" || !property(uri.get(), &IUri::GetQuery).value_or("").empty())) {
        return std::nullopt;
    }
    return origin;
}

std::optional<std::string> launch_default_browser(const std::string& url) {
    // Shell handlers may be COM objects: this thread joins an apartment for the call.
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    SetLastError(ERROR_SUCCESS);
    const auto result = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, L"open", win32::wide(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    DWORD error = GetLastError();
    if (SUCCEEDED(com)) CoUninitialize();
    if (result > 32) return std::nullopt;
    // The result is a code of its own when the shell sets no last error.
    if (error == ERROR_SUCCESS) error = static_cast<DWORD>(result);
    return os_error(static_cast<int>(error)).text();
}

}  // namespace velkor::webview
