/*
 * Runs a program through ChildPipe with no input and a sixty-second limit, and returns its exit
 * code with its output, CRLF turned into LF.
 */
#include "support/windows_shell.h"

#include <chrono>

#include "support/child_pipe.h"

namespace velkor::test {

ProgramRun run_program(const std::string& program, const std::vector<std::string>& args) {
    ProgramRun run;
    auto child = ChildPipe::start(program, args, {});
    // On a failed start the code stays -1 and the output carries ChildPipe's error text.
    if (!child) {
        run.output = child.error();
        return run;
    }
    (*child)->close_input();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::string raw;
    while (auto piece = (*child)->read_some(100)) {
        raw += *piece;
        // The deadline is checked only after a piece arrives; past it the child is killed and
        // reaped, and the raw output returns with code -1.
        if (std::chrono::steady_clock::now() > deadline) {
            (*child)->kill();
            (*child)->wait();
            run.output = raw;
            return run;
        }
    }
    run.code = (*child)->wait();
    // Drops only a '\r' directly before '\n', so "a\r\nb\r" becomes "a\nb\r".
    for (size_t i = 0; i < raw.size(); ++i)
        if (!(raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n')) run.output += raw[i];
    return run;
}

}  // namespace velkor::test
