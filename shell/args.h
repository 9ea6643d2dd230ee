#pragma once
// Reading a command's arguments, with the command surface's refusal texts.
#include <expected>
#include <string>
#include <string_view>

#include "platform/webview/bridge.h"

namespace velkor {

// "invalid args `key` for command `name`: <reason>" on a missing or ill-typed value.
std::expected<std::string, std::string> arg_string(const Call& call, std::string_view key);
std::expected<bool, std::string> arg_bool(const Call& call, std::string_view key);

}  // namespace velkor
