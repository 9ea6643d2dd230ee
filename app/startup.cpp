/*
 * Starts the launcher: it removes a leftover old executable, makes sure the WebView2 runtime is
 * installed, checks the built-in update-list key, then builds and runs the window. The window's
 * page calls reach dispatch_command through page_handler, and all of them share one SharedApp. A
 * missing runtime is detected from the registry's "pv" value; the user is asked, then the
 * bootstrapper is downloaded on a private thread pool, run silently and deleted. Unrecoverable
 * start-up errors print to stderr and end the process with code 101.
 */
#include "app/startup.h"

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <cstdio>
#include <cstdlib>
#include <future>

#include "app/dispatch/dispatch_command.h"
#include "platform/text.h"
#include "platform/webview/shell.h"
#include "platform/winpath.h"
#include "shell/folders.h"
#include "shell/http_client.h"
#include "shell/settings.h"
#include "shell/window_config.h"
#include "update/update_list.h"

namespace velkor {
namespace {

constexpr const char* kAskText =
    "Velkor needs Microsoft WebView2 (a free Windows component, about 2 MB) to show its "
    "window.\n\nInstall it now?";

std::string failure_text() {
    return "WebView2 could not be installed automatically.\n\nPlease install \"Microsoft Edge "
           "WebView2 Runtime\" from " +
           settings().runtime_help_domain + " and start Velkor again.";
}

// Asks the host to exit with 101, and std::_Exit follows so the function keeps its noreturn
// promise even if the host's exit_process returns.
[[noreturn]] void fail_to_build(const std::string& description) {
    std::fprintf(stderr, "error while running the Velkor launcher: %s\n", description.c_str());
    host().exit_process(101);
    std::_Exit(101);
}

// Runs the download on a run time of its own and shuts that down before returning.
std::optional<std::string> download_on_own_runtime() {
    // The pool is held in an optional so that a failure to create its threads can be caught and
    // reported as no download.
    std::optional<asio::thread_pool> pool;
    try {
        pool.emplace();
    } catch (...) {
        return std::nullopt;
    }
    std::optional<std::string> body;
    try {
        // use_future lets this synchronous caller block on get(); an exception from the coroutine
        // resurfaces from get() and is caught below as a failed download.
        body = asio::co_spawn(*pool, download_webview_setup(), asio::use_future).get();
    } catch (...) {
        body.reset();
    }
    pool->stop();
    pool->join();
    return body;
}

// Steps from the download to the bootstrapper's exit code; the caller deletes the file.
bool download_and_install(const std::string& setup_path) {
    std::optional<std::string> bytes = download_on_own_runtime();
    if (!bytes) return false;
    if (!host().write_file(setup_path, *bytes)) return false;
    SpawnRequest request;
    request.program = setup_path;
    // The setup path is quoted so that a temp folder containing spaces stays one argument, and the
    // bootstrapper runs with /silent /install.
    request.command_line = "\"" + setup_path + "\" /silent /install";
    auto process = host().spawn(request);
    if (!process) return false;
    auto code = (*process)->wait();
    // Success needs both a reported exit code and that code being 0; a failed wait counts as
    // failure.
    return code && *code == 0;
}

}  // namespace

std::optional<std::string> runtime_version(const RegValue& value) {
    if (value.type != REG_SZ && value.type != REG_EXPAND_SZ && value.type != REG_MULTI_SZ) {
        return std::nullopt;
    }
    // Registry strings are UTF-16LE; trailing NULs are stripped, so a stored "1.2\0" reads as
    // "1.2".
    std::string version = text::utf8_from_utf16le(value.data);
    while (!version.empty() && version.back() == '\0') version.pop_back();
    if (value.type == REG_MULTI_SZ) {
        for (char& c : version) {
            if (c == '\0') c = '\n';
        }
    }
    if (version.empty() || version == "0.0.0.0") return std::nullopt;
    return version;
}

bool webview_installed() {
    struct Location {
        Hive hive;
        const char* root;
    };
    // The 32-bit registry view of the machine hive comes first, then the native machine hive, then
    // the user hive; the first location with a usable version ends the search.
    static constexpr Location kLocations[] = {
        {Hive::local_machine, "SOFTWARE\\WOW6432Node\\"},
        {Hive::local_machine, "SOFTWARE\\"},
        {Hive::current_user, "Software\\"},
    };
    for (const auto& location : kLocations) {
        auto value =
            host().reg_query(location.hive, std::string(location.root) + kRuntimeClientKey, "pv");
        if (value && runtime_version(*value)) return true;
    }
    return false;
}

bool message_box(const std::string& text, bool yes_no) {
    return webview::message_box(kProductName, text, yes_no);
}

asio::awaitable<std::optional<std::string>> download_webview_setup() {
    std::shared_ptr<HttpClient> client;
    try {
        client = make_http_client(ClientOptions{});
    } catch (...) {
        co_return std::nullopt;
    }
    if (!client) co_return std::nullopt;
    auto response = co_await client->get("https://" + settings().runtime_link_host +
                                         "/fwlink/p/?LinkId=2124703");
    if (!response) co_return std::nullopt;
    auto body = co_await (*response)->bytes(kRuntimeSetupCap);
    if (!body) co_return std::nullopt;
    co_return std::move(*body);
}

bool bootstrap_webview() {
    if (!message_box(kAskText, true)) return false;
    bool installed = false;
    if (auto temp = host().known_folder(KnownFolder::temp)) {
        const std::string setup_path = winpath::join(*temp, kSetupFileName);
        installed = download_and_install(setup_path);
        (void)host().remove_file(setup_path);
    }
    // The registry is checked again, so a zero exit code from the bootstrapper is not enough on
    // its own.
    if (installed && webview_installed()) return true;
    message_box(failure_text(), false);
    return false;
}

CommandHandler page_handler(std::shared_ptr<SharedApp> state) {
    return [state = std::move(state)](Call call) {
        // The responder and the name are copied before the call is moved into the dispatcher, so
        // that an unknown name can still be answered afterwards.
        auto respond = call.respond;
        const std::string name = call.name;
        if (!dispatch_command(std::move(call), state) && respond) {
            respond(Answer::failure(command_not_found(name)));
        }
        return true;
    };
}

bool public_key_usable(const std::string& text) {
    return check_public_key(text).has_value();
}

void run() {
    webview::set_identity(kIdentifier, kProductName);

    (void)host().remove_file(winpath::join(launcher_folder(), "Velkor.old.exe"));

    // If the runtime is absent and the user declines or the bootstrap fails, run returns and the
    // process exits with 0.
    if (!webview_installed() && !bootstrap_webview()) return;

    // The key is checked before the window is created, so a bad built-in key ends start-up with
    // code 101 before anything is shown.
    if (!public_key_usable(settings().public_key)) {
        fail_to_build("the built-in update-list public key is not a valid Ed25519 key");
    }
    auto app = webview::WebviewApp::create(
        app_config(settings(), webview::embedded_assets(), webview::embedded_icons()),
        page_handler(std::make_shared<SharedApp>()));
    if (!app) fail_to_build(app.error());
    (*app)->run();
}

}  // namespace velkor
