#pragma once
// The command bridge between the page and the application: a call in, one answer out, events to
// the page. The web view and the headless driver both hand calls over in this shape.
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace velkor {

// One failed attempt of a step that a command makes more than once.
struct FailedAttempt {
    int number = 0;            // 1, 2, ...
    int of = 0;                // attempts the step may make
    std::string_view subject;  // what the step works on, e.g. a game file's path
    std::string_view error;    // the attempt's error text
};

// The application handle: what a command may ask of the running application.
class AppHandle {
  public:
    virtual ~AppHandle() = default;
    // Asks the event loop to end the process with this code once it takes up the request.
    virtual void request_exit(int code) = 0;
    // Whether an exit was asked for: the process is ending. Callable from any thread.
    virtual bool exit_requested() const { return false; }
    // Emits an event with a JSON payload (compact JSON text) to the page; callable from any thread.
    virtual bool emit(std::string_view event, std::string payload_json) = 0;
    // Told of every failed attempt, retried or not, for diagnosis only: the page never sees it.
    // Callable from any thread; the window drops it.
    virtual void attempt_failed(const FailedAttempt&) {}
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
    nlohmann::json args;                  // the arguments object as sent
    bool bytes_payload = false;           // arguments arrived as raw bytes instead of JSON
    std::function<void(Answer)> respond;  // called at most once, from any thread
    std::shared_ptr<AppHandle> app;
};

// The page's command handler: false when it does not know the call's name (the caller then
// rejects the call with a text of its own).
using CommandHandler = std::function<bool(Call)>;

}  // namespace velkor
