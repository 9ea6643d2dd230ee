#include "update/check.h"

#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <utility>

#include "platform/json_writer.h"
#include "platform/text.h"
#include "shell/args.h"
#include "shell/folders.h"
#include "shell/http_client.h"
#include "shell/runtime.h"
#include "update/app.h"
#include "update/local_check.h"
#include "update/self_replace.h"
#include "update/state_cache.h"
#include "update/update_list.h"

namespace velkor {

std::string to_json(const CheckResult& result) {
    nlohmann::ordered_json object;
    object["version"] = result.version;
    object["installed_version"] = result.installed_version;
    object["files_total"] = result.files_total;
    object["files_needed"] = result.files_needed;
    object["bytes_needed"] = result.bytes_needed;
    object["dir"] = result.dir;
    return json::compact(object);
}

asio::awaitable<std::expected<CheckResult, std::string>> check(Call call,
                                                               std::shared_ptr<SharedApp> app) {
    auto full = arg_bool(call, "full");
    if (!full) co_return std::unexpected(full.error());
    if (!app) throw std::logic_error("check without application state");

    if (!load_config()) co_return std::unexpected("choose the game folder first");

    // One client for the whole check.
    std::shared_ptr<HttpClient> client = http_client();

    auto manifest = co_await fetch_update_list(*client);
    if (!manifest) co_return std::unexpected(manifest.error());

    // A newer launcher replaces this one and ends the process.
    if (auto replaced = co_await replace_launcher(*client, *manifest); !replaced)
        co_return std::unexpected(replaced.error());

    // Stale files and the file check, on a blocking thread.
    Manifest copy = clone_manifest(*manifest);
    auto needed = co_await spawn_local_check(std::move(copy), *full);
    if (!needed) co_return std::unexpected(needed.error());

    CheckResult result;
    result.version = manifest->version;
    result.installed_version = load_state().version;
    result.bytes_needed = total_zsize(*needed);
    result.files_total = manifest->files.size();
    result.files_needed = needed->size();
    result.dir = text::valid_utf8_text(game_folder());

    // The only write of the shared state.
    {
        std::lock_guard lock(app->mutex);
        app->app.manifest = std::move(*manifest);
        app->app.needed = std::move(*needed);
    }

    co_return result;
}

namespace {

asio::awaitable<void> check_command_wrapper(Call call, std::shared_ptr<SharedApp> state) {
    auto respond = std::move(call.respond);
    auto body = check(std::move(call), std::move(state));
    std::expected<CheckResult, std::string> result = co_await std::move(body);
    if (result)
        respond(Answer::success(to_json(*result)));
    else
        respond(Answer::failure(std::move(result.error())));
}

}  // namespace

void spawn_check_command(Call call, std::shared_ptr<SharedApp> state) {
    spawn_task([call = std::move(call), state = std::move(state)]() mutable {
        return check_command_wrapper(std::move(call), std::move(state));
    });
}

}  // namespace velkor
