#include "platform/win32/webview2_loader.h"

#include <shlobj.h>
#include <shlwapi.h>

#include <cstdio>
#include <cwchar>
#include <vector>

#include "platform/host.h"
#include "platform/win32/com_object.h"
#include "platform/win32/host_error.h"
#include "platform/win32/wide.h"

namespace velkor::win32 {
namespace {

using Microsoft::WRL::ComPtr;

std::wstring environment_variable(const wchar_t* name) {
    std::vector<wchar_t> buffer(256);
    for (;;) {
        const DWORD size =
            GetEnvironmentVariableW(name, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (size == 0) return {};
        if (size < buffer.size()) return std::wstring(buffer.data(), size);
        buffer.resize(size);
    }
}

bool ascii_iequal(wchar_t a, wchar_t b) {
    auto lower = [](wchar_t c) { return c >= L'A' && c <= L'Z' ? wchar_t(c - L'A' + L'a') : c; };
    return lower(a) == lower(b);
}

bool contains_ignoring_case(std::wstring_view text, std::wstring_view part) {
    if (part.size() > text.size()) return false;
    for (size_t i = 0; i + part.size() <= text.size(); ++i) {
        bool same = true;
        for (size_t j = 0; j < part.size() && same; ++j) same = ascii_iequal(text[i + j], part[j]);
        if (same) return true;
    }
    return false;
}

std::wstring last_component(std::wstring_view path) {
    while (!path.empty() && (path.back() == L'\\' || path.back() == L'/')) path.remove_suffix(1);
    const size_t slash = path.find_last_of(L"\\/");
    return std::wstring(slash == std::wstring_view::npos ? path : path.substr(slash + 1));
}

// ICoreWebView2EnvironmentOptions: the additional browser arguments and the SDK's target
// version; no language (the system's), no single sign-on.
class EnvironmentOptions final
    : public ComObject<ICoreWebView2EnvironmentOptions, IID_ICoreWebView2EnvironmentOptions> {
  public:
    explicit EnvironmentOptions(std::wstring arguments) : arguments_(std::move(arguments)) {}

    HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* value) override {
        return copy_out(arguments_, value);
    }
    HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR value) override {
        arguments_ = value ? value : L"";
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* value) override {
        return copy_out(language_, value);
    }
    HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR value) override {
        language_ = value ? value : L"";
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* value) override {
        return copy_out(target_version_, value);
    }
    HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR value) override {
        target_version_ = value ? value : L"";
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* value) override {
        if (value == nullptr) return E_POINTER;
        *value = single_sign_on_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL value) override {
        single_sign_on_ = value;
        return S_OK;
    }

  private:
    // An empty text goes out as a null string, as the SDK's own options object gives an unset one.
    static HRESULT copy_out(const std::wstring& text, LPWSTR* value) {
        if (value == nullptr) return E_POINTER;
        *value = nullptr;
        if (text.empty()) return S_OK;
        const size_t bytes = (text.size() + 1) * sizeof(wchar_t);
        auto* copy = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
        if (copy == nullptr) return E_OUTOFMEMORY;
        std::wmemcpy(copy, text.c_str(), text.size() + 1);
        *value = copy;
        return S_OK;
    }

    std::wstring arguments_;
    std::wstring language_;
    std::wstring target_version_ = VELKOR_WEBVIEW2_TARGET_VERSION;
    BOOL single_sign_on_ = FALSE;
};

}  // namespace

std::string hresult_text(HRESULT result) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(result));
    const std::string message = system_message(static_cast<int>(result));
    return message.empty() ? std::string("HRESULT ") + code : message + " (HRESULT " + code + ")";
}

LoaderEnvironment loader_environment() {
    return {
        environment_variable(L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER"),
        environment_variable(L"WEBVIEW2_USER_DATA_FOLDER"),
        environment_variable(L"WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS"),
        environment_variable(L"WEBVIEW2_RELEASE_CHANNEL_PREFERENCE"),
    };
}

std::optional<std::wstring> recorded_runtime_folder(const wchar_t* channel, InstallScope scope) {
    const std::wstring key =
        std::wstring(L"SOFTWARE\\Microsoft\\EdgeUpdate\\ClientState\\") + channel;
    // EdgeUpdate is a 32-bit program: its machine-wide keys live in the 32-bit view.
    struct Place {
        HKEY root;
        DWORD view;
    };
    const std::vector<Place> places =
        scope == InstallScope::machine
            ? std::vector<Place>{{HKEY_LOCAL_MACHINE, RRF_SUBKEY_WOW6432KEY},
                                 {HKEY_LOCAL_MACHINE, RRF_SUBKEY_WOW6464KEY}}
            : std::vector<Place>{{HKEY_CURRENT_USER, 0}};
    for (const Place& place : places) {
        std::vector<wchar_t> buffer(MAX_PATH);
        for (int attempt = 0; attempt < 4; ++attempt) {
            DWORD bytes = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
            const LSTATUS status =
                RegGetValueW(place.root, key.c_str(), L"EBWebView", RRF_RT_REG_SZ | place.view,
                             nullptr, buffer.data(), &bytes);
            if (status == ERROR_MORE_DATA) {
                buffer.resize(bytes / sizeof(wchar_t) + 1);
                continue;
            }
            if (status == ERROR_SUCCESS && bytes >= sizeof(wchar_t) && buffer[0] != L'\0') {
                return std::wstring(buffer.data());
            }
            break;
        }
    }
    return std::nullopt;
}

std::optional<std::array<unsigned long, 4>> parse_version(std::wstring_view text) {
    std::array<unsigned long, 4> parts{};
    size_t index = 0;
    size_t digits = 0;
    for (const wchar_t c : text) {
        if (c == L'.') {
            if (digits == 0 || ++index == parts.size()) return std::nullopt;
            digits = 0;
        } else if (c >= L'0' && c <= L'9') {
            if (++digits > 9) return std::nullopt;
            parts[index] = parts[index] * 10 + static_cast<unsigned long>(c - L'0');
        } else {
            return std::nullopt;
        }
    }
    if (digits == 0 || index != parts.size() - 1) return std::nullopt;
    return parts;
}

std::wstring client_dll_path(std::wstring_view folder) {
    std::wstring path(folder);
    if (!path.empty() && path.back() != L'\\' && path.back() != L'/') path += L'\\';
    return path + L"EBWebView\\x64\\EmbeddedBrowserWebView.dll";
}

std::expected<RuntimeChoice, std::string> choose_runtime(const LoaderEnvironment& environment,
                                                         const std::wstring& exe_folder,
                                                         const RecordedFolder& recorded) {
    if (!environment.browser_executable_folder.empty()) {
        std::wstring folder = environment.browser_executable_folder;
        // The Edge browser's own folders cannot host a web view.
        if (contains_ignoring_case(folder, L"\\Edge\\Application\\")) {
            return std::unexpected(
                "WEBVIEW2_BROWSER_EXECUTABLE_FOLDER names a folder of the Edge "
                "browser, which cannot host a web view: " +
                narrow(folder));
        }
        if (PathIsRelativeW(folder.c_str())) folder = exe_folder + L"\\" + folder;
        return RuntimeChoice{client_dll_path(folder), RuntimeKind::fixed_folder};
    }
    const auto minimum = parse_version(kMinimumRuntimeVersion);
    const bool least_stable_first = environment.release_channel_preference == L"1";
    for (size_t i = 0; i < kRuntimeChannels.size(); ++i) {
        const wchar_t* channel =
            kRuntimeChannels[least_stable_first ? kRuntimeChannels.size() - 1 - i : i];
        for (const InstallScope scope : {InstallScope::machine, InstallScope::user}) {
            const std::optional<std::wstring> folder = recorded(channel, scope);
            if (!folder) continue;
            const auto version = parse_version(last_component(*folder));
            if (!version || *version < *minimum) continue;
            return RuntimeChoice{client_dll_path(*folder), RuntimeKind::installed};
        }
    }
    return std::unexpected(std::string(
        "no WebView2 runtime is installed: EdgeUpdate records no runtime folder of version " +
        narrow(kMinimumRuntimeVersion) + " or newer"));
}

std::expected<std::wstring, std::string> user_data_folder(const LoaderEnvironment& environment,
                                                          std::string_view identifier) {
    if (!environment.user_data_folder.empty()) return environment.user_data_folder;
    PWSTR local = nullptr;
    const HRESULT result =
        SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_CREATE, nullptr, &local);
    if (FAILED(result)) {
        CoTaskMemFree(local);
        return std::unexpected("cannot find the local application data folder: " +
                               hresult_text(result));
    }
    std::wstring folder = std::wstring(local) + L"\\" + wide(identifier);
    CoTaskMemFree(local);
    return folder;
}

Microsoft::WRL::ComPtr<ICoreWebView2EnvironmentOptions> make_environment_options(
    std::wstring additional_browser_arguments) {
    return make_com<EnvironmentOptions>(std::move(additional_browser_arguments));
}

std::expected<LoadedRuntime, std::string> load_runtime(std::string_view identifier) {
    const LoaderEnvironment environment = loader_environment();
    std::wstring exe_folder;
    if (auto exe = host().current_exe()) {
        exe_folder = wide(*exe);
        const size_t slash = exe_folder.find_last_of(L'\\');
        exe_folder.resize(slash == std::wstring::npos ? 0 : slash);
    }
    auto runtime = choose_runtime(environment, exe_folder, recorded_runtime_folder);
    if (!runtime) return std::unexpected(runtime.error());
    auto data_folder = user_data_folder(environment, identifier);
    if (!data_folder) return std::unexpected(data_folder.error());

    // The runtime's objects live in its DLL: it is never unloaded.
    HMODULE client =
        LoadLibraryExW(runtime->client_dll.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (client == nullptr) {
        const OsError error = last_error();
        return std::unexpected("cannot load the WebView2 runtime " + narrow(runtime->client_dll) +
                               ": " + error.text());
    }
    auto create = reinterpret_cast<CreateEnvironmentInternal>(reinterpret_cast<void*>(
        GetProcAddress(client, "CreateWebViewEnvironmentWithOptionsInternal")));
    if (create == nullptr) {
        return std::unexpected("the WebView2 runtime " + narrow(runtime->client_dll) +
                               " has no CreateWebViewEnvironmentWithOptionsInternal");
    }
    return LoadedRuntime{create, runtime->kind, std::move(*data_folder),
                         environment.additional_browser_arguments};
}

std::expected<void, std::string> create_environment(
    const LoadedRuntime& runtime,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
    const ComPtr<ICoreWebView2EnvironmentOptions> options =
        make_environment_options(runtime.additional_browser_arguments);
    const HRESULT result = runtime.create(true, static_cast<int>(runtime.kind),
                                          runtime.user_data_folder.c_str(), options.Get(), handler);
    if (FAILED(result)) {
        return std::unexpected("the WebView2 runtime could not create its environment: " +
                               hresult_text(result));
    }
    return {};
}

}  // namespace velkor::win32
