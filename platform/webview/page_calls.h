#pragma once
// The page's calls as both web-view backends carry them: the JSON text {"id", "cmd", "args"} in,
// routed to the file dialog, the URL opener or the command handler, and one answer out per call.
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/webview/app_config.h"
#include "platform/webview/bridge.h"

namespace velkor::webview {

using Responder = std::function<void(Answer)>;

// What a call can reach, as the backend provides it.
struct PageCallRoutes {
    const AppConfig& config;
    const CommandHandler& handler;
    std::shared_ptr<AppHandle> app;
    // The backend's file or folder picker, with the call's options ({directory, title,
    // defaultPath}); it answers the path or null.
    std::function<void(const nlohmann::json& options, Responder)> open_dialog;
    // The responder of a call id.
    std::function<Responder(int64_t id)> responder;
    // Runs the URL opener's hand-over of a URL to the browser, from the UI thread's queue where the
    // system's call may block or pump messages; none: at once.
    std::function<void(std::function<void()>)> run_opener;
};

// Handles one message of the page: a text that is no call is dropped, except that a call whose
// JSON is broken still gets its one answer when its id can be read.
void route_page_call(const std::string& text, const PageCallRoutes& routes);

// Passes on the first answer only; callable from any thread.
Responder answer_once(Responder deliver);

// How an answer settles its call in the page: resolved or rejected, with the value as JSON text.
struct Settlement {
    bool ok = false;
    std::string value_json;
};
Settlement settlement(const Answer& answer);

// What a backend's application handle does on its UI thread.
struct HandleSteps {
    // Hands a task to the UI thread; false once the process is ending.
    std::function<bool(std::function<void()>)> post;
    std::function<void(int code)> exit_after_delivery;
    // An event to the page: its name as a JSON string, its payload as JSON text.
    std::function<void(const std::string& event_json, const std::string& payload_json)> emit;
};
// The application handle: exit requests and events (whose payload must be JSON) reach the UI
// thread through `steps.post`, from any thread.
std::shared_ptr<AppHandle> make_posting_handle(HandleSteps steps);

// HandleSteps::post through a backend's queue (post, closed).
template <typename Queue>
std::function<bool(std::function<void()>)> post_through(std::shared_ptr<Queue> queue) {
    return [queue = std::move(queue)](std::function<void()> task) {
        if (queue->closed()) return false;
        queue->post(std::move(task));
        return true;
    };
}

// Compact JSON text, invalid UTF-8 replaced.
std::string json_text(const nlohmann::json& value);

}  // namespace velkor::webview
