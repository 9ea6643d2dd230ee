#include "shell/site.h"

#include <expected>
#include <string>

#include "shell/args.h"
#include "shell/http_client.h"
#include "shell/http_json.h"
#include "shell/runtime.h"
#include "shell/settings.h"

namespace velkor {
namespace {

constexpr const char* kAllowedPaths[] = {"/api/status", "/api/launcher/news"};

asio::awaitable<std::expected<std::string, std::string>> fetch_site_json(std::string path) {
    bool allowed = false;
    for (const char* p : kAllowedPaths) allowed = allowed || path == p;
    if (!allowed) co_return std::unexpected(std::string("not allowed"));

    auto client = http_client();
    const std::string url = settings().site_base + path;
    auto sending = client->get(url);
    auto response = co_await std::move(sending);
    if (!response) co_return std::unexpected(response.error());
    if (auto ok = (*response)->check_status(); !ok) co_return std::unexpected(ok.error());
    auto reading = (*response)->bytes(kSiteAnswerCap);
    auto body = co_await std::move(reading);
    if (!body) co_return std::unexpected(std::move(body.error()));
    auto value = reencode_json_body(*body);
    if (!value) co_return std::unexpected(std::string("error decoding response body"));
    co_return std::move(*value);
}

}  // namespace

void spawn_site_command(Call call) {
    spawn_task([call = std::move(call)]() -> asio::awaitable<void> {
        auto path = arg_string(call, "path");
        if (!path) {
            call.respond(Answer::failure(path.error()));
            co_return;
        }
        auto fetching = fetch_site_json(std::move(*path));
        auto result = co_await std::move(fetching);
        call.respond(result ? Answer::success(std::move(*result))
                            : Answer::failure(std::move(result.error())));
    });
}

}  // namespace velkor
