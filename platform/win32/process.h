#pragma once
// Processes through CreateProcessW, and this process's own path and command line.
#include <memory>
#include <string>
#include <vector>

#include "platform/host.h"

namespace velkor::win32 {

OsResult<std::string> own_exe_path();
// GetCommandLineW split by the Windows rules, program first.
std::vector<std::string> own_command_line_args();
OsResult<std::unique_ptr<Process>> spawn_process(const SpawnRequest& request);

}  // namespace velkor::win32
