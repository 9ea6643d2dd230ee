// Our WebView2 loader's choices without a runtime: which folder it starts (the variable's, else
// EdgeUpdate's records in channel order, machine-wide before per user, too old ones skipped),
// the version texts it accepts, the user data folder, and the options object the runtime reads.
#include "platform/win32/webview2_loader.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <map>
#include <string>
#include <utility>

#include "platform/win32/wide.h"

namespace velkor::test {
namespace {

using win32::InstallScope;
using win32::kRuntimeChannels;
using win32::LoaderEnvironment;
using win32::RuntimeKind;

const wchar_t* const kStable = kRuntimeChannels[0];
const wchar_t* const kBeta = kRuntimeChannels[1];
const wchar_t* const kCanary = kRuntimeChannels[3];

using Records = std::map<std::pair<std::wstring, InstallScope>, std::wstring>;

win32::RecordedFolder recorded(Records records) {
    return [records = std::move(records)](const wchar_t* channel, InstallScope scope) {
        const auto found = records.find({channel, scope});
        return found == records.end() ? std::nullopt : std::optional(found->second);
    };
}

constexpr const wchar_t* kApp = L"C:\\Program Files (x86)\\Microsoft\\EdgeWebView\\Application\\";

TEST(Webview2Loader, ChoosesTheRuntimeFolder) {
    struct Case {
        const char* name;
        LoaderEnvironment environment;
        Records records;
        std::wstring dll;  // empty: no runtime
        RuntimeKind kind = RuntimeKind::installed;
    };
    const std::wstring machine = std::wstring(kApp) + L"120.0.2210.91";
    const std::wstring user = L"C:\\users\\me\\AppData\\Local\\Microsoft\\EdgeWebView\\121.0.1.0";
    const std::wstring beta = L"C:\\beta\\122.0.2365.8";
    const std::wstring canary = L"C:\\canary\\124.0.2420.0\\";
    const Case cases[] = {
        {"the variable's folder wins over every record",
         {.browser_executable_folder = L"D:\\Fixed"},
         {{{kStable, InstallScope::machine}, machine}},
         L"D:\\Fixed\\EBWebView\\x64\\EmbeddedBrowserWebView.dll",
         RuntimeKind::fixed_folder},
        {"a relative folder is the executable's",
         {.browser_executable_folder = L"runtime"},
         {},
         L"C:\\Games\\Velkor\\runtime\\EBWebView\\x64\\EmbeddedBrowserWebView.dll",
         RuntimeKind::fixed_folder},
        {"machine-wide before per user",
         {},
         {{{kStable, InstallScope::machine}, machine}, {{kStable, InstallScope::user}, user}},
         machine + L"\\EBWebView\\x64\\EmbeddedBrowserWebView.dll"},
        {"per user alone",
         {},
         {{{kStable, InstallScope::user}, user}},
         user + L"\\EBWebView\\x64\\EmbeddedBrowserWebView.dll"},
        {"the most stable channel first",
         {},
         {{{kBeta, InstallScope::machine}, beta}, {{kStable, InstallScope::user}, user}},
         user + L"\\EBWebView\\x64\\EmbeddedBrowserWebView.dll"},
        {"preference 1: the least stable channel first",
         {.release_channel_preference = L"1"},
         {{{kBeta, InstallScope::machine}, beta}, {{kCanary, InstallScope::user}, canary}},
         canary + L"EBWebView\\x64\\EmbeddedBrowserWebView.dll"},
        {"another preference keeps the default order",
         {.release_channel_preference = L"0"},
         {{{kBeta, InstallScope::machine}, beta}, {{kCanary, InstallScope::user}, canary}},
         beta + L"\\EBWebView\\x64\\EmbeddedBrowserWebView.dll"},
        {"a runtime older than the minimum is passed over",
         {},
         {{{kStable, InstallScope::machine}, std::wstring(kApp) + L"85.0.564.0"},
          {{kStable, InstallScope::user}, user}},
         user + L"\\EBWebView\\x64\\EmbeddedBrowserWebView.dll"},
        {"a folder without a version is passed over",
         {},
         {{{kStable, InstallScope::machine}, L"C:\\EdgeWebView\\Application"}},
         L""},
        {"no record", {}, {}, L""},
    };
    for (const Case& c : cases) {
        const auto choice =
            win32::choose_runtime(c.environment, L"C:\\Games\\Velkor", recorded(c.records));
        if (c.dll.empty()) {
            ASSERT_FALSE(choice) << c.name;
            EXPECT_EQ(choice.error(),
                      "no WebView2 runtime is installed: EdgeUpdate records no runtime folder "
                      "of version 86.0.616.0 or newer")
                << c.name;
            continue;
        }
        ASSERT_TRUE(choice) << c.name << ": " << choice.error();
        EXPECT_EQ(choice->client_dll, c.dll) << c.name;
        EXPECT_EQ(choice->kind, c.kind) << c.name;
    }
}

// A value of EdgeUpdate's ClientState key of a made-up channel, in one registry view.
class RecordedValue {
  public:
    RecordedValue(HKEY root, REGSAM view, const std::wstring& folder) : root_(root), view_(view) {
        HKEY key = nullptr;
        EXPECT_EQ(RegCreateKeyExW(root_, kKey.c_str(), 0, nullptr, 0, KEY_WRITE | view_, nullptr,
                                  &key, nullptr),
                  ERROR_SUCCESS);
        EXPECT_EQ(RegSetValueExW(key, L"EBWebView", 0, REG_SZ,
                                 reinterpret_cast<const BYTE*>(folder.c_str()),
                                 static_cast<DWORD>((folder.size() + 1) * sizeof(wchar_t))),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }
    ~RecordedValue() { RegDeleteKeyExW(root_, kKey.c_str(), view_, 0); }
    static inline const std::wstring kChannel = L"{00000000-5E57-4C0D-9A6E-000000000001}";
    static inline const std::wstring kKey =
        L"SOFTWARE\\Microsoft\\EdgeUpdate\\ClientState\\" + kChannel;

  private:
    HKEY root_;
    REGSAM view_;
};

TEST(Webview2Loader, ReadsTheFolderEdgeUpdateRecords) {
    const wchar_t* channel = RecordedValue::kChannel.c_str();
    EXPECT_EQ(win32::recorded_runtime_folder(channel, InstallScope::machine), std::nullopt);
    {
        // EdgeUpdate, a 32-bit program, writes the machine-wide record in the 32-bit view.
        const RecordedValue value(HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, L"C:\\x86\\120.0.1.2");
        EXPECT_EQ(win32::recorded_runtime_folder(channel, InstallScope::machine),
                  L"C:\\x86\\120.0.1.2");
        EXPECT_EQ(win32::recorded_runtime_folder(channel, InstallScope::user), std::nullopt);
    }
    {
        const RecordedValue value(HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY, L"C:\\x64\\120.0.1.3");
        EXPECT_EQ(win32::recorded_runtime_folder(channel, InstallScope::machine),
                  L"C:\\x64\\120.0.1.3");
    }
    {
        const std::wstring longer = L"C:\\" + std::wstring(400, L'a') + L"\\120.0.1.4";
        const RecordedValue value(HKEY_CURRENT_USER, 0, longer);
        EXPECT_EQ(win32::recorded_runtime_folder(channel, InstallScope::user), longer);
    }
    EXPECT_EQ(win32::recorded_runtime_folder(channel, InstallScope::user), std::nullopt);
}

TEST(Webview2Loader, RefusesAFolderOfTheEdgeBrowser) {
    const auto choice = win32::choose_runtime(
        {.browser_executable_folder = L"C:\\Program Files\\Microsoft\\edge\\APPLICATION\\120.0.1"},
        L"C:\\Games", recorded({}));
    ASSERT_FALSE(choice);
    EXPECT_NE(choice.error().find("folder of the Edge browser"), std::string::npos);
}

TEST(Webview2Loader, ReadsVersionTexts) {
    using Version = std::array<unsigned long, 4>;
    const std::pair<const wchar_t*, std::optional<Version>> cases[] = {
        {L"120.0.2210.91", Version{120, 0, 2210, 91}},
        {L"0.0.0.0", Version{0, 0, 0, 0}},
        {L"86.0.616", std::nullopt},
        {L"1.2.3.4.5", std::nullopt},
        {L"1..3.4", std::nullopt},
        {L"1.2.3.", std::nullopt},
        {L"1.2.3.x", std::nullopt},
        {L"", std::nullopt},
        {L"1234567890.0.0.0", std::nullopt},
    };
    for (const auto& [text, version] : cases) {
        EXPECT_EQ(win32::parse_version(text), version) << win32::narrow(text);
    }
}

TEST(Webview2Loader, TheUserDataFolderIsTheVariablesOrUnderLocalAppData) {
    EXPECT_EQ(win32::user_data_folder({.user_data_folder = L"D:\\data"}, "com.velkor.launcher"),
              L"D:\\data");
    const auto folder = win32::user_data_folder({}, "com.velkor.launcher");
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_TRUE(folder->ends_with(L"\\AppData\\Local\\com.velkor.launcher"));
}

TEST(Webview2Loader, TheOptionsCarryTheArgumentsAndTheSdksTargetVersion) {
    const auto options = win32::make_environment_options(L"--remote-debugging-port=9222");
    auto read = [&](HRESULT (STDMETHODCALLTYPE ICoreWebView2EnvironmentOptions::*get)(LPWSTR*)) {
        LPWSTR value = nullptr;
        EXPECT_EQ(((*options.Get()).*get)(&value), S_OK);
        std::wstring text = value ? value : L"(null)";
        CoTaskMemFree(value);
        return text;
    };
    EXPECT_EQ(read(&ICoreWebView2EnvironmentOptions::get_AdditionalBrowserArguments),
              L"--remote-debugging-port=9222");
    EXPECT_EQ(read(&ICoreWebView2EnvironmentOptions::get_TargetCompatibleBrowserVersion),
              VELKOR_WEBVIEW2_TARGET_VERSION);
    EXPECT_EQ(read(&ICoreWebView2EnvironmentOptions::get_Language), L"(null)");
    BOOL sso = TRUE;
    EXPECT_EQ(options->get_AllowSingleSignOnUsingOSPrimaryAccount(&sso), S_OK);
    EXPECT_FALSE(sso);

    // The runtime asks for the interface it reads, and for no later one we do not implement.
    Microsoft::WRL::ComPtr<ICoreWebView2EnvironmentOptions> same;
    EXPECT_EQ(options->QueryInterface(IID_ICoreWebView2EnvironmentOptions,
                                      reinterpret_cast<void**>(same.GetAddressOf())),
              S_OK);
    Microsoft::WRL::ComPtr<IUnknown> later;
    EXPECT_EQ(options->QueryInterface(IID_ICoreWebView2EnvironmentOptions2,
                                      reinterpret_cast<void**>(later.GetAddressOf())),
              E_NOINTERFACE);
    EXPECT_EQ(later, nullptr);
}

}  // namespace
}  // namespace velkor::test
