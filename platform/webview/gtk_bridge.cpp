// The command bridge: script messages {id, cmd, args} in, answers and events out as scripts run
// in the page, each posted to the main loop from whatever thread produced it.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "platform/webview/gtk_app.h"
#include "platform/webview/gtk_dialogs.h"
#include "platform/webview/page_calls.h"
#include "platform/webview/shell_script.h"

// The 4.1 API hands script messages over as WebKitJavascriptResult, marked deprecated.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace velkor::webview {
namespace {

using json = nlohmann::json;

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* impl = static_cast<WebviewApp::Impl*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (value == nullptr || !jsc_value_is_string(value)) return;
    const GCharPtr text(jsc_value_to_string(value));
    const std::string message = text ? text.get() : "";
    try {
        impl->on_message(message);
    } catch (...) {
        // Nothing may unwind into WebKit.
    }
}

}  // namespace

std::shared_ptr<AppHandle> make_app_handle(WebviewApp::Impl* impl) {
    return make_posting_handle(
        {post_through(impl->queue), [impl](int code) { impl->exit_after_delivery(code); },
         [impl](const std::string& event, const std::string& payload) {
             impl->evaluate("window.__SHELL_IPC__&&window.__SHELL_IPC__.emit(" + event + "," +
                            payload + ")");
         }});
}

bool WebviewApp::Impl::connect_script_messages() {
    if (!webkit_user_content_manager_register_script_message_handler(content.get(),
                                                                     kMessageChannel)) {
        return false;
    }
    g_signal_connect(content.get(),
                     (std::string("script-message-received::") + kMessageChannel).c_str(),
                     G_CALLBACK(on_script_message), this);
    return true;
}

void WebviewApp::Impl::on_message(const std::string& text) {
    route_page_call(text, PageCallRoutes{config, handler, app_handle,
                                         [this](const json& options, Responder respond) {
                                             open_file_dialog(GTK_WINDOW(window), options,
                                                              std::move(respond));
                                         },
                                         [this](int64_t id) { return responder(id); }, nullptr});
}

// Answers once, from any thread; the answer reaches the page through the main loop.
std::function<void(Answer)> WebviewApp::Impl::responder(int64_t id) {
    return answer_once([this, q = queue, id](Answer a) {
        q->post([this, id, a = std::move(a)] { answer(id, a); });
    });
}

void WebviewApp::Impl::answer(int64_t id, const Answer& a) {
    const Settlement s = settlement(a);
    evaluate("window.__SHELL_IPC__&&window.__SHELL_IPC__.settle(" + std::to_string(id) + "," +
             (s.ok ? "true" : "false") + "," + s.value_json + ")");
}

void WebviewApp::Impl::evaluate(const std::string& script) {
    if (view == nullptr) return;
    webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
}

}  // namespace velkor::webview
