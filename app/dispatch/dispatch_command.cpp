#include "app/dispatch/dispatch_command.h"

#include <exception>
#include <string>

#include "app/command_glue.h"
#include "shell/args.h"
#include "shell/install.h"
#include "shell/play.h"
#include "shell/setup_info.h"
#include "shell/site.h"
#include "shell/uninstall.h"
#include "update/check.h"
#include "update/update_command.h"

namespace velkor {
namespace {

Answer from(const std::expected<void, std::string>& result) {
    return result ? Answer::success("null") : Answer::failure(result.error());
}

template <class T>
Answer from(const std::expected<T, std::string>& result) {
    return result ? Answer::success(to_json(*result)) : Answer::failure(result.error());
}

// A command body that needs the application handle or the shared state but was handed a call
// without them is a broken assumption of the caller, not a command failure.
struct MissingContext : std::exception {
    const char* what() const noexcept override { return "call without application context"; }
};

AppHandle& app_of(const Call& call) {
    if (!call.app) throw MissingContext{};
    return *call.app;
}

SharedApp& state_of(const std::shared_ptr<SharedApp>& state) {
    if (!state) throw MissingContext{};
    return *state;
}

// The inline commands: arguments in the order of the command table, then the body.
Answer run_inline(const Call& call, const std::shared_ptr<SharedApp>& state) {
    const std::string& name = call.name;
    if (name == "setup_info") return Answer::success(to_json(setup_info()));
    if (name == "uninstall_info") return Answer::success(to_json(uninstall_info(cached_file_keys)));
    if (name == "free_space") {
        auto path = arg_string(call, "path");
        if (!path) return Answer::failure(path.error());
        return from(free_space(*path));
    }
    if (name == "install") {
        auto path = arg_string(call, "path");
        if (!path) return Answer::failure(path.error());
        auto desktop = arg_bool(call, "desktop");
        if (!desktop) return Answer::failure(desktop.error());
        return from(install(*path, *desktop, app_of(call)));
    }
    if (name == "uninstall") return from(uninstall(cached_file_keys, app_of(call)));
    // play
    return from(play(launch_path(state_of(state)), app_of(call)));
}

bool is_inline(std::string_view name) {
    return name == "setup_info" || name == "uninstall_info" || name == "free_space" ||
           name == "install" || name == "uninstall" || name == "play";
}

}  // namespace

bool dispatch_command(Call call, const std::shared_ptr<SharedApp>& state) {
    const std::string name = call.name;
    // The launcher is ending (install handed over, the game started, uninstalled): a call made
    // now, such as the page's check after an install, is not started and stays unanswered.
    if (call.app && call.app->exit_requested()) return true;
    try {
        if (name == "site") {
            spawn_site_command(std::move(call));
            return true;
        }
        if (name == "check") {
            spawn_check_command(std::move(call), state);
            return true;
        }
        if (name == "update") {
            spawn_update_command(std::move(call), state);
            return true;
        }
        if (!is_inline(name)) return false;
        Answer answer = run_inline(call, state);
        if (call.respond) call.respond(std::move(answer));
    } catch (...) {
        // An internal fault inside a command ends that call unanswered; the caller goes on.
    }
    return true;
}

std::string command_not_found(std::string_view name) {
    return "Command " + std::string(name) + " not found";
}

}  // namespace velkor
