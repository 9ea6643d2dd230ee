#pragma once
// The Windows backend's state of one application, shared by its files: win32_window.cpp builds
// the window and runs its loop, win32_webview.cpp hosts the WebView2 web view in it,
// win32_bridge.cpp carries calls and answers, win32_main_queue.cpp hands work to the UI thread.
#include <windows.h>
// After windows.h.
#include <WebView2.h>
#include <wrl/client.h>

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/webview/page_calls.h"
#include "platform/webview/shell.h"
#include "platform/win32/com_object.h"
#include "platform/win32/webview2_loader.h"

namespace velkor::webview {

// The application's own origin in the web view: its assets are served under it.
inline constexpr const char* kAppOrigin = "https://velkor.localhost";

// The window message that runs the work posted to the UI thread.
inline constexpr UINT kRunPosted = WM_APP + 1;
// The window's timers.
inline constexpr UINT_PTR kExitTimer = 1;
inline constexpr UINT_PTR kEnvironmentRetryTimer = 2;
inline constexpr UINT kEnvironmentRetryMs = 1000;

// Work handed to the UI thread from any thread, run there in the order it was posted, woken by a
// message to the window.
class UiQueue {
  public:
    static std::shared_ptr<UiQueue> create() { return std::shared_ptr<UiQueue>(new UiQueue()); }

    void attach(HWND window);
    void post(std::function<void()> task);
    // Drops everything posted and everything posted from now on (the process is ending).
    void close();
    bool closed();
    // On the UI thread, for kRunPosted.
    void run_posted();

  private:
    UiQueue() = default;
    void wake();  // with the lock held

    std::mutex mutex_;
    std::deque<std::function<void()>> tasks_;
    HWND window_ = nullptr;
    bool woken_ = false;
    bool closed_ = false;
};

template <typename Interface, const IID& interface_id, typename... Args>
using Callback = win32::ComCallback<Interface, interface_id, Args...>;

struct WebviewApp::Impl {
    AppConfig config;
    CommandHandler handler;
    std::shared_ptr<AppHandle> app_handle;
    // Shared with every answer and event still on its way, which may outlive the application.
    std::shared_ptr<UiQueue> queue = UiQueue::create();
    win32::LoadedRuntime runtime;
    HWND window = nullptr;
    HICON big_icon = nullptr;
    HICON small_icon = nullptr;
    Microsoft::WRL::ComPtr<ICoreWebView2Environment> environment;
    Microsoft::WRL::ComPtr<ICoreWebView2Controller> controller;
    Microsoft::WRL::ComPtr<ICoreWebView2> view;
    // Creation ends when the page's navigation has begun, or with the reason it could not.
    bool ready = false;
    std::optional<std::string> failure;
    bool environment_retried = false;
    bool exiting = false;
    int exit_code = 0;

    Impl() = default;
    // Drops what is still queued, closes the web view and destroys the window without ending the
    // process.
    ~Impl();
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    // Window.
    std::expected<void, std::string> make_window();
    std::optional<LRESULT> on_window_message(UINT message, WPARAM wparam, LPARAM lparam);
    void set_icons(UINT dpi);

    // Web view.
    std::expected<void, std::string> start_web_view();
    void on_environment(HRESULT result, ICoreWebView2Environment* created);
    void on_controller(HRESULT result, ICoreWebView2Controller* created);
    std::expected<void, std::string> set_up_view();
    void fit_view();
    // For WM_DPICHANGED: the client area of the configured logical size at `dpi`.
    void size_client(UINT dpi);
    void on_resource_request(ICoreWebView2WebResourceRequestedEventArgs* args);

    // Bridge.
    void on_message(const std::string& text);
    Responder responder(int64_t id);
    void post_json(const std::string& json);

    // Exit.
    [[noreturn]] void exit_now(int code);
    void exit_after_delivery(int code);
};

// The application handle the page's commands receive.
std::shared_ptr<AppHandle> make_app_handle(WebviewApp::Impl* impl);

// The system's file or folder picker, modal to `owner`: the call's options {directory, title,
// defaultPath}; answers the chosen Windows path, or null when cancelled.
void open_file_dialog(HWND owner, const nlohmann::json& options, Responder respond);

}  // namespace velkor::webview
