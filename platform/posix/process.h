#pragma once
// Processes with a Windows command line. The child finds its whole command line in the environment
// variable VELKOR_CMDLINE (argv alone cannot carry it exactly).
#include <memory>
#include <string>
#include <vector>

#include "platform/host.h"
#include "platform/posix/prefix.h"

namespace velkor::posix {

inline constexpr const char* kCommandLineVariable = "VELKOR_CMDLINE";

// This process's arguments, program first, as Windows would split its command line.
std::vector<std::string> own_command_line_args(const Prefix& prefix);
// The raw Windows command line of this process: VELKOR_CMDLINE when it matches argv, else argv
// quoted and joined.
std::string own_command_line(const Prefix& prefix);

OsResult<std::unique_ptr<Process>> spawn_process(const Prefix& prefix, const SpawnRequest& request);

}  // namespace velkor::posix
