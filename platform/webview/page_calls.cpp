#include "platform/webview/page_calls.h"

#include <atomic>
#include <charconv>
#include <mutex>
#include <optional>
#include <string_view>

#include "platform/json_writer.h"
#include "platform/webview/opener.h"

namespace velkor::webview {
namespace {

using json = nlohmann::json;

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

class PostingHandle final : public AppHandle {
  public:
    explicit PostingHandle(HandleSteps steps) : steps_(std::move(steps)) {}
    void request_exit(int code) override {
        exit_requested_ = true;
        steps_.post([exit = steps_.exit_after_delivery, code] { exit(code); });
    }
    bool exit_requested() const override { return exit_requested_; }
    bool emit(std::string_view event, std::string payload_json) override {
        if (!json::accept(payload_json)) return false;
        return steps_.post([emit = steps_.emit, name = json_text(json(std::string(event))),
                            payload = std::move(payload_json)] { emit(name, payload); });
    }

  private:
    HandleSteps steps_;
    std::atomic<bool> exit_requested_ = false;
};

// An exit that a command asks for while its call is unanswered waits for the answer, so the page
// has it before the process ends; a call that ends unanswered lets it go once nothing holds it.
class ExitAfterAnswer {
  public:
    explicit ExitAfterAnswer(std::shared_ptr<AppHandle> app) : app_(std::move(app)) {}
    ~ExitAfterAnswer() {
        if (exit_ && !answered_) app_->request_exit(*exit_);
    }
    ExitAfterAnswer(const ExitAfterAnswer&) = delete;
    ExitAfterAnswer& operator=(const ExitAfterAnswer&) = delete;

    void request(int code) {
        {
            std::lock_guard lock(mutex_);
            if (!answered_) {
                exit_ = code;
                return;
            }
        }
        app_->request_exit(code);
    }
    void answered() {
        std::optional<int> code;
        {
            std::lock_guard lock(mutex_);
            if (answered_) return;
            answered_ = true;
            code = exit_;
        }
        if (code) app_->request_exit(*code);
    }
    AppHandle& app() const { return *app_; }

  private:
    std::shared_ptr<AppHandle> app_;
    std::mutex mutex_;
    bool answered_ = false;
    std::optional<int> exit_;
};

// The application handle of one call.
class CallHandle final : public AppHandle {
  public:
    explicit CallHandle(std::shared_ptr<ExitAfterAnswer> exit) : exit_(std::move(exit)) {}
    void request_exit(int code) override { exit_->request(code); }
    bool exit_requested() const override { return exit_->app().exit_requested(); }
    bool emit(std::string_view event, std::string payload_json) override {
        return exit_->app().emit(event, std::move(payload_json));
    }
    void attempt_failed(const FailedAttempt& attempt) override {
        exit_->app().attempt_failed(attempt);
    }

  private:
    std::shared_ptr<ExitAfterAnswer> exit_;
};

}  // namespace

std::shared_ptr<AppHandle> make_posting_handle(HandleSteps steps) {
    return std::make_shared<PostingHandle>(std::move(steps));
}

std::string json_text(const json& value) {
    return velkor::json::compact(value);
}

void route_page_call(const std::string& text, const PageCallRoutes& routes) {
    const json message = json::parse(text, nullptr, false);
    if (message.is_discarded()) {
        // JSON.stringify writes a lone surrogate as "\ud800", which the parser refuses; the call
        // still gets its one answer when its id can be read from the front of the text.
        if (const auto id = leading_call_id(text)) {
            routes.responder (*id)(
                Answer::failure("invalid JSON in the call: " + parse_error_text(text)));
        }
        return;
    }
    if (!message.is_object() || !message.contains("id") || !message["id"].is_number_integer() ||
        !message.contains("cmd") || !message["cmd"].is_string()) {
        return;
    }
    const int64_t id = message["id"].get<int64_t>();
    const std::string cmd = message["cmd"].get<std::string>();
    json args = message.contains("args") ? message["args"] : json::object();
    Responder respond = routes.responder(id);

    if (cmd == "plugin:dialog|open") {
        if (!routes.config.dialog_open) {
            respond(Answer::failure("dialog.open not allowed"));
            return;
        }
        routes.open_dialog(args.is_object() && args.contains("options") ? args["options"] : json(),
                           std::move(respond));
        return;
    }
    if (cmd == "plugin:opener|open_url") {
        auto open = [args = std::move(args), scope = routes.config.opener_scope,
                     respond = std::move(respond)] { respond(open_url(args, scope)); };
        if (routes.run_opener) {
            routes.run_opener(std::move(open));
        } else {
            open();
        }
        return;
    }
    Call call;
    call.name = cmd;
    call.args = std::move(args);
    call.respond = respond;
    if (routes.app) {
        auto exit = std::make_shared<ExitAfterAnswer>(routes.app);
        call.respond = [respond, exit](Answer a) {
            respond(std::move(a));
            exit->answered();
        };
        call.app = std::make_shared<CallHandle>(exit);
    }
    if (!routes.handler || !routes.handler(std::move(call))) {
        respond(Answer::failure("unknown command " + cmd));
    }
}

Responder answer_once(Responder deliver) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    return [deliver = std::move(deliver), done](Answer a) {
        if (done->exchange(true)) return;
        deliver(std::move(a));
    };
}

Settlement settlement(const Answer& a) {
    if (!a.ok) return {false, json_text(json(a.value))};
    if (a.value.empty()) return {true, "null"};
    if (!json::accept(a.value))
        return {false, json_text(json("invalid JSON in the command's answer"))};
    return {true, a.value};
}

}  // namespace velkor::webview
