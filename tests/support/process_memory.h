#pragma once
// The peak memory of a running process of this machine, as its system accounts it: VmHWM in
// /proc on Linux, the peak working set (GetProcessMemoryInfo) on Windows.
//
//   EXPECT_LT(velkor::test::peak_memory(child->id()), 200 * 1024 * 1024);
#include <cstdint>

namespace velkor::test {

// Bytes; 0 when the process is gone or its figures cannot be read.
uint64_t peak_memory(long process_id);

}  // namespace velkor::test
