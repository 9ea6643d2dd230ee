#pragma once
// The command table: routes a call from the page or the headless driver to its command.
#include <memory>
#include <string>
#include <string_view>

#include "platform/webview/bridge.h"
#include "update/app.h"

namespace velkor {

// Routes one call with the commands' shared state; false when the name is not a command (the
// caller then rejects the call with command_not_found).
bool dispatch_command(Call call, const std::shared_ptr<SharedApp>& state);
std::string command_not_found(std::string_view name);

}  // namespace velkor
