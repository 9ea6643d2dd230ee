#pragma once
// Processes with a Windows command line. The child finds its whole command line in the environment
// variable VELKOR_CMDLINE (argv alone cannot carry it exactly).
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/host.h"
#include "platform/posix/prefix.h"

namespace velkor::posix {

inline constexpr const char* kCommandLineVariable = "VELKOR_CMDLINE";

// The arguments as this process received them (/proc/self/cmdline).
std::vector<std::string> own_argv();
// VELKOR_CMDLINE when it describes this process (its split tail equals argv[1..]), so a value
// inherited through a program that did not set it is ignored.
std::optional<std::string> spawned_command_line();

// This process's arguments, program first, as Windows would split its command line.
std::vector<std::string> own_command_line_args(const Prefix& prefix);
// The raw Windows command line of this process: VELKOR_CMDLINE when it matches argv, else argv
// quoted and joined.
std::string own_command_line(const Prefix& prefix);

OsResult<std::unique_ptr<Process>> spawn_process(const Prefix& prefix, const SpawnRequest& request);

}  // namespace velkor::posix
