/*
 * Finds the processes in a snapshot whose recorded parent id is the given one, then waits for each
 * to end, sharing one deadline among them. Construction and destruction do nothing.
 */
#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "support/left_running.h"

namespace velkor::test {

LeftRunning::LeftRunning() = default;
LeftRunning::~LeftRunning() = default;

bool LeftRunning::wait_for_programs_of(long parent, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<HANDLE> programs;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return false;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more;
         more = Process32NextW(snapshot, &entry)) {
        // The recorded parent id is matched even though that parent has already ended.
        if (entry.th32ParentProcessID != static_cast<DWORD>(parent)) continue;
        // One that has ended since the snapshot cannot be opened, and needs no wait.
        if (HANDLE program = OpenProcess(SYNCHRONIZE, FALSE, entry.th32ProcessID))
            programs.push_back(program);
    }
    CloseHandle(snapshot);
    bool ended = true;
    for (HANDLE program : programs) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The time left is clamped at zero, so once the deadline has passed, each remaining wait
        // is an immediate check.
        const auto wait_ms = static_cast<DWORD>(std::max<int64_t>(left.count(), 0));
        // After one wait fails, the remaining handles are only closed, not waited on.
        if (ended && WaitForSingleObject(program, wait_ms) != WAIT_OBJECT_0) ended = false;
        CloseHandle(program);
    }
    return ended;
}

}  // namespace velkor::test
