#pragma once
// Programs that a process of a test started and left running when it ended, such as the hidden
// cmd that removes an uninstalled launcher once it has gone. Made before that process starts:
//
//   test::LeftRunning left;
//   InvokeSession s(...);
//   ... s.wait_exit();
//   EXPECT_TRUE(left.wait_for_programs_of(pid, std::chrono::seconds(60)));
#include <chrono>

namespace velkor::test {

class LeftRunning {
  public:
    // On Linux this process becomes the one that programs left behind by its descendants are
    // handed to, so that it can wait for them.
    LeftRunning();
    ~LeftRunning();
    LeftRunning(const LeftRunning&) = delete;
    LeftRunning& operator=(const LeftRunning&) = delete;

    // Waits until the programs that process `parent` (ended, its own end already waited for)
    // started have ended; false when one still runs after the time-out. On Linux it waits for
    // every child this process has left, whoever started it.
    bool wait_for_programs_of(long parent, std::chrono::milliseconds timeout);
};

}  // namespace velkor::test
