#pragma once
// Stand-ins for the application handle and a started process, for in-process command tests.
#include <string>
#include <string_view>
#include <vector>

#include "platform/host.h"
#include "platform/webview/bridge.h"

namespace velkor::test {

// Records exit requests; events are accepted and dropped.
class RecordingApp final : public AppHandle {
  public:
    void request_exit(int code) override { exits.push_back(code); }
    bool emit(std::string_view, std::string) override { return true; }
    std::vector<int> exits;
};

// A process that was never run; waiting for it gives 0.
class NoProcess final : public Process {
  public:
    OsResult<uint32_t> wait() override { return 0u; }
};

}  // namespace velkor::test
