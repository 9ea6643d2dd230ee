#pragma once
// A test's session with the headless command driver (velkor-invoke), the real dispatcher behind
// it. The driver inherits the test's environment (VELKOR_PREFIX of a TempPrefix included), with
// VELKOR_LOG_ATTEMPTS=1 added; its standard error goes to a file, shown when the test fails.
//
//   InvokeSession s({.args = {"--site-base", base}});
//   auto r = s.call("free_space", {{"path", "C:\\"}});   // send one call and wait for its answer
//   EXPECT_TRUE(r.ok) << r.error;                       // r.value: the "ok" JSON value
//   int id = s.send("check", {{"full", false}});       // send without waiting ...
//   auto a = s.wait_answer(id);                         // ... and wait later
//   s.events();                                         // {"event":..,"payload":..} lines so far
//   EXPECT_EQ(s.wait_exit(), 0);                        // closes input, waits for the exit code
//   s.error_output();                                   // its standard error so far
//
// Every wait has a time-out (60 s by default); running out of time fails the test (ADD_FAILURE)
// and gives a reply with answered == false instead of hanging.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/child_pipe.h"

namespace velkor::test {

inline constexpr std::chrono::seconds kInvokeTimeout{60};

class InvokeSession {
  public:
    struct Options {
        std::vector<std::string> args{};  // driver options and further command-line arguments
        std::vector<std::pair<std::string, std::string>>
            env{};  // added to the inherited environment (replacing VELKOR_LOG_ATTEMPTS too)
        std::string program =
            VELKOR_BUILD_DIR "/velkor-invoke" VELKOR_EXE_SUFFIX;  // host path of the driver to run
    };

    struct Reply {
        bool answered = false;  // false: no answer within the time-out
        bool ok = false;
        nlohmann::json value;  // the "ok" value (ok) or the "err" string (not ok)
        std::string error;     // the "err" text; empty when ok
    };

    InvokeSession();
    explicit InvokeSession(Options options);
    ~InvokeSession();  // kills the driver if it still runs
    InvokeSession(const InvokeSession&) = delete;
    InvokeSession& operator=(const InvokeSession&) = delete;

    // Sends {"cmd": cmd, "args": args} and gives the call's id (1, 2, ... in the order sent).
    int send(std::string_view cmd, const nlohmann::json& args = nlohmann::json::object());
    // Sends {"cmd": cmd} without "args".
    int send_without_args(std::string_view cmd);
    // Sends one line as it is (a newline is added); counts as a call when counts_as_call.
    int send_raw(std::string_view line, bool counts_as_call = false);

    Reply wait_answer(int id, std::chrono::seconds timeout = kInvokeTimeout);
    Reply call(std::string_view cmd, const nlohmann::json& args = nlohmann::json::object(),
               std::chrono::seconds timeout = kInvokeTimeout);
    // The answer of id if it has come already (no waiting).
    std::optional<Reply> answer_now(int id);

    // Event lines so far, each {"event": NAME, "payload": VALUE}.
    std::vector<nlohmann::json> events();
    // Every output line so far, parsed, in order (objects with sorted keys).
    std::vector<nlohmann::json> lines();
    // The same lines as printed (to see key order and compactness).
    std::vector<std::string> raw_lines();
    // Waits until the driver has printed a line for which pred is true; false on time-out (fails).
    template <class Pred>
    bool wait_line(Pred pred, std::chrono::seconds timeout = kInvokeTimeout) {
        std::unique_lock lock(mutex_);
        auto found = [&] {
            for (const auto& l : lines_)
                if (pred(l)) return true;
            return false;
        };
        if (cv_.wait_for(lock, timeout, [&] { return found() || output_ended_; }) && found())
            return true;
        lock.unlock();  // fail_wait takes the lock itself
        fail_wait("the expected line");
        return false;
    }

    void close_input();
    // Closes the input and waits for the driver's exit code; -1 (and a failure) after the
    // time-out, the driver then killed.
    int wait_exit(std::chrono::seconds timeout = kInvokeTimeout);
    // The code of the {"exit": CODE} line, when the driver printed one.
    std::optional<int> exit_line();
    // The driver's peak memory so far (support/process_memory.h), in bytes; 0 when it cannot be
    // read.
    uint64_t peak_memory() const;
    // The driver's process id (0 before it started).
    long process_id() const;
    // What the driver has written to its standard error so far (lines end in LF), such as
    // "velkor: attempt 1 of 3 failed: PATH: ERROR" for each failed attempt.
    std::string error_output() const;

  private:
    void read_output();
    void fail_wait(const std::string& what);
    std::optional<Reply> find_answer(int id);

    std::filesystem::path error_file_;
    std::unique_ptr<ChildPipe> child_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<nlohmann::json> lines_;
    std::vector<std::string> raw_lines_;
    bool output_ended_ = false;
    bool stop_ = false;
    bool child_exited_ = false;  // the reader then stops once the pipe is drained
    int next_id_ = 1;
    std::optional<int> exit_code_;
    std::optional<int> exit_status_;
    std::thread reader_;
};

}  // namespace velkor::test
