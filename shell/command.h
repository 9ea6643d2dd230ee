#pragma once
// The call as the window or the headless driver hands it to the dispatcher.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velkor {

struct SharedApp;  // update/app.h

// The application handle: what a command may ask of the running application.
class AppHandle {
public:
    virtual ~AppHandle() = default;
    // Asks the event loop to end the process with this code once it takes up the request.
    virtual void request_exit(int code) = 0;
    // Emits an event with a JSON payload (compact JSON text) to the page; callable from any thread.
    virtual bool emit(std::string_view event, std::string payload_json) = 0;
};

// One answer: ok with a JSON value (compact JSON text), or an error string.
struct Answer {
    bool ok = false;
    std::string value;  // ok: JSON text; error: the error string itself (not JSON-encoded)
    static Answer success(std::string json) { return {true, std::move(json)}; }
    static Answer failure(std::string text) { return {false, std::move(text)}; }
};

struct Call {
    std::string name;
    nlohmann::json args;  // the arguments object as sent
    bool bytes_payload = false;  // arguments arrived as raw bytes instead of JSON
    std::function<void(Answer)> respond;  // called at most once, from any thread
    std::shared_ptr<AppHandle> app;
    std::shared_ptr<SharedApp> state;
};

// Routes one call; false when the name is not a command (the caller then rejects the call with
// command_not_found).
bool dispatch_command(Call call);
std::string command_not_found(std::string_view name);

}  // namespace velkor
