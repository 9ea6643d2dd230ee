#pragma once
#include <expected>
#include <string>

#include "shell/command.h"

namespace velkor {

// Installs into path; asks app to exit when it started the installed copy.
std::expected<void, std::string> install(const std::string& path, bool desktop, AppHandle& app);

}  // namespace velkor
