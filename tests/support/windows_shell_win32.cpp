/*
 * Reads a shortcut the way Windows does: the ShellLink COM object loads the file through
 * IPersistFile, and its getters fill a ShortcutView in UTF-8. COM is set up for the calling thread
 * for the duration of the call, and every interface is released before COM is torn down, because
 * locals are destroyed in reverse order. Each failing step returns its own error text built from
 * the HRESULT.
 */
#include <objbase.h>
#include <objidl.h>
#include <shlguid.h>
#include <shobjidl.h>
#include <windows.h>

#include <string>

#include "platform/host.h"
#include "platform/text.h"
#include "support/windows_shell.h"

namespace velkor::test {
namespace {

// wchar_t is 16 bits on Windows, so each UTF-16 unit copies across unchanged.
std::wstring wide(std::string_view utf8) {
    const std::u16string units = text::to_utf16(utf8);
    return std::wstring(units.begin(), units.end());
}

// Reads up to the terminating null that each IShellLinkW getter writes into the buffer.
std::string narrow(const wchar_t* units) {
    return text::from_utf16(std::u16string_view(reinterpret_cast<const char16_t*>(units)));
}

// HRESULT_CODE keeps the low 16 bits, the Win32 error number that os_error formats.
std::string failed(const char* what, HRESULT hr) {
    return std::string(what) + " failed: " + os_error(static_cast<int>(HRESULT_CODE(hr))).text();
}

// COM for the calling thread for a scope; a thread that had it already keeps it.
struct ComScope {
    // S_FALSE means COM was already set up in this mode; it counts as success and still needs its
    // CoUninitialize, while RPC_E_CHANGED_MODE fails and needs none.
    HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    ~ComScope() {
        if (SUCCEEDED(hr)) CoUninitialize();
    }
};

template <class T>
struct Released {
    T* p = nullptr;
    ~Released() {
        if (p != nullptr) p->Release();
    }
};

}  // namespace

// The shell's own reading of the file: IShellLinkW loaded through IPersistFile.
std::expected<ShortcutView, std::string> resolve_shortcut(const std::string& host_link) {
    ComScope com;
    // RPC_E_CHANGED_MODE means the thread already runs COM in another mode, which can still create
    // the object.
    if (FAILED(com.hr) && com.hr != RPC_E_CHANGED_MODE)
        return std::unexpected(failed("CoInitializeEx", com.hr));
    // Declared after com, so the interfaces are released before CoUninitialize.
    Released<IShellLinkW> shell_link;
    HRESULT hr = CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                  reinterpret_cast<void**>(&shell_link.p));
    if (FAILED(hr)) return std::unexpected(failed("CoCreateInstance(ShellLink)", hr));
    Released<IPersistFile> file;
    hr = shell_link.p->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file.p));
    if (FAILED(hr)) return std::unexpected(failed("QueryInterface(IPersistFile)", hr));
    hr = file.p->Load(wide(host_link).c_str(), STGM_READ);
    if (FAILED(hr)) return std::unexpected(failed("IPersistFile::Load", hr));

    ShortcutView view;
    // One buffer serves every getter; each call overwrites the text the previous one left.
    wchar_t buffer[32768];
    hr = shell_link.p->GetDescription(buffer, static_cast<int>(std::size(buffer)));
    if (FAILED(hr)) return std::unexpected(failed("IShellLinkW::GetDescription", hr));
    view.description = narrow(buffer);
    hr = shell_link.p->GetPath(buffer, static_cast<int>(std::size(buffer)), nullptr, 0);
    // S_FALSE is a success code, so it must be tested before FAILED would let it through.
    if (hr == S_FALSE) return std::unexpected("the shortcut names no file-system path");
    if (FAILED(hr)) return std::unexpected(failed("IShellLinkW::GetPath", hr));
    view.target = narrow(buffer);
    hr = shell_link.p->GetWorkingDirectory(buffer, static_cast<int>(std::size(buffer)));
    if (FAILED(hr)) return std::unexpected(failed("IShellLinkW::GetWorkingDirectory", hr));
    view.working_dir = narrow(buffer);
    int index = 0;
    hr = shell_link.p->GetIconLocation(buffer, static_cast<int>(std::size(buffer)), &index);
    if (FAILED(hr)) return std::unexpected(failed("IShellLinkW::GetIconLocation", hr));
    view.icon_location = narrow(buffer);
    view.icon_index = index;
    return view;
}

}  // namespace velkor::test
