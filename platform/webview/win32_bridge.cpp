// The command bridge over WebView2's message channel: the page posts the JSON text of a call, the
// answers and events go back as JSON messages, each posted to the UI thread from whatever thread
// produced it.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "platform/webview/win32_app.h"
#include "platform/win32/wide.h"

namespace velkor::webview {
using json = nlohmann::json;

std::shared_ptr<AppHandle> make_app_handle(WebviewApp::Impl* impl) {
    return make_posting_handle(
        {post_through(impl->queue), [impl](int code) { impl->exit_after_delivery(code); },
         [impl](const std::string& event, const std::string& payload) {
             impl->post_json(R"({"event":)" + event + R"(,"payload":)" + payload + "}");
         }});
}

void WebviewApp::Impl::on_message(const std::string& text) {
    route_page_call(
        text, PageCallRoutes{config, handler, app_handle,
                             // The picker's modal loop runs from the queue, not inside the
                             // web view's own event.
                             [this](const json& options, Responder respond) {
                                 queue->post([this, options, respond = std::move(respond)] {
                                     open_file_dialog(window, options, respond);
                                 });
                             },
                             [this](int64_t id) { return responder(id); },
                             // ShellExecuteW may pump messages and block: not inside the
                             // web view's event.
                             [this](std::function<void()> open) { queue->post(std::move(open)); }});
}

// Answers once, from any thread; the answer reaches the page through the UI thread.
Responder WebviewApp::Impl::responder(int64_t id) {
    return answer_once([this, q = queue, id](Answer a) {
        q->post([this, id, a = std::move(a)] {
            const Settlement s = settlement(a);
            post_json(R"({"id":)" + std::to_string(id) + R"(,"ok":)" + (s.ok ? "true" : "false") +
                      R"(,"value":)" + s.value_json + "}");
        });
    });
}

void WebviewApp::Impl::post_json(const std::string& message) {
    if (view) view->PostWebMessageAsJson(win32::wide(message).c_str());
}

}  // namespace velkor::webview
