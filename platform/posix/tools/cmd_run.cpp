/*
 * Runs a command line the way the emulated cmd does. run_line walks the chain from split_chain and
 * runs each command its joint allows. run_command strips redirections and a leading "@", applies
 * the redirections for the rest of the call, then dispatches on the lower-cased first word to a
 * built-in or to run_external. "exit" leaves by throwing Exit past run_line.
 */
#include "platform/posix/tools/cmd_run.h"

#include <cstdlib>

#include "platform/host.h"
#include "platform/posix/tools/cmd_builtins.h"
#include "platform/posix/tools/cmd_io.h"
#include "platform/posix/tools/cmd_parse.h"

namespace velkor::cmd {
namespace {

int run_external(const std::string& text, const Args& args) {
    SpawnRequest request;
    request.program = args[0].text;
    request.command_line = text;
    auto process = host().spawn(request);
    // A failed spawn prints cmd's unknown-command message and counts as exit code 1; a wait that
    // yields no code also gives 1.
    if (!process) {
        print_error("'" + args[0].text +
                    "' is not recognized as an internal or external command,\n"
                    "operable program or batch file.");
        return 1;
    }
    auto code = (*process)->wait();
    return code ? static_cast<int>(*code) : 1;
}

int run_command(const std::string& raw) {
    std::vector<Redirect> redirects;
    std::string text = trim(take_redirects(raw, redirects));
    if (!text.empty() && text[0] == '@') text = trim(text.substr(1));
    if (text.empty()) return 0;

    RedirectScope scope;
    if (!scope.apply(redirects)) return 1;

    // The command name ends at a blank, or at "." / "/" for echo-like forms ("echo.", "cd/").
    size_t name_end = text.find_first_of(" \t");
    std::string name = lower(text.substr(0, name_end));
    // Checked before words are split, since "echo.hi" has no blank: cmd_echo gets ".hi", the text
    // from the fourth character on.
    if (name.starts_with("echo") && name.size() > 4 &&
        (name[4] == '.' || name[4] == ',' || name[4] == ':'))
        return cmd_echo(text.substr(4));
    std::string rest = name_end == std::string::npos ? std::string() : text.substr(name_end + 1);
    Args args = words(rest);

    if (name == "rem" || name == "::") return 0;
    if (name == "echo") return cmd_echo(rest);
    if (name == "ping") return cmd_ping(args);
    if (name == "del" || name == "erase") return cmd_del(args);
    if (name == "rmdir" || name == "rd") return cmd_rmdir(args);
    if (name == "start") return cmd_start(rest, args);
    if (name == "type") return cmd_type(args);
    if (name == "mkdir" || name == "md") return cmd_mkdir(args);
    if (name == "cd" || name == "chdir") return cmd_cd(args);
    if (name == "exit") {
        int code = 0;
        // The last word that is not a flag sets the code, so "exit /b 3" gives 3; non-numeric text
        // gives 0.
        for (const Word& w : args)
            if (!is_flag(w)) code = static_cast<int>(std::strtol(w.text.c_str(), nullptr, 10));
        throw Exit{code};
    }
    Args all = words(text);
    return run_external(text, all);
}

}  // namespace

int run_line(std::string_view line) {
    int code = 0;
    for (const auto& [joint, command] : split_chain(line)) {
        // Example "a && b || c": if a returns 1, b is skipped and c runs, because code still holds
        // a's 1.
        if (joint == Joint::on_success && code != 0) continue;
        if (joint == Joint::on_failure && code == 0) continue;
        code = run_command(command);
    }
    return code;
}

}  // namespace velkor::cmd
