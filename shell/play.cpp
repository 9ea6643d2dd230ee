#include "shell/play.h"

#include <optional>

#include "platform/host.h"
#include "platform/text.h"
#include "platform/winpath.h"
#include "shell/folders.h"

namespace velkor {

std::expected<void, std::string> play(const std::string& launch, AppHandle& app) {
    auto exe = safe_join(launch);
    if (!exe) return std::unexpected(exe.error());
    const std::optional<std::string> folder = winpath::parent(*exe);
    const std::string exe_text = text::valid_utf8_text(*exe);

    // Detached start without arguments.
    SpawnRequest request;
    request.program = *exe;
    request.command_line = quote_arg(exe_text);
    request.working_dir = folder;
    auto started = host().spawn(request);

    // A program that asks for elevation goes through "start", which lets Windows ask the player.
    if (!started && started.error().code == kErrorElevationRequired) {
        SpawnRequest fallback;
        fallback.program = "cmd";
        fallback.command_line = quote_arg("cmd");
        for (const std::string& arg :
             {std::string("/c"), std::string("start"), std::string(), std::string("/D"),
              text::valid_utf8_text(folder.value_or("")), exe_text}) {
            fallback.command_line += ' ' + quote_arg(arg);
        }
        fallback.flags = CREATE_NO_WINDOW;
        started = host().spawn(fallback);
    }

    if (!started) return std::unexpected("cannot start the game: " + started.error().text());

    app.request_exit(0);
    return {};
}

}  // namespace velkor
