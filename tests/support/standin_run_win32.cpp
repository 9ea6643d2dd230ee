#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "support/child_pipe.h"
#include "support/standin_run.h"

namespace velkor::test {

namespace fs = std::filesystem;
using nlohmann::json;

std::vector<json> StandinSession::all(const std::string& type) const {
    std::vector<json> found;
    for (const auto& e : entries)
        if (e.value("type", "") == type) found.push_back(e);
    return found;
}

json StandinSession::first(const std::string& type) const {
    for (const auto& e : entries)
        if (e.value("type", "") == type) return e;
    return nullptr;
}

int StandinSession::index_of(const std::string& type) const {
    for (size_t i = 0; i < entries.size(); ++i)
        if (entries[i].value("type", "") == type) return static_cast<int>(i);
    return -1;
}

long StandinSession::pid() const {
    return entries.empty() ? 0 : entries.front().value("pid", 0L);
}

json StandinSession::answer(const std::string& cmd, int n) const {
    for (const auto& e : all("answer")) {
        if (e.value("cmd", "") == cmd && n-- == 0) return e;
    }
    return nullptr;
}

std::vector<json> StandinSession::events(const std::string& name) const {
    std::vector<json> payloads;
    for (const auto& e : all("posted")) {
        const json& m = e["message"];
        if (m.is_object() && m.value("event", "") == name) payloads.push_back(m["payload"]);
    }
    return payloads;
}

StandinRun::StandinRun(const json& sessions) : script_(dir_.path / "script.json") {
    fs::create_directories(dir_.path / "log");
    std::ofstream(script_, std::ios::binary) << json{{"sessions", sessions}}.dump(2);
}

StandinRun::~StandinRun() {
    for (int k = 0; k < session_count(); ++k) {
        const long pid = session(k).pid();
        HANDLE process =
            pid ? OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid))
                : nullptr;
        if (process == nullptr) continue;
        if (WaitForSingleObject(process, 0) == WAIT_TIMEOUT) {
            TerminateProcess(process, 1);
            WaitForSingleObject(process, 10000);
        }
        CloseHandle(process);
    }
}

StandinRun::Env StandinRun::environment() const {
    return {{"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", standin_runtime_folder()},
            {"VELKOR_STANDIN_DIR", (dir_.path / "log").string()},
            {"VELKOR_STANDIN_SCRIPT", script_.string()}};
}

StandinExit StandinRun::run(const std::string& program, const std::vector<std::string>& args,
                            const Env& env, std::chrono::seconds timeout) {
    StandinExit exit;
    Env all = environment();
    all.insert(all.end(), env.begin(), env.end());
    const fs::path error_file = dir_.path / ("stderr-" + std::to_string(session_count()) + ".txt");
    auto child = ChildPipe::start(program, args, all, error_file.string());
    if (!child) {
        ADD_FAILURE() << child.error();
        return exit;
    }
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>((*child)->id()));
    const DWORD waited =
        process ? WaitForSingleObject(process, static_cast<DWORD>(timeout.count() * 1000))
                : WAIT_FAILED;
    if (process) CloseHandle(process);
    if (waited != WAIT_OBJECT_0) {
        ADD_FAILURE() << program << " did not end within " << timeout.count() << " s";
        (*child)->kill();
    } else {
        exit.code = (*child)->wait();
    }
    (*child)->wait();
    exit.error_output = read_file(error_file);
    return exit;
}

bool StandinRun::wait_session_end(int k, std::chrono::seconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    long pid = 0;
    while ((pid = session(k).pid()) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ADD_FAILURE() << "session " << k << " did not start within " << timeout.count() << " s";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr) return true;  // it has ended already
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    const bool ended =
        WaitForSingleObject(process, static_cast<DWORD>(std::max<long long>(left.count(), 0))) ==
        WAIT_OBJECT_0;
    if (!ended) {
        ADD_FAILURE() << "session " << k << " (process " << pid << ") did not end within "
                      << timeout.count() << " s";
        TerminateProcess(process, 1);
        WaitForSingleObject(process, INFINITE);
    }
    CloseHandle(process);
    return ended;
}

StandinSession StandinRun::session(int k) const {
    StandinSession s;
    // A session that has not started has no log yet.
    std::istringstream in(
        read_file_if_exists(dir_.path / "log" / ("session-" + std::to_string(k) + ".jsonl"))
            .value_or(""));
    std::string line;
    while (std::getline(in, line)) {
        json entry = json::parse(line, nullptr, false);
        // A line being written has no end yet.
        if (!entry.is_discarded()) s.entries.push_back(std::move(entry));
    }
    return s;
}

int StandinRun::session_count() const {
    int k = 0;
    while (fs::exists(dir_.path / "log" / ("session-" + std::to_string(k) + ".jsonl"))) ++k;
    return k;
}

std::string StandinRun::body(const json& asset) {
    return read_file(fs::path(asset.value("body_file", "")));
}

std::string standin_runtime_folder() {
    std::string folder = VELKOR_BUILD_DIR "/standin-runtime";
    for (char& c : folder)
        if (c == '/') c = '\\';
    return folder;
}

}  // namespace velkor::test
