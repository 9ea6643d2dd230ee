#pragma once
#include <expected>
#include <string>

#include "shell/command.h"
#include "update/app.h"

namespace velkor {

std::expected<void, std::string> play(SharedApp& state, AppHandle& app);

}  // namespace velkor
