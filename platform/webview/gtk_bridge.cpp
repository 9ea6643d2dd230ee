// The command bridge: script messages {id, cmd, args} in, answers and events out as scripts run
// in the page, each posted to the main loop from whatever thread produced it.
#include <atomic>
#include <charconv>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json_writer.h"
#include "platform/webview/gtk_app.h"
#include "platform/webview/gtk_dialogs.h"
#include "platform/webview/opener.h"
#include "platform/webview/shell_script.h"

// The 4.1 API hands script messages over as WebKitJavascriptResult, marked deprecated.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace velkor::webview {
namespace {

using json = nlohmann::json;

class ShellHandle final : public AppHandle {
  public:
    explicit ShellHandle(WebviewApp::Impl* impl) : impl_(impl), queue_(impl->queue) {}
    void request_exit(int code) override {
        WebviewApp::Impl* impl = impl_;
        queue_->post([impl, code] { impl->exit_after_delivery(code); });
    }
    bool emit(std::string_view event, std::string payload_json) override {
        if (queue_->closed() || !json::accept(payload_json)) return false;
        WebviewApp::Impl* impl = impl_;
        queue_->post([impl, script = "window.__SHELL_IPC__&&window.__SHELL_IPC__.emit(" +
                                     json_text(json(std::string(event))) + "," + payload_json +
                                     ")"] { impl->evaluate(script); });
        return true;
    }

  private:
    WebviewApp::Impl* impl_;
    std::shared_ptr<MainQueue> queue_;
};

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

// The id of a call as the shell script writes it: the text starts {"id":<digits>,
std::optional<int64_t> leading_call_id(std::string_view text) {
    constexpr std::string_view kLead = R"({"id":)";
    if (!text.starts_with(kLead)) return std::nullopt;
    text.remove_prefix(kLead.size());
    int64_t id = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
    if (ec != std::errc() || end == text.data() + text.size() || *end != ',') return std::nullopt;
    return id;
}

// The parser's account of why the text is not JSON, without its exception prefix.
std::string parse_error_text(const std::string& text) {
    try {
        [[maybe_unused]] const json value = json::parse(text);
    } catch (const json::parse_error& e) {
        std::string_view what = e.what();
        const size_t colon = what.find(": ");
        return std::string(colon == std::string_view::npos ? what : what.substr(colon + 2));
    }
    return "unknown parse error";
}

}  // namespace

std::string json_text(const json& value) {
    return velkor::json::compact(value);
}

std::shared_ptr<AppHandle> make_app_handle(WebviewApp::Impl* impl) {
    return std::make_shared<ShellHandle>(impl);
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
    const json message = json::parse(text, nullptr, false);
    if (message.is_discarded()) {
        // JSON.stringify writes a lone surrogate as "\ud800", which the parser refuses; the call
        // still gets its one answer when its id can be read from the front of the text.
        if (const auto id = leading_call_id(text))
            responder (*id)(Answer::failure("invalid JSON in the call: " + parse_error_text(text)));
        return;
    }
    if (!message.is_object() || !message.contains("id") || !message["id"].is_number_integer() ||
        !message.contains("cmd") || !message["cmd"].is_string()) {
        return;
    }
    const int64_t id = message["id"].get<int64_t>();
    const std::string cmd = message["cmd"].get<std::string>();
    json args = message.contains("args") ? message["args"] : json::object();
    auto respond = responder(id);

    if (cmd == "plugin:dialog|open") {
        if (!config.dialog_open) {
            respond(Answer::failure("dialog.open not allowed"));
            return;
        }
        open_file_dialog(GTK_WINDOW(window),
                         args.is_object() && args.contains("options") ? args["options"] : json(),
                         std::move(respond));
        return;
    }
    if (cmd == "plugin:opener|open_url") {
        respond(open_url(args, config.opener_scope));
        return;
    }
    Call call;
    call.name = cmd;
    call.args = std::move(args);
    call.respond = respond;
    call.app = app_handle;
    if (!handler || !handler(std::move(call))) {
        respond(Answer::failure("unknown command " + cmd));
    }
}

// Answers once, from any thread; the answer reaches the page through the main loop.
std::function<void(Answer)> WebviewApp::Impl::responder(int64_t id) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    return [this, q = queue, id, done](Answer a) {
        if (done->exchange(true)) return;
        q->post([this, id, a = std::move(a)] { answer(id, a); });
    };
}

void WebviewApp::Impl::answer(int64_t id, const Answer& a) {
    auto settle = [&](bool ok, const std::string& value_js) {
        evaluate("window.__SHELL_IPC__&&window.__SHELL_IPC__.settle(" + std::to_string(id) + "," +
                 (ok ? "true" : "false") + "," + value_js + ")");
    };
    if (!a.ok) {
        settle(false, json_text(json(a.value)));
    } else if (a.value.empty()) {
        settle(true, "null");
    } else if (!json::accept(a.value)) {
        settle(false, json_text(json("invalid JSON in the command's answer")));
    } else {
        settle(true, a.value);
    }
}

void WebviewApp::Impl::evaluate(const std::string& script) {
    if (view == nullptr) return;
    webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
}

}  // namespace velkor::webview
