// The URL opener on Windows: the scope as Windows' own URL parser reads it, the refusal, and a
// URL inside the scope handed to the shell's "open" verb, which starts the https protocol's
// handler (here a stand-in browser that records the URL it gets).
#include "platform/webview/opener.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/webview/shell.h"
#include "platform/win32/wide.h"
#include "support/temp_prefix.h"
#include "support/test_game.h"
#include "windows/opener_scope_cases.h"

namespace velkor::test {
namespace {

namespace fs = std::filesystem;

TEST(OpenerScope, WindowsReadsTheOriginsAsTheLinuxShellDoes) {
    for (const auto& [url, allowed] : kOpenerScopeCases) {
        EXPECT_EQ(webview::url_in_scope(url, kCasesScope), allowed) << url;
    }
    // A pattern is an origin with the path "/*" and no query.
    EXPECT_FALSE(webview::url_in_scope("https://site.example/", {"https://site.example/"}));
    EXPECT_FALSE(webview::url_in_scope("https://site.example/", {"https://site.example/*?a"}));
}

TEST(OpenUrl, RefusesAUrlOutsideTheScopeAndBadArguments) {
    auto answer = webview::open_url({{"url", "https://evil.example/"}}, kCasesScope);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, "Not allowed to open url https://evil.example/");
    answer = webview::open_url({{"href", "https://site.example/"}}, kCasesScope);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, "invalid args `url` for command `open_url`");
}

// The https protocol's open command of this machine, set for the test and put back after it.
// (wine's shell reads protocol handlers from HKEY_CLASSES_ROOT, not from the current user's
// Software\Classes.)
class HttpsHandler {
  public:
    explicit HttpsHandler(const std::wstring& command) {
        RegCreateKeyExW(HKEY_CLASSES_ROOT, kKey, 0, nullptr, 0, KEY_READ | KEY_SET_VALUE, nullptr,
                        &key_, nullptr);
        if (!key_) return;
        wchar_t old[2048];
        DWORD size = sizeof old;
        if (RegQueryValueExW(key_, nullptr, nullptr, nullptr, reinterpret_cast<BYTE*>(old),
                             &size) == ERROR_SUCCESS)
            old_ = std::wstring(old, size / sizeof(wchar_t));
        set(command);
    }
    ~HttpsHandler() {
        if (!key_) return;
        if (old_) {
            RegSetValueExW(key_, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(old_->data()),
                           static_cast<DWORD>(old_->size() * sizeof(wchar_t)));
        } else {
            RegDeleteValueW(key_, nullptr);
        }
        RegCloseKey(key_);
    }
    HttpsHandler(const HttpsHandler&) = delete;
    HttpsHandler& operator=(const HttpsHandler&) = delete;
    bool ready() const { return set_; }

  private:
    static constexpr const wchar_t* kKey = L"https\\shell\\open\\command";
    void set(const std::wstring& command) {
        set_ = RegSetValueExW(
                   key_, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(command.c_str()),
                   static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
    }
    HKEY key_ = nullptr;
    std::optional<std::wstring> old_;
    bool set_ = false;
};

TEST(OpenUrl, HandsAUrlInsideTheScopeToTheHttpsHandler) {
    TempPrefix prefix;
    const fs::path record = fs::path(prefix.root()) / "opened-url.txt";
    // A copy of the recorder of this test's own, whose file goes once the recorder has ended.
    const fs::path recorder = fs::path(prefix.root()) / "recorder.exe";
    fs::copy_file(VELKOR_BUILD_DIR "/velkor-test-url-recorder.exe", recorder);
    HttpsHandler handler(L"\"" + recorder.wstring() + L"\" \"" + record.wstring() + L"\" \"%1\"");
    ASSERT_TRUE(handler.ready());

    // Refused URLs never reach the handler.
    EXPECT_FALSE(webview::open_url({{"url", "https://evil.example/"}}, kCasesScope).ok);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(fs::exists(record));

    const std::string url = "https://site.example/register?ref=launcher";
    const auto answer = webview::open_url({{"url", url}}, kCasesScope);
    EXPECT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(answer.value, "null");
    EXPECT_EQ(record_once_ended(record, recorder), url);

    // What opens is the URL as Windows' parser read it for the scope check.
    fs::remove(record);
    fs::copy_file(VELKOR_BUILD_DIR "/velkor-test-url-recorder.exe", recorder,
                  fs::copy_options::overwrite_existing);
    EXPECT_TRUE(webview::open_url({{"url", "HTTPS://Site.Example:443/terms"}}, kCasesScope).ok);
    EXPECT_EQ(record_once_ended(record, recorder), "https://site.example/terms");
}

}  // namespace
}  // namespace velkor::test
