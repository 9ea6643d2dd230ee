// velkor-invoke: the headless driver of the command dispatcher. Reads one call per line on standard
// input, {"cmd": NAME, "args": OBJECT}, and prints answers, events and the exit request as JSON
// lines. See README.md, "For developers".
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app/dispatch/dispatch_command.h"
#include "platform/host.h"
#include "platform/json_writer.h"
#include "platform/webview/bridge.h"
#include "shell/settings.h"
#include "update/app.h"

namespace velkor {
namespace {

std::string json_text(std::string_view s) {
    return json::quoted(s);
}

// Output lines, answered ids, pending exit requests and the count of live calls.
class Driver {
  public:
    void print(const std::string& line) {
        std::lock_guard lock(mutex_);
        print_locked(line);
    }

    void answer(uint64_t id, const Answer& answer) {
        std::lock_guard lock(mutex_);
        print_locked(
            "{\"id\":" + std::to_string(id) +
            (answer.ok ? ",\"ok\":" + answer.value : ",\"err\":" + json_text(answer.value)) + "}");
        answered_.insert(id);
        if (auto it = exits_.find(id); it != exits_.end()) finish_locked(it->second);
    }

    void request_exit(uint64_t id, int code) {
        std::lock_guard lock(mutex_);
        if (answered_.contains(id)) finish_locked(code);
        exits_.emplace(id, code);
    }

    void call_started() {
        std::lock_guard lock(mutex_);
        ++live_;
    }

    // The call's answer function is gone: answered, or the command ended without an answer.
    void call_ended(uint64_t id) {
        std::lock_guard lock(mutex_);
        if (auto it = exits_.find(id); it != exits_.end()) finish_locked(it->second);
        --live_;
        idle_.notify_all();
    }

    void wait_idle() {
        std::unique_lock lock(mutex_);
        idle_.wait(lock, [&] { return live_ == 0; });
    }

  private:
    void print_locked(const std::string& line) {
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }

    [[noreturn]] void finish_locked(int code) {
        print_locked("{\"exit\":" + std::to_string(code) + "}");
        // Tasks may still run on the pools: end here without running static destructors.
        std::_Exit(code);
    }

    std::mutex mutex_;
    std::condition_variable idle_;
    std::set<uint64_t> answered_;
    std::map<uint64_t, int> exits_;
    uint64_t live_ = 0;
};

// The answer function of one call; its end tells the driver the call is over.
class Responder {
  public:
    Responder(std::shared_ptr<Driver> driver, uint64_t id, bool fault)
        : driver_(std::move(driver)), id_(id), fault_(fault) {
        driver_->call_started();
    }
    ~Responder() { driver_->call_ended(id_); }

    void respond(Answer answer) {
        if (fault_) throw std::runtime_error("test fault");
        if (done_.exchange(true)) return;
        driver_->answer(id_, answer);
    }

  private:
    std::shared_ptr<Driver> driver_;
    uint64_t id_;
    bool fault_;
    std::atomic<bool> done_{false};
};

class DriverHandle final : public AppHandle {
  public:
    DriverHandle(std::shared_ptr<Driver> driver, uint64_t id, bool log_attempts)
        : driver_(std::move(driver)), id_(id), log_attempts_(log_attempts) {}
    void request_exit(int code) override { driver_->request_exit(id_, code); }
    bool emit(std::string_view event, std::string payload_json) override {
        driver_->print("{\"event\":" + json_text(event) + ",\"payload\":" + payload_json + "}");
        return true;
    }
    // One write per line, so lines of attempts that fail at once do not mix.
    void attempt_failed(const FailedAttempt& a) override {
        if (!log_attempts_) return;
        const std::string line = "velkor: attempt " + std::to_string(a.number) + " of " +
                                 std::to_string(a.of) + " failed: " + std::string(a.subject) +
                                 ": " + std::string(a.error) + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    }

  private:
    std::shared_ptr<Driver> driver_;
    uint64_t id_;
    bool log_attempts_;
};

[[noreturn]] void usage(const std::string& problem) {
    std::fprintf(stderr, "velkor-invoke: %s\n", problem.c_str());
    std::exit(2);
}

// Options replace built-in settings; every other argument is left for setup_info's scan. The
// arguments come from the host in UTF-8 (on Windows argv holds them in the ANSI code page).
Settings settings_from_args(const std::vector<std::string>& args) {
    Settings s = settings();
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= args.size()) usage(std::string(arg) + " needs a value");
            return args[++i];
        };
        if (arg == "--download-base") {
            s.download_base = value();
        } else if (arg == "--site-base") {
            s.site_base = value();
        } else if (arg == "--public-key") {
            s.public_key = value();
        } else if (arg == "--runtime-link-host") {
            s.runtime_link_host = value();
        } else if (arg == "--stall-limit-ms") {
            const std::string text = value();
            long long ms = 0;
            const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
            if (ec != std::errc() || end != text.data() + text.size() || ms < 0)
                usage("--stall-limit-ms needs a number of milliseconds");
            s.stall_limit = std::chrono::milliseconds(ms);
        } else if (arg == "--roots") {
            const std::string file = value();
            std::ifstream in(file, std::ios::binary);
            if (!in) usage("cannot read " + file);
            s.roots_pem.assign(std::istreambuf_iterator<char>(in),
                               std::istreambuf_iterator<char>());
        }
    }
    return s;
}

// Test hook: VELKOR_TEST_FAULT=<command> makes every call of that command fault at the point
// where it would answer, so the command's task ends by an internal fault, unanswered.
std::string fault_command() {
    const char* v = std::getenv("VELKOR_TEST_FAULT");
    return v ? v : "";
}

// VELKOR_LOG_ATTEMPTS=1: every failed attempt of a command's step goes to standard error as one
// line, "velkor: attempt N of M failed: SUBJECT: ERROR"; nothing on standard output changes.
bool log_attempts() {
    const char* v = std::getenv("VELKOR_LOG_ATTEMPTS");
    return v != nullptr && std::string_view(v) == "1";
}

int run() {
    // JSON lines end in LF on every host, and input reaches the parser as it was sent.
    binary_standard_streams();
    set_settings(settings_from_args(host().command_line_args()));
    const std::string fault = fault_command();
    const bool attempts = log_attempts();
    auto driver = std::make_shared<Driver>();
    auto state = std::make_shared<SharedApp>();

    uint64_t next_id = 1;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        auto parsed = nlohmann::json::parse(line, nullptr, false);
        if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("cmd") ||
            !parsed["cmd"].is_string()) {
            driver->print(
                "{\"error\":" +
                json_text("not a call (expected {\"cmd\": NAME, \"args\": OBJECT}): " + line) +
                "}");
            continue;
        }
        const uint64_t id = next_id++;
        Call call;
        call.name = parsed["cmd"].get<std::string>();
        call.args = parsed.contains("args") ? parsed["args"] : nlohmann::json::object();
        auto responder =
            std::make_shared<Responder>(driver, id, !fault.empty() && call.name == fault);
        call.respond = [responder](Answer answer) { responder->respond(std::move(answer)); };
        responder.reset();
        call.app = std::make_shared<DriverHandle>(driver, id, attempts);
        const std::string name = call.name;
        if (!dispatch_command(std::move(call), state))
            driver->answer(id, Answer::failure(command_not_found(name)));
    }
    driver->wait_idle();
    std::fflush(stdout);
    std::_Exit(0);
}

}  // namespace
}  // namespace velkor

int main() {
    return velkor::run();
}
