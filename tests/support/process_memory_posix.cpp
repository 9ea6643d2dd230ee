#include <fstream>
#include <string>

#include "support/process_memory.h"

namespace velkor::test {

uint64_t peak_memory(long process_id) {
    std::ifstream status("/proc/" + std::to_string(process_id) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmHWM:"))
            return std::stoull(line.substr(6)) * 1024;  // "VmHWM:  1234 kB"
    return 0;
}

}  // namespace velkor::test
