#pragma once
// Our own WebView2 loader (the SDK's static loader is an MSVC library, and no DLL may sit beside
// the executable): finds the runtime as the SDK's loader does, honours the loader's environment
// variables, and creates the environment through the runtime's own entry point.
#include <windows.h>
// After windows.h.
#include <WebView2.h>
#include <wrl/client.h>

#include <array>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velkor::win32 {

// EdgeUpdate's client ids of the runtime's release channels, most stable first: the WebView2
// Runtime, Beta, Dev, Canary.
inline constexpr std::array<const wchar_t*, 4> kRuntimeChannels = {
    L"{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}",
    L"{2CD8A007-E189-409D-A2C8-9AF4EF3C72AA}",
    L"{0D50BFEC-CD6A-4F9A-964C-C7416E3ACB10}",
    L"{65C35B14-6C1D-4122-AC46-7148CC9D6497}",
};

// The oldest runtime whose interfaces this build uses (the first release of the stable SDK).
inline constexpr std::wstring_view kMinimumRuntimeVersion = L"86.0.616.0";

// An HRESULT as the system words it, with its number: "... (HRESULT 0x80070002)".
std::string hresult_text(HRESULT result);

// What the runtime's entry point is told about the folder it was found in.
enum class RuntimeKind : int { installed = 0, fixed_folder = 1 };

// The loader's environment variables (WEBVIEW2_*); an empty value counts as unset.
struct LoaderEnvironment {
    std::wstring browser_executable_folder = {};
    std::wstring user_data_folder = {};
    std::wstring additional_browser_arguments = {};
    std::wstring release_channel_preference = {};  // "1": least stable channel first
};
LoaderEnvironment loader_environment();

// Where an installed runtime records its folder (the "EBWebView" value of its channel's
// EdgeUpdate ClientState key): machine-wide or for the user alone.
enum class InstallScope { machine, user };
using RecordedFolder =
    std::function<std::optional<std::wstring>(const wchar_t* channel, InstallScope scope)>;
// The registry's record.
std::optional<std::wstring> recorded_runtime_folder(const wchar_t* channel, InstallScope scope);

struct RuntimeChoice {
    std::wstring client_dll;  // <folder>\EBWebView\x64\EmbeddedBrowserWebView.dll
    RuntimeKind kind = RuntimeKind::installed;
};

// "a.b.c.d" as four numbers; none for any other text.
std::optional<std::array<unsigned long, 4>> parse_version(std::wstring_view text);
// The runtime's client DLL in a runtime folder.
std::wstring client_dll_path(std::wstring_view folder);

// The runtime to start: the folder WEBVIEW2_BROWSER_EXECUTABLE_FOLDER names (relative to
// `exe_folder` when relative), else the first channel in the order of preference whose recorded
// folder, machine-wide before per user, carries a version not older than the minimum.
std::expected<RuntimeChoice, std::string> choose_runtime(const LoaderEnvironment& environment,
                                                         const std::wstring& exe_folder,
                                                         const RecordedFolder& recorded);

// WEBVIEW2_USER_DATA_FOLDER, else <local application data>\<identifier>.
std::expected<std::wstring, std::string> user_data_folder(const LoaderEnvironment& environment,
                                                          std::string_view identifier);

// The options object handed to the runtime (ICoreWebView2EnvironmentOptions).
Microsoft::WRL::ComPtr<ICoreWebView2EnvironmentOptions> make_environment_options(
    std::wstring additional_browser_arguments);

// The runtime's entry point `CreateWebViewEnvironmentWithOptionsInternal` in its client DLL.
using CreateEnvironmentInternal = HRESULT(STDMETHODCALLTYPE*)(
    bool check_running_instance, int runtime_kind, PCWSTR user_data_folder,
    IUnknown* environment_options, ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);

// A runtime found and loaded (it stays loaded for the rest of the process), with what its
// environment is made from.
struct LoadedRuntime {
    CreateEnvironmentInternal create = nullptr;
    RuntimeKind kind = RuntimeKind::installed;
    std::wstring user_data_folder;
    std::wstring additional_browser_arguments;
};
std::expected<LoadedRuntime, std::string> load_runtime(std::string_view identifier);

// Starts creating the environment; `handler` is called with the result, later on this thread
// (a single-threaded COM apartment that pumps messages) or at once. An error here means the
// handler will not be called.
std::expected<void, std::string> create_environment(
    const LoadedRuntime& runtime,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);

}  // namespace velkor::win32
