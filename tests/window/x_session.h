#pragma once
// A private X display for a window test: Xvfb on a free display number (it picks one and tells it
// through -displayfd) with openbox as the window manager, plus helpers to run the X tools and the
// programs under test on it. Everything is killed when the session goes.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_pipe.h"

namespace velkor::test {

struct ToolResult {
    int code = -1;
    std::string output;
};

// Runs a host program to its end and gives its exit code and standard output.
inline ToolResult run_tool(const std::string& program, const std::vector<std::string>& args,
                           const ChildPipe::Env& env = {}) {
    ToolResult result;
    auto child = ChildPipe::start(program, args, env);
    if (!child) {
        result.output = child.error();
        return result;
    }
    (*child)->close_input();
    while (auto piece = (*child)->read_some(1000)) result.output += *piece;
    result.code = (*child)->wait();
    return result;
}

// A program under test whose standard output is read line by line in the background.
class Program {
  public:
    Program(const std::string& program, const std::vector<std::string>& args,
            const ChildPipe::Env& env) {
        auto child = ChildPipe::start(program, args, env);
        if (!child) {
            ADD_FAILURE() << "cannot start " << program << ": " << child.error();
            return;
        }
        child_ = std::move(*child);
        child_->close_input();
        reader_ = std::thread([this] {
            std::string pending;
            while (auto piece = child_->read_some(200)) {
                std::lock_guard lock(mutex_);
                pending += *piece;
                for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
                    lines_.push_back(pending.substr(0, nl));
                    pending.erase(0, nl + 1);
                }
                cv_.notify_all();
            }
            std::lock_guard lock(mutex_);
            if (!pending.empty()) lines_.push_back(pending);
            ended_ = true;
            cv_.notify_all();
        });
    }
    ~Program() {
        if (child_ && !exit_code_) {
            child_->kill();
            child_->wait();
        }
        if (reader_.joinable()) reader_.join();
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    bool started() const { return child_ != nullptr; }

    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // The output lines that are JSON objects, parsed.
    std::vector<nlohmann::json> json_lines() {
        std::vector<nlohmann::json> out;
        for (const auto& line : lines()) {
            auto value = nlohmann::json::parse(line, nullptr, false);
            if (value.is_object()) out.push_back(std::move(value));
        }
        return out;
    }
    // Waits until `count` JSON lines have come; false when the output ends first. No clock: a
    // loaded machine may take minutes, and a program that hangs is ended by CTest's time-out.
    bool wait_json_lines(size_t count) {
        for (;;) {
            if (json_lines().size() >= count) return true;
            std::unique_lock lock(mutex_);
            if (ended_) return false;
            cv_.wait(lock);
        }
    }
    bool ended() {
        std::lock_guard lock(mutex_);
        return ended_;
    }
    // True when the program has ended or ends within the time-out; it is left running otherwise.
    bool ends_within(std::chrono::seconds timeout) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return ended_; });
    }
    // Waits for the program's end (killing it after the time-out, giving -1).
    int wait_exit(std::chrono::seconds timeout = std::chrono::seconds(60)) {
        if (!child_) return -1;
        if (exit_code_) return *exit_code_;
        {
            std::unique_lock lock(mutex_);
            if (!cv_.wait_for(lock, timeout, [&] { return ended_; })) {
                lock.unlock();
                child_->kill();
                child_->wait();
                exit_code_ = -1;
                return -1;
            }
        }
        exit_code_ = child_->wait();
        return *exit_code_;
    }

  private:
    std::unique_ptr<ChildPipe> child_;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
    bool ended_ = false;
    std::optional<int> exit_code_;
};

struct WindowInfo {
    std::string id;
    int x = 0, y = 0, width = 0, height = 0;
};

class XSession {
  public:
    static constexpr int kScreenWidth = 1920;
    static constexpr int kScreenHeight = 1080;

    XSession() {
        auto xvfb = ChildPipe::start(
            "/usr/bin/Xvfb",
            {"-displayfd", "1", "-screen", "0",
             std::to_string(kScreenWidth) + "x" + std::to_string(kScreenHeight) + "x24",
             "-nolisten", "tcp", "-noreset"},
            {});
        if (!xvfb) {
            ADD_FAILURE() << "cannot start Xvfb: " << xvfb.error();
            return;
        }
        xvfb_ = std::move(*xvfb);
        std::string number;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (number.find('\n') == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            auto piece = xvfb_->read_some(500);
            if (!piece) break;
            number += *piece;
        }
        if (number.find('\n') == std::string::npos) {
            ADD_FAILURE() << "Xvfb did not report its display";
            return;
        }
        display_ = ":" + number.substr(0, number.find('\n'));
        auto wm = ChildPipe::start("/usr/bin/openbox", {"--sm-disable"}, env());
        if (!wm) {
            ADD_FAILURE() << "cannot start openbox: " << wm.error();
            return;
        }
        wm_ = std::move(*wm);
        wm_->close_input();
        // The window manager is ready once it has claimed the root window.
        for (int i = 0; i < 200; ++i) {
            if (tool("xprop", {"-root", "_NET_SUPPORTING_WM_CHECK"}).output.find("window id") !=
                std::string::npos) {
                ready_ = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (!ready_) ADD_FAILURE() << "openbox did not start on " << display_;
    }
    ~XSession() {
        if (wm_) {
            wm_->kill();
            wm_->wait();
        }
        if (xvfb_) {
            xvfb_->kill();
            xvfb_->wait();
        }
    }
    XSession(const XSession&) = delete;
    XSession& operator=(const XSession&) = delete;

    bool ready() const { return ready_; }
    const std::string& display() const { return display_; }

    // The environment for programs on this display.
    ChildPipe::Env env() const { return {{"DISPLAY", display_}, {"NO_AT_BRIDGE", "1"}}; }

    // Runs an X tool on this display; one that hangs (e.g. waiting for a window that never
    // becomes active) is ended after 20 s.
    ToolResult tool(const std::string& name, const std::vector<std::string>& args) const {
        std::vector<std::string> bounded = {"20", "/usr/bin/" + name};
        bounded.insert(bounded.end(), args.begin(), args.end());
        return run_tool("/usr/bin/timeout", bounded, env());
    }

    // Visible windows whose title is exactly `title` and whose property line (from xprop) contains
    // `property_text`.
    std::vector<std::string> find_windows(const std::string& title, const std::string& prop,
                                          const std::string& property_text) const {
        std::vector<std::string> found;
        std::istringstream ids(
            tool("xdotool", {"search", "--onlyvisible", "--name", "^" + title + "$"}).output);
        for (std::string id; std::getline(ids, id);) {
            if (id.empty()) continue;
            if (property_text.empty() ||
                tool("xprop", {"-id", id, prop}).output.find(property_text) != std::string::npos) {
                found.push_back(id);
            }
        }
        return found;
    }
    // Such windows, waiting up to the time-out for at least one.
    std::vector<std::string> wait_windows(
        const std::string& title, const std::string& prop, const std::string& property_text,
        std::chrono::seconds timeout = std::chrono::seconds(60)) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        do {
            if (auto found = find_windows(title, prop, property_text); !found.empty()) return found;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        } while (std::chrono::steady_clock::now() < deadline);
        return {};
    }
    // Such windows of `owner`, waiting for at least one while it runs (none once it has ended).
    std::vector<std::string> wait_windows(const std::string& title, const std::string& prop,
                                          const std::string& property_text, Program& owner) const {
        for (;;) {
            const bool ended = owner.ended();
            if (auto found = find_windows(title, prop, property_text); !found.empty()) return found;
            if (ended) return {};
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    // The launcher's main window (role "main") and a message box (a dialog) titled "Velkor".
    std::optional<std::string> wait_main_window(
        std::chrono::seconds timeout = std::chrono::seconds(60)) const {
        auto ids = wait_windows("Velkor", "WM_WINDOW_ROLE", "\"main\"", timeout);
        if (ids.empty()) return std::nullopt;
        return ids.front();
    }
    std::optional<std::string> wait_message_box(
        std::chrono::seconds timeout = std::chrono::seconds(60)) const {
        auto ids =
            wait_windows("Velkor", "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_DIALOG", timeout);
        if (ids.empty()) return std::nullopt;
        return ids.front();
    }
    // Waits until no visible window of that id remains.
    bool wait_gone(const std::string& id,
                   std::chrono::seconds timeout = std::chrono::seconds(30)) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        do {
            if (!viewable(id)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        } while (std::chrono::steady_clock::now() < deadline);
        return false;
    }
    bool viewable(const std::string& id) const {
        auto info = tool("xwininfo", {"-id", id});
        return info.code == 0 && info.output.find("IsViewable") != std::string::npos;
    }

    WindowInfo geometry(const std::string& id) const {
        WindowInfo info{id};
        std::istringstream lines(tool("xwininfo", {"-id", id}).output);
        for (std::string line; std::getline(lines, line);) {
            auto value = [&](const char* key, int& out) {
                if (auto at = line.find(key); at != std::string::npos) {
                    out = std::stoi(line.substr(at + std::string(key).size()));
                }
            };
            value("Absolute upper-left X:", info.x);
            value("Absolute upper-left Y:", info.y);
            value("Width:", info.width);
            value("Height:", info.height);
        }
        return info;
    }

    // Gives the window the input focus and sends it keys (e.g. "Return", "alt+F4").
    void key(const std::string& id, const std::string& keys) const {
        tool("xdotool", {"windowactivate", "--sync", id});
        tool("xdotool", {"key", "--clearmodifiers", keys});
    }
    // Closes the window with alt+F4, pressed again while the program runs on: under load a press
    // can come before the window manager has given the window the focus.
    void close(const std::string& id, Program& program) const {
        for (int press = 0; press < 5; ++press) {
            key(id, "alt+F4");
            if (program.ends_within(std::chrono::seconds(10))) return;
        }
    }

    // Waits until the window shows more than `colors` distinct colours (the page has painted);
    // false once the window is gone. No clock, as for a program's output.
    bool wait_painted(const std::string& id, int colors = 16) const {
        const std::string file = (std::filesystem::temp_directory_path() /
                                  ("velkor-paint-" + display_.substr(1) + ".png"))
                                     .string();
        bool painted = false;
        while (viewable(id)) {
            tool("import", {"-window", id, file});
            const std::string count = tool("identify", {"-format", "%k", file}).output;
            if (!count.empty() && std::atoi(count.c_str()) > colors) {
                painted = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        std::filesystem::remove(file);
        return painted;
    }

    // Writes a screenshot of the whole screen to <build>/artifacts/<name>.png.
    std::string screenshot(const std::string& name) const {
        const std::filesystem::path dir = std::filesystem::path(VELKOR_BUILD_DIR) / "artifacts";
        std::filesystem::create_directories(dir);
        const std::string file = (dir / (name + ".png")).string();
        tool("import", {"-window", "root", file});
        return file;
    }

  private:
    std::unique_ptr<ChildPipe> xvfb_;
    std::unique_ptr<ChildPipe> wm_;
    std::string display_;
    bool ready_ = false;
};

}  // namespace velkor::test
