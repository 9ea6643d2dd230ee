#pragma once
// The desktop web-view application shell: GTK 3 + WebKitGTK (gtk_*.cpp), or on Windows a Win32
// window hosting WebView2 (win32_*.cpp). No GTK or Win32 type is here.
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "platform/webview/app_config.h"
#include "platform/webview/bridge.h"

namespace velkor::webview {

// The GTK backend's application scheme: pages are served as "velkor://localhost/<path>" (WebView2
// serves them as "https://velkor.localhost/<path>").
inline constexpr const char* kScheme = "velkor";
inline constexpr const char* kOrigin = "velkor://localhost";

class WebviewApp {
  public:
    // Initialises the toolkit and builds the window with its web view; the error is a description
    // (no display, no web-view runtime, a web view that could not be made).
    static std::expected<std::unique_ptr<WebviewApp>, std::string> create(AppConfig config,
                                                                          CommandHandler handler);
    ~WebviewApp();
    WebviewApp(const WebviewApp&) = delete;
    WebviewApp& operator=(const WebviewApp&) = delete;

    // Runs the event loop; never returns: the process ends when the window closes or on an
    // exit request.
    [[noreturn]] void run();

    std::shared_ptr<AppHandle> handle() const;

    struct Impl;

  private:
    explicit WebviewApp(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The program name and application name GTK is initialised with (before the first window or
// message box).
void set_identity(const std::string& identifier, const std::string& product_name);

// A modal message box without owner: caption, information icon, Yes/No or OK. True only for Yes.
// Gives false when the toolkit cannot be initialised.
bool message_box(const std::string& caption, const std::string& text, bool yes_no);

// Whether a URL lies inside one of the opener patterns ("https://host/*").
bool url_in_scope(const std::string& url, const std::vector<std::string>& patterns);

}  // namespace velkor::webview
