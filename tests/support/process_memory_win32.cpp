#include <windows.h>
// After windows.h, which it needs.
#include <psapi.h>

#include "support/process_memory.h"

namespace velkor::test {

uint64_t peak_memory(long process_id) {
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ, FALSE,
                                 static_cast<DWORD>(process_id));
    if (process == nullptr) return 0;
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    const BOOL read = GetProcessMemoryInfo(process, &counters, sizeof counters);
    CloseHandle(process);
    return read ? static_cast<uint64_t>(counters.PeakWorkingSetSize) : 0;
}

}  // namespace velkor::test
