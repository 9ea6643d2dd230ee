#pragma once
// A program of this machine started with pipes on its standard input and output: the test driver
// of the headless command driver uses it. Paths and arguments are host paths and texts, not
// Windows ones; the child's standard error is inherited, or goes to a file.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velkor {

class ChildPipe {
  public:
    using Env = std::vector<std::pair<std::string, std::string>>;

    // Starts program with args (argv[1..]) and the inherited environment, env added or replacing.
    // A non-empty error_file (a host path) is made anew to receive the child's standard error.
    static std::expected<std::unique_ptr<ChildPipe>, std::string> start(
        const std::string& program, const std::vector<std::string>& args, const Env& env,
        const std::string& error_file = {});

    virtual ~ChildPipe() = default;
    // Writes all bytes to the child's input; false when the child no longer reads it.
    virtual bool write(std::string_view bytes) = 0;
    virtual void close_input() = 0;
    // Waits up to timeout_ms for the next bytes of the child's output: an empty text when none came
    // in time, none at the output's end.
    virtual std::optional<std::string> read_some(int timeout_ms) = 0;
    // Waits for the child's end: its exit code, or 128 + the signal that ended it.
    virtual int wait() = 0;
    // Ends the child at once (its output then reaches its end).
    virtual void kill() = 0;
    // The child's process id.
    virtual long id() const = 0;
};

}  // namespace velkor
