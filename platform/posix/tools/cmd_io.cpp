/*
 * Shared services of the cmd commands: one prefix built lazily from the environment, error lines
 * ordered after standard output, path mapping, and fd-level redirection that RedirectScope undoes
 * in its destructor.
 */
#include "platform/posix/tools/cmd_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace velkor::cmd {

posix::Prefix& prefix() {
    static posix::Prefix p(posix::prefix_from_environment());
    return p;
}

void print_error(const std::string& text) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", text.c_str());
}

std::optional<std::string> host_path(const std::string& windows_path) {
    auto mapped = prefix().to_host(windows_path);
    if (!mapped) return std::nullopt;
    return *mapped;
}

bool RedirectScope::apply(const std::vector<Redirect>& redirects) {
    for (const Redirect& r : redirects) {
        // Flushing before each dup2 keeps output buffered for the old target out of the new one.
        std::fflush(stdout);
        std::fflush(stderr);
        int fd = -1;
        if (r.target == "&1" || r.target == "&2") {
            // A copy of the current stream, so ">nul 2>&1" sends both streams to /dev/null.
            fd = ::dup(r.target[1] - '0');
        } else if (lower(r.target) == "nul") {
            fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        } else {
            std::optional<std::string> path = host_path(r.target);
            if (path)
                fd = ::open(path->c_str(),
                            O_WRONLY | O_CREAT | O_CLOEXEC | (r.append ? O_APPEND : O_TRUNC), 0666);
        }
        if (fd < 0) {
            print_error("The system cannot find the path specified.");
            return false;
        }
        saved_.push_back({r.fd, ::dup(r.fd)});
        ::dup2(fd, r.fd);
        ::close(fd);
    }
    return true;
}

RedirectScope::~RedirectScope() {
    std::fflush(stdout);
    std::fflush(stderr);
    // Reverse order restores the earliest copy last, so a stream redirected twice ends as it was
    // before apply.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
        ::dup2(it->second, it->first);
        ::close(it->second);
    }
}

}  // namespace velkor::cmd
