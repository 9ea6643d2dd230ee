#pragma once
// Running a command line: its commands in order, as their joints allow, each a built-in command
// or a program found the Windows way.
#include <string_view>

namespace velkor::cmd {

// Thrown by "exit"; ends the interpreter with the code.
struct Exit {
    int code;
};

// The exit code of the last command that ran.
int run_line(std::string_view line);

}  // namespace velkor::cmd
