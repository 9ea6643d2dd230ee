#include "platform/posix/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "platform/posix/files.h"
#include "platform/posix/host_error.h"
#include "platform/winpath.h"

extern char** environ;

namespace velkor::posix {

std::vector<std::string> own_argv() {
    std::vector<std::string> args;
    int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return args;
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
    ::close(fd);
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\0', pos);
        if (end == std::string::npos) end = text.size();
        args.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return args;
}

namespace {

std::optional<std::string> matching_command_line(const std::vector<std::string>& argv) {
    const char* line = std::getenv(kCommandLineVariable);
    if (!line || argv.empty()) return std::nullopt;
    std::vector<std::string> split = split_command_line(line);
    if (split.size() != argv.size()) return std::nullopt;
    for (size_t i = 1; i < argv.size(); ++i)
        if (split[i] != argv[i]) return std::nullopt;
    return std::string(line);
}

std::string program_as_windows(const Prefix& prefix, const std::vector<std::string>& argv) {
    if (!argv.empty() && argv[0].find('/') != std::string::npos) return prefix.to_windows(argv[0]);
    return prefix.to_windows(own_exe_host_path());
}

bool is_regular(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A bare name without extension is tried with ".exe", as Windows' program search does, then as
// given (host programs have no extension). A path is taken as it is written, as Windows does.
std::vector<std::string> spellings(const std::string& path) {
    std::optional<std::string> name = winpath::file_name(path);
    if (name && name->find('.') == std::string::npos) return {path + ".exe", path};
    return {path};
}

// A program given with a folder is taken as it is; a bare name is looked for where Windows looks:
// the launcher's folder, the current folder, then system32.
OsResult<std::string> find_program(const Prefix& prefix, const std::string& program) {
    std::vector<std::string> places;
    bool has_folder = program.find_first_of("\\/") != std::string::npos ||
                      winpath::prefix_of(program).kind != winpath::PrefixKind::none;
    if (has_folder) {
        places.push_back(program);
    } else {
        std::string exe = prefix.to_windows(own_exe_host_path());
        if (std::optional<std::string> folder = winpath::parent(exe))
            places.push_back(winpath::join(*folder, program));
        places.push_back(program);
        places.push_back("C:\\windows\\system32\\" + program);
    }
    std::vector<std::string> candidates;
    for (const std::string& place : places) {
        if (has_folder) {
            candidates.push_back(place);
            continue;
        }
        for (std::string& spelling : spellings(place)) candidates.push_back(std::move(spelling));
    }
    std::optional<OsError> first_failure;
    for (const std::string& candidate : candidates) {
        auto host_path = prefix.to_host(candidate);
        if (host_path && is_regular(*host_path)) return *host_path;
        if (!first_failure)
            first_failure = host_path
                                ? with_missing_folder(os_error(kErrorFileNotFound), *host_path)
                                : host_path.error();
    }
    if (!has_folder || !first_failure) return std::unexpected(os_error(kErrorFileNotFound));
    return std::unexpected(*first_failure);
}

uint32_t exit_code_of(int status) {
    if (WIFEXITED(status)) return static_cast<uint32_t>(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return 128u + static_cast<uint32_t>(WTERMSIG(status));
    return 1;
}

class PosixProcess final : public Process {
  public:
    explicit PosixProcess(pid_t pid) : pid_(pid) {}
    ~PosixProcess() override {
        // Let go without waiting: a reaper keeps the child from staying a zombie.
        if (pid_ <= 0) return;
        const pid_t pid = pid_;
        const auto reap = [pid](int options) {
            int status;
            while (::waitpid(pid, &status, options) < 0 && errno == EINTR) {
            }
        };
        try {
            std::thread(reap, 0).detach();
        } catch (const std::system_error&) {
            // No thread to spare: reap it now if it has ended; otherwise it stays a zombie
            // until this process ends, which is better than ending this process here.
            reap(WNOHANG);
        }
    }
    OsResult<uint32_t> wait() override {
        if (pid_ <= 0) return exit_code_;
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0) {
            if (errno != EINTR) return std::unexpected(host_error(errno));
        }
        pid_ = -1;
        exit_code_ = exit_code_of(status);
        return exit_code_;
    }

  private:
    pid_t pid_;
    uint32_t exit_code_ = 0;
};

}  // namespace

std::optional<std::string> spawned_command_line() {
    return matching_command_line(own_argv());
}

std::vector<std::string> own_command_line_args(const Prefix& prefix) {
    std::vector<std::string> argv = own_argv();
    if (std::optional<std::string> line = matching_command_line(argv))
        return split_command_line(*line);
    if (argv.empty()) return {prefix.to_windows(own_exe_host_path())};
    argv[0] = program_as_windows(prefix, argv);
    return argv;
}

std::string own_command_line(const Prefix& prefix) {
    std::vector<std::string> argv = own_argv();
    if (std::optional<std::string> line = matching_command_line(argv)) return *line;
    std::string line = quote_arg(program_as_windows(prefix, argv));
    for (size_t i = 1; i < argv.size(); ++i) line += " " + quote_arg(argv[i]);
    return line;
}

OsResult<std::unique_ptr<Process>> spawn_process(const Prefix& prefix,
                                                 const SpawnRequest& request) {
    // As Windows does, the working folder is checked before the program is looked for.
    std::string cwd;
    if (request.working_dir) {
        auto mapped = prefix.to_host(*request.working_dir);
        struct stat st;
        if (!mapped || ::stat(mapped->c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return std::unexpected(os_error(kErrorDirectory));
        cwd = *mapped;
    }

    auto program = find_program(prefix, request.program);
    if (!program) return std::unexpected(program.error());
    // A file this host may not run is, to Windows, a file that holds no program.
    if (::access(program->c_str(), X_OK) != 0)
        return std::unexpected(errno == EACCES && ::access(program->c_str(), R_OK) == 0
                                   ? os_error(kErrorBadExeFormat)
                                   : host_error(errno));

    std::string line =
        request.command_line.empty() ? quote_arg(request.program) : request.command_line;
    std::vector<std::string> args = split_command_line(line);
    if (args.empty()) args.push_back(*program);
    args[0] = *program;
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::string variable = std::string(kCommandLineVariable) + "=" + line;
    std::vector<char*> envp;
    size_t name_length = std::strlen(kCommandLineVariable);
    for (char** e = environ; e && *e; ++e) {
        if (std::strncmp(*e, kCommandLineVariable, name_length) == 0 && (*e)[name_length] == '=')
            continue;
        envp.push_back(*e);
    }
    envp.push_back(variable.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // No console of our own to hand over; a process without a window has no standard streams.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (request.flags & CREATE_NO_WINDOW) {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    // Its own session: the child outlives this process and its terminal, as on Windows.
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, program->c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0) return std::unexpected(host_error_at(rc, *program));
    return std::make_unique<PosixProcess>(pid);
}

}  // namespace velkor::posix
