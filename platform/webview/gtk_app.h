#pragma once
// The GTK backend's state of one application, shared by its files: gtk_window.cpp builds it,
// gtk_bridge.cpp carries calls and answers, gtk_exit.cpp ends the process.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/webview/gtk_main_queue.h"
#include "platform/webview/gtk_object.h"
#include "platform/webview/page_calls.h"
#include "platform/webview/shell.h"

namespace velkor::webview {

struct WebviewApp::Impl {
    AppConfig config;
    CommandHandler handler;
    std::shared_ptr<AppHandle> app_handle;
    // Shared with every answer and event still on its way, which may outlive the application.
    std::shared_ptr<MainQueue> queue = MainQueue::create();
    GObjectPtr<WebKitUserContentManager> content;
    GtkWidget* window = nullptr;  // owns the view
    WebKitWebView* view = nullptr;
    bool exiting = false;

    Impl() = default;
    // Drops what is still queued and every signal handler that points here.
    ~Impl();
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    // Bridge.
    bool connect_script_messages();
    void on_message(const std::string& text);
    std::function<void(Answer)> responder(int64_t id);
    void answer(int64_t id, const Answer& a);
    void evaluate(const std::string& script);

    // Exit.
    void exit_now(int code);
    void exit_after_delivery(int code);
};

// The application handle the page's commands receive.
std::shared_ptr<AppHandle> make_app_handle(WebviewApp::Impl* impl);

}  // namespace velkor::webview
