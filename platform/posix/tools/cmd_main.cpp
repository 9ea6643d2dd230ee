// cmd.exe of the emulated machine: a small command interpreter. It runs "/c" followed by commands
// joined by "&" (also "&&" and "||"), with ">nul"-style redirection, the built-in commands the
// launcher and its tests use (ping, del, rmdir, start, echo, exit, cd, type, mkdir, rem) and any
// other program through the Windows program search. Exit codes are 8 bits on this host, so an
// unknown command gives 1 (Windows: 9009).
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "platform/posix/process.h"
#include "platform/posix/tools/cmd_parse.h"
#include "platform/posix/tools/cmd_run.h"

namespace velkor::cmd {
namespace {

int main_body() {
    // Started through the host: the whole command line; else the arguments joined as typed.
    std::string rest;
    if (std::optional<std::string> line = posix::spawned_command_line()) {
        rest = trim(after_program(*line));
    } else {
        std::vector<std::string> argv = posix::own_argv();
        for (size_t i = 1; i < argv.size(); ++i) rest += (i > 1 ? " " : "") + argv[i];
    }
    std::string flag = lower(rest.substr(0, 2));
    try {
        if (flag == "/c" || flag == "/k") {
            std::string commands = trim(rest.substr(2));
            return run_line(strip_outer_quotes(commands));
        }
        // No /c: read command lines from the standard input.
        int code = 0;
        std::string line;
        while (std::getline(std::cin, line)) code = run_line(line);
        return code;
    } catch (const Exit& e) {
        return e.code;
    }
}

}  // namespace
}  // namespace velkor::cmd

int main() {
    int code = velkor::cmd::main_body();
    std::fflush(stdout);
    std::fflush(stderr);
    return code;
}
