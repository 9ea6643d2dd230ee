// The launcher's start-up for tests, with settings from the environment:
//   VELKOR_TEST_RUNTIME_LINK_HOST  the runtime bootstrapper's link host
//   VELKOR_TEST_ROOTS              a PEM file: the HTTP client's root list
//   VELKOR_TEST_DOWNLOAD_BASE, VELKOR_TEST_SITE_BASE, VELKOR_TEST_PUBLIC_KEY
//                                  the bucket, the site and the update list's public key
//   VELKOR_TEST_CALL_LOG           a file to which every answer the page gets and every event
//                                  sent to it is appended as one JSON line:
//                                  {"pid", "call", "args", "ok", "value"} or {"pid", "event",
//                                  "payload"}
// so the real window can run against loopback HTTPS servers. Everything else is the launcher.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "app/startup.h"
#include "platform/host.h"
#include "platform/webview/shell.h"
#include "platform/winpath.h"
#include "shell/folders.h"
#include "shell/settings.h"
#include "shell/window_config.h"
#include "update/app.h"

namespace {

using nlohmann::json;

class CallLog {
  public:
    explicit CallLog(const std::string& path) : file_(std::fopen(path.c_str(), "a")) {}
    ~CallLog() {
        if (file_) std::fclose(file_);
    }
    void write(json entry) {
        if (!file_) return;
        entry["pid"] = host_pid();
        const std::string line = entry.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
        std::lock_guard lock(mutex_);
        std::fputs(line.c_str(), file_);
        std::fflush(file_);
    }

  private:
    static long host_pid() {
        static const long pid = [] {
            std::ifstream stat("/proc/self/stat");
            long p = 0;
            stat >> p;
            return p;
        }();
        return pid;
    }
    std::FILE* file_;
    std::mutex mutex_;
};

json parsed_or_text(const std::string& text) {
    auto value = json::parse(text, nullptr, false);
    return value.is_discarded() ? json(text) : value;
}

// The application handle as the commands see it, logging the events they send.
class LoggingHandle : public velkor::AppHandle {
  public:
    LoggingHandle(std::shared_ptr<velkor::AppHandle> inner, std::shared_ptr<CallLog> log)
        : inner_(std::move(inner)), log_(std::move(log)) {}
    void request_exit(int code) override { inner_->request_exit(code); }
    bool exit_requested() const override { return inner_->exit_requested(); }
    bool emit(std::string_view event, std::string payload_json) override {
        log_->write({{"event", std::string(event)}, {"payload", parsed_or_text(payload_json)}});
        return inner_->emit(event, std::move(payload_json));
    }

  private:
    std::shared_ptr<velkor::AppHandle> inner_;
    std::shared_ptr<CallLog> log_;
};

// velkor::run with the command handler wrapped by the log.
void run_logged(const std::string& log_path) {
    using namespace velkor;
    webview::set_identity(kIdentifier, kProductName);
    (void)host().remove_file(winpath::join(launcher_folder(), "Velkor.old.exe"));
    if (!webview_installed() && !bootstrap_webview()) return;
    if (!public_key_usable(settings().public_key)) {
        std::fprintf(stderr, "velkor-test-launcher: the public key is not a valid Ed25519 key\n");
        std::exit(101);
    }
    auto log = std::make_shared<CallLog>(log_path);
    auto handler = [log, page = page_handler(std::make_shared<SharedApp>())](Call call) {
        auto respond = std::move(call.respond);
        call.respond = [log, respond, name = call.name, args = call.args](Answer answer) {
            log->write({{"call", name},
                        {"args", args},
                        {"ok", answer.ok},
                        {"value", answer.ok ? parsed_or_text(answer.value) : json(answer.value)}});
            if (respond) respond(std::move(answer));
        };
        if (call.app) call.app = std::make_shared<LoggingHandle>(call.app, log);
        return page(std::move(call));
    };
    auto app = webview::WebviewApp::create(
        app_config(settings(), webview::embedded_assets(), webview::embedded_icons()), handler);
    if (!app) {
        std::fprintf(stderr, "velkor-test-launcher: %s\n", app.error().c_str());
        std::exit(101);
    }
    (*app)->run();
}

}  // namespace

int main() {
    velkor::Settings s = velkor::settings();
    if (const char* link = std::getenv("VELKOR_TEST_RUNTIME_LINK_HOST")) s.runtime_link_host = link;
    if (const char* roots = std::getenv("VELKOR_TEST_ROOTS")) {
        std::ifstream in(roots, std::ios::binary);
        s.roots_pem.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    if (const char* base = std::getenv("VELKOR_TEST_DOWNLOAD_BASE")) s.download_base = base;
    if (const char* site = std::getenv("VELKOR_TEST_SITE_BASE")) s.site_base = site;
    if (const char* key = std::getenv("VELKOR_TEST_PUBLIC_KEY")) s.public_key = key;
    velkor::set_settings(s);
    if (const char* log = std::getenv("VELKOR_TEST_CALL_LOG")) {
        run_logged(log);
        return 0;
    }
    velkor::run();
    return 0;
}
