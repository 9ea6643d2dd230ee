#pragma once
// A run of the launcher (Velkor.exe or a copy) under wine with the stand-in WebView2 runtime
// (tests/standin/runtime.cpp) as its runtime: the script of each session the runtime plays, and
// what each session recorded, read back as JSON lines.
//
//   StandinRun run(json::array({json::array({{{"do", "measure"}}, {{"do", "close"}}})}));
//   auto exit = run.run(VELKOR_BUILD_DIR "/Velkor.exe");       // start, wait for the end
//   const StandinSession s = run.session(0);
//   s.first("measure")["window"]["client"]                     // what it recorded
//
// Each process that loads the runtime takes the next session (0, 1, ...); a process that the
// launcher starts itself (the installed copy) inherits the environment and so the run.
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

namespace velkor::test {

// What one session recorded, in order.
struct StandinSession {
    std::vector<nlohmann::json> entries;
    // Entries of one type.
    std::vector<nlohmann::json> all(const std::string& type) const;
    // The first entry of a type, or null.
    nlohmann::json first(const std::string& type) const;
    // The index of the first entry of a type in `entries`, or -1.
    int index_of(const std::string& type) const;
    // The process that played the session, or 0.
    long pid() const;
    // The answer to the session's call of cmd (its n-th call of it), or null.
    nlohmann::json answer(const std::string& cmd, int n = 0) const;
    // The payloads of the events of that name the launcher posted, in order.
    std::vector<nlohmann::json> events(const std::string& name) const;
};

struct StandinExit {
    int code = -1;  // -1: killed after the time-out
    std::string error_output;
};

inline constexpr std::chrono::seconds kStandinTimeout{180};

class StandinRun {
  public:
    using Env = std::vector<std::pair<std::string, std::string>>;

    // An array with one array of actions per session (tests/standin/runtime.cpp names them).
    explicit StandinRun(const nlohmann::json& sessions);
    // Ends the processes of its sessions that still run (a failed test's leftovers).
    ~StandinRun();
    StandinRun(const StandinRun&) = delete;
    StandinRun& operator=(const StandinRun&) = delete;

    // The variables that make a process of the launcher use the stand-in runtime and this run.
    Env environment() const;
    // Starts program (host path) with args, the inherited environment, environment() and env
    // added, and waits for its end; its standard error is kept.
    StandinExit run(const std::string& program, const std::vector<std::string>& args = {},
                    const Env& env = {}, std::chrono::seconds timeout = kStandinTimeout);
    // Waits for session k to be recorded and for its process to end (false after the time-out:
    // the process is then ended).
    bool wait_session_end(int k, std::chrono::seconds timeout = kStandinTimeout) const;

    // Session k as recorded so far (empty when it never started).
    StandinSession session(int k) const;
    // The number of sessions recorded.
    int session_count() const;
    // The bytes of a body that an "asset" entry names.
    static std::string body(const nlohmann::json& asset);

    const std::filesystem::path& folder() const { return dir_.path; }

  private:
    TempDir dir_{"velkor-standin"};
    std::filesystem::path script_;
};

// The folder that holds the stand-in runtime (EBWebView\x64\EmbeddedBrowserWebView.dll), as a
// host path.
std::string standin_runtime_folder();

}  // namespace velkor::test
