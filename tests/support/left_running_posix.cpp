/*
 * Sets Linux's child-subreaper flag so that orphaned descendants are handed to this process, then
 * reaps them by polling waitpid until none remain.
 */
#include <sys/prctl.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>

#include "support/left_running.h"

namespace velkor::test {

LeftRunning::LeftRunning() {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
}

LeftRunning::~LeftRunning() {
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

bool LeftRunning::wait_for_programs_of(long, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t pid = ::waitpid(-1, &status, WNOHANG);
        // A reaped child or an interrupted call loops straight back without sleeping, so several
        // ended children are all collected.
        if (pid > 0 || (pid < 0 && errno == EINTR)) continue;
        if (pid < 0) return errno == ECHILD;  // no child left
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace velkor::test
