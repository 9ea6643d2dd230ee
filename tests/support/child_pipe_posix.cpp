/*
 * Runs a child through posix_spawn with its standard input on one end of a Unix socket pair and
 * its standard output on a pipe, the parent keeping the other ends. start builds the environment
 * and argument arrays, spawns, and hands the parent's ends and the pid to PosixChildPipe, which
 * owns them. write and close_input share input_mutex_, and wait and kill share wait_mutex_, so
 * calls from different threads do not interleave on one descriptor or on the status.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "support/child_pipe.h"

extern char** environ;

namespace velkor {
namespace {

class PosixChildPipe final : public ChildPipe {
  public:
    PosixChildPipe(pid_t pid, int input, int output) : pid_(pid), input_(input), output_(output) {}

    ~PosixChildPipe() override {
        close_input();
        if (output_ >= 0) ::close(output_);
        // A child not yet waited for is killed and reaped here, so no zombie remains once the
        // object is gone.
        if (!reaped_) {
            kill();
            wait();
        }
    }

    bool write(std::string_view bytes) override {
        std::lock_guard lock(input_mutex_);
        while (!bytes.empty()) {
            if (input_ < 0) return false;
            // A socket, so that a child that is gone gives EPIPE here instead of a SIGPIPE.
            const ssize_t n = ::send(input_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            // send may take only part of the bytes; the loop sends the rest.
            bytes.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }

    void close_input() override {
        std::lock_guard lock(input_mutex_);
        if (input_ >= 0) ::close(input_);
        input_ = -1;
    }

    std::optional<std::string> read_some(int timeout_ms) override {
        char buffer[4096];
        pollfd p{output_, POLLIN, 0};
        for (;;) {
            // A negative timeout_ms makes poll wait without limit; the output's end also counts as
            // ready, and the read below then returns zero.
            const int ready = ::poll(&p, 1, timeout_ms);
            if (ready < 0 && errno == EINTR) continue;
            if (ready == 0) return std::string();
            break;
        }
        for (;;) {
            const ssize_t n = ::read(output_, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return std::nullopt;
            return std::string(buffer, static_cast<size_t>(n));
        }
    }

    int wait() override {
        std::lock_guard lock(wait_mutex_);
        if (reaped_) return status_;
        int raw = 0;
        // A waitpid failure other than EINTR leaves raw at zero, which the status line reads as
        // exit code 0.
        while (::waitpid(pid_, &raw, 0) < 0) {
            if (errno != EINTR) {
                raw = 0;
                break;
            }
        }
        reaped_ = true;
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : WIFSIGNALED(raw) ? 128 + WTERMSIG(raw) : -1;
        return status_;
    }

    void kill() override {
        std::lock_guard lock(wait_mutex_);
        // Checking reaped_ under the lock that wait also takes keeps the signal from going to a
        // pid that was already reaped and may now belong to another process.
        if (!reaped_) ::kill(pid_, SIGKILL);
    }

    long id() const override { return static_cast<long>(pid_); }

  private:
    pid_t pid_;
    std::mutex input_mutex_;
    int input_;
    int output_;
    std::mutex wait_mutex_;
    bool reaped_ = false;
    int status_ = -1;
};

}  // namespace

std::expected<std::unique_ptr<ChildPipe>, std::string> ChildPipe::start(
    const std::string& program, const std::vector<std::string>& args, const Env& env,
    const std::string& error_file) {
    int in[2];
    int out[2];
    // SOCK_CLOEXEC and O_CLOEXEC keep these ends out of other children; the dup2 actions give this
    // child its own copies on 0 and 1 without that flag.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0)
        return std::unexpected(std::string("socketpair: ") + std::strerror(errno));
    if (::pipe2(out, O_CLOEXEC) != 0) {
        const int e = errno;
        ::close(in[0]);
        ::close(in[1]);
        return std::unexpected(std::string("pipe: ") + std::strerror(e));
    }
    // The child's input is read-only for it.
    ::shutdown(in[0], SHUT_WR);

    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
        std::string_view entry(*e);
        const size_t eq = entry.find('=');
        if (eq == std::string_view::npos) continue;
        // operator[] keeps the last of duplicate names, and entries with no '=' are dropped.
        vars[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
    }
    for (const auto& [key, value] : env) vars[key] = value;
    std::vector<std::string> env_text;
    for (const auto& [key, value] : vars) env_text.push_back(key + "=" + value);
    std::vector<char*> envp;
    // envp points into env_text, which must not change until posix_spawn returns.
    for (auto& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);

    std::vector<std::string> argv_text{program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argv_text) argv.push_back(s.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (!error_file.empty())
        posix_spawn_file_actions_addopen(&actions, 2, error_file.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    // posix_spawn does not search PATH, so program must name the file; it returns an error number
    // instead of setting errno.
    const int rc =
        ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    // The parent's copies of the child's ends are then closed, so read_some sees the output's end
    // once the child exits and the child sees its input's end after close_input.
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    if (rc != 0) {
        ::close(in[1]);
        ::close(out[0]);
        return std::unexpected("cannot start " + program + ": " + std::strerror(rc));
    }
    return std::make_unique<PosixChildPipe>(pid, in[1], out[0]);
}

}  // namespace velkor
