/*
 * Runs the driver as a child, writes newline-terminated JSON commands to its input, and parses its
 * output on a reader thread. The reader appends each parsed line to lines_ and raw_lines_ under
 * mutex_ and wakes cv_. The waiting methods search those lines under the same lock, matching
 * answers to call ids by their "id" field. wait_exit marks the child as exited so the reader
 * drains the pipe. The destructor kills the child, stops and joins the reader, and removes the
 * standard-error file.
 */
#include "support/invoke_session.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <exception>
#include <future>
#include <random>

#include "support/process_memory.h"
#include "support/temp_dir.h"

namespace velkor::test {
namespace {

// Two random_device draws make it unlikely that sessions running at once share a file name.
std::filesystem::path new_error_file() {
    std::random_device rd;
    return std::filesystem::temp_directory_path() /
           ("velkor-invoke-" + std::to_string(rd()) + std::to_string(rd()) + ".err");
}

}  // namespace

InvokeSession::InvokeSession() : InvokeSession(Options{}) {}

InvokeSession::InvokeSession(Options options) : error_file_(new_error_file()) {
    // Test pairs are appended after the default, so a test's own VELKOR_LOG_ATTEMPTS comes later
    // in the list.
    ChildPipe::Env env{{"VELKOR_LOG_ATTEMPTS", "1"}};
    env.insert(env.end(), options.env.begin(), options.env.end());
    auto child = ChildPipe::start(options.program, options.args, env, error_file_.string());
    if (!child) {
        // With no child, output_ended_ lets each wait return at once instead of running out its
        // time-out.
        ADD_FAILURE() << child.error();
        output_ended_ = true;
        return;
    }
    child_ = std::move(*child);
    // Started only after child_ is set, because read_output dereferences child_ without checking
    // it.
    reader_ = std::thread([this] { read_output(); });
}

InvokeSession::~InvokeSession() {
    if (child_) {
        child_->close_input();
        child_->kill();
        child_->wait();
    }
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    if (reader_.joinable()) reader_.join();
    // The standard-error file is printed only when the current test has failed, and before the
    // file is removed below.
    if (::testing::Test::HasFailure()) {
        try {
            const std::string text = error_output();
            if (!text.empty()) std::printf("velkor-invoke's standard error:\n%s", text.c_str());
        } catch (const std::exception& e) {
            std::printf("%s\n", e.what());
        }
        std::fflush(stdout);
    }
    std::error_code ec;
    std::filesystem::remove(error_file_, ec);
}

// Loops until stop_, a failed read, or an empty read after child_exited_. Incoming bytes are split
// at each LF, and a line that is not JSON fails the test and is dropped. For example, the pieces
// {"id":1, and "ok":2}\n{ give one stored line and leave { pending.
void InvokeSession::read_output() {
    std::string pending;
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (stop_) break;
        }
        auto piece = child_->read_some(50);
        if (!piece) break;
        // Without child_exited_, an empty piece only means nothing has arrived yet, and reading
        // goes on.
        if (piece->empty()) {
            std::lock_guard lock(mutex_);
            if (child_exited_) break;
            continue;
        }
        pending += *piece;
        size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            auto parsed = nlohmann::json::parse(line, nullptr, false);
            if (parsed.is_discarded()) {
                ADD_FAILURE() << "velkor-invoke printed a line that is not JSON: " << line;
                continue;
            }
            std::lock_guard lock(mutex_);
            // The last {"exit": N} line wins. A non-integer exit value is kept as a line but not
            // as the code.
            if (parsed.is_object() && parsed.contains("exit") && parsed["exit"].is_number_integer())
                exit_code_ = parsed["exit"].get<int>();
            lines_.push_back(std::move(parsed));
            raw_lines_.push_back(std::move(line));
            cv_.notify_all();
        }
    }
    std::lock_guard lock(mutex_);
    if (!pending.empty()) ADD_FAILURE() << "velkor-invoke left an unfinished line: " << pending;
    output_ended_ = true;
    cv_.notify_all();
}

int InvokeSession::send(std::string_view cmd, const nlohmann::json& args) {
    nlohmann::json line{{"cmd", cmd}, {"args", args}};
    return send_raw(line.dump(), true);
}

int InvokeSession::send_without_args(std::string_view cmd) {
    nlohmann::json line{{"cmd", cmd}};
    return send_raw(line.dump(), true);
}

// next_id_ advances only for counted lines, so a raw line sent between two calls leaves their ids
// consecutive, such as 1 and 2.
int InvokeSession::send_raw(std::string_view line, bool counts_as_call) {
    int id = 0;
    {
        std::lock_guard lock(mutex_);
        if (counts_as_call) id = next_id_++;
    }
    std::string text(line);
    text += '\n';
    if (!child_ || !child_->write(text))
        ADD_FAILURE() << "velkor-invoke does not take input: " << line;
    return id;
}

// The caller holds mutex_. Takes the first line whose "id" equals id. A matching line with neither
// "ok" nor "err" gives answered true, ok false and an empty error.
std::optional<InvokeSession::Reply> InvokeSession::find_answer(int id) {
    for (const auto& l : lines_) {
        if (!l.is_object() || !l.contains("id") || l["id"] != id) continue;
        Reply r;
        r.answered = true;
        if (l.contains("ok")) {
            r.ok = true;
            r.value = l["ok"];
        } else if (l.contains("err")) {
            r.value = l["err"];
            r.error = l["err"].is_string() ? l["err"].get<std::string>() : l["err"].dump();
        }
        return r;
    }
    return std::nullopt;
}

InvokeSession::Reply InvokeSession::wait_answer(int id, std::chrono::seconds timeout) {
    std::unique_lock lock(mutex_);
    std::optional<Reply> reply;
    // The predicate runs under the lock each time the wait wakes and keeps the match in reply, so
    // an answer that arrives just as time runs out is still returned.
    cv_.wait_for(lock, timeout, [&] {
        reply = find_answer(id);
        return reply.has_value() || output_ended_;
    });
    if (reply) return *reply;
    lock.unlock();
    fail_wait("the answer of call " + std::to_string(id));
    Reply none;
    none.error = "no answer";
    return none;
}

InvokeSession::Reply InvokeSession::call(std::string_view cmd, const nlohmann::json& args,
                                         std::chrono::seconds timeout) {
    return wait_answer(send(cmd, args), timeout);
}

std::optional<InvokeSession::Reply> InvokeSession::answer_now(int id) {
    std::lock_guard lock(mutex_);
    return find_answer(id);
}

std::vector<nlohmann::json> InvokeSession::events() {
    std::lock_guard lock(mutex_);
    std::vector<nlohmann::json> out;
    for (const auto& l : lines_)
        if (l.is_object() && l.contains("event")) out.push_back(l);
    return out;
}

std::vector<nlohmann::json> InvokeSession::lines() {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::vector<std::string> InvokeSession::raw_lines() {
    std::lock_guard lock(mutex_);
    return raw_lines_;
}

void InvokeSession::fail_wait(const std::string& what) {
    std::string seen;
    {
        std::lock_guard lock(mutex_);
        for (const auto& l : lines_) seen += "\n  " + l.dump();
    }
    ADD_FAILURE() << "velkor-invoke gave no " << what << " (lines so far:" << seen
                  << ")\nits standard error so far:\n"
                  << error_output();
}

void InvokeSession::close_input() {
    if (child_) child_->close_input();
}

int InvokeSession::wait_exit(std::chrono::seconds timeout) {
    if (!child_) return -1;
    // The first result is cached, so later calls return the same code without waiting again.
    if (exit_status_) return *exit_status_;
    child_->close_input();
    // The wait runs on its own thread so that the time-out can be enforced. After a time-out, the
    // kill lets that wait finish before the future is discarded.
    auto status = std::async(std::launch::async, [this] { return child_->wait(); });
    if (status.wait_for(timeout) != std::future_status::ready) {
        ADD_FAILURE() << "velkor-invoke did not exit within " << timeout.count() << " s";
        child_->kill();
        status.wait();
        return -1;
    }
    const int code = status.get();
    std::unique_lock lock(mutex_);
    child_exited_ = true;
    // Lines still in the pipe are read before the exit code is handed out.
    cv_.wait_for(lock, timeout, [&] { return output_ended_; });
    exit_status_ = code;
    return code;
}

std::optional<int> InvokeSession::exit_line() {
    std::lock_guard lock(mutex_);
    return exit_code_;
}

uint64_t InvokeSession::peak_memory() const {
    return child_ ? test::peak_memory(child_->id()) : 0;
}

long InvokeSession::process_id() const {
    return child_ ? child_->id() : 0;
}

std::string InvokeSession::error_output() const {
    // A driver that never started wrote none.
    std::string text = read_file_if_exists(error_file_).value_or("");
    // The driver's standard error is in text mode on Windows.
    std::erase(text, '\r');
    return text;
}

}  // namespace velkor::test
