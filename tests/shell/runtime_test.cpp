/*
 * These tests cover the task runtime. spawn_task starts a coroutine on the worker pool, and
 * run_blocking runs a plain job on a separate blocking pool, handing its result back as a
 * std::expected whose error is a text. The run_task helper connects a coroutine body to the test
 * thread through a shared promise and waits up to 60 seconds for it. The tests check plain and
 * void results, that a job's own expected comes back nested, and that a throwing job becomes a
 * numbered error text. They also check that blocked jobs leave workers free, that a faulting task
 * stops nothing else, and that each captured object and temporary is destroyed once.
 */
#include "shell/runtime.h"

#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>

namespace velkor {
namespace {

using namespace std::chrono_literals;

// Job lambdas are made outside co_await expressions, as runtime.h asks of owning captures.

// Runs body as a task and gives what it produced.
template <class T>
T run_task(std::function<asio::awaitable<T>()> body) {
    // The promise is held in a shared_ptr so the spawned lambda's copy keeps it alive for as long
    // as the task runs, whichever side finishes first.
    auto done = std::make_shared<std::promise<T>>();
    auto result = done->get_future();
    spawn_task([body, done]() -> asio::awaitable<void> {
        // body() is called before the co_await so the awaitable it returns is a named local that
        // lives across the suspension.
        auto work = body();
        T value = co_await std::move(work);
        done->set_value(std::move(value));
    });
    // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions
    // returning void.
    EXPECT_EQ(result.wait_for(60s), std::future_status::ready);
    return result.get();
}

TEST(RunBlocking, GivesTheValueOfTheJob) {
    auto got = run_task<std::expected<int, std::string>>(
        []() -> asio::awaitable<std::expected<int, std::string>> {
            // The job runs on the blocking pool, and its int comes back wrapped as expected<int,
            // string>.
            auto job = run_blocking([] { return 42; });
            co_return co_await std::move(job);
        });
    // std::expected compares equal to a plain value when it holds a value equal to it.
    EXPECT_EQ(got, 42);
}

TEST(RunBlocking, WorksForJobsWithoutAResult) {
    // The flag is shared and atomic because the job sets it on a blocking-pool thread while the
    // test thread reads it.
    auto ran = std::make_shared<std::atomic<bool>>(false);
    auto got = run_task<bool>([ran]() -> asio::awaitable<bool> {
        auto job = run_blocking([ran] { *ran = true; });
        // A job returning void yields expected<void, string>, which holds a value when the job
        // returned normally.
        std::expected<void, std::string> r = co_await std::move(job);
        co_return r.has_value();
    });
    EXPECT_TRUE(got);
    EXPECT_TRUE(*ran);
}

TEST(RunBlocking, PassesAJobsOwnFailureThroughUntouched) {
    using Inner = std::expected<std::string, std::string>;
    auto got = run_task<std::expected<Inner, std::string>>(
        []() -> asio::awaitable<std::expected<Inner, std::string>> {
            // The job's own expected is wrapped in a second one, so the outer part succeeds and
            // the job's "disk full" stays in the inner error, apart from the runtime's failures.
            auto job = run_blocking([]() -> Inner { return std::unexpected("disk full"); });
            co_return co_await std::move(job);
        });
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->error(), "disk full");
}

// A job that throws gives "task N panicked", with " with message ..." added only for a
// std::exception. The number grows with each job, which the final check shows by comparing two
// jobs.
TEST(RunBlocking, ReportsAJobThatEndsAbnormallyWithItsNumber) {
    auto got = run_task<std::pair<std::string, std::string>>(
        []() -> asio::awaitable<std::pair<std::string, std::string>> {
            auto first = run_blocking([]() -> int { throw std::runtime_error("boom"); });
            auto a = co_await std::move(first);
            // An int is not a std::exception and carries no message, so the second text ends after
            // "panicked".
            auto second = run_blocking([]() -> int { throw 7; });
            auto b = co_await std::move(second);
            co_return std::pair{a.error(), b.error()};
        });
    std::smatch m1, m2;
    ASSERT_TRUE(
        std::regex_match(got.first, m1, std::regex(R"(task (\d+) panicked with message boom)")))
        << got.first;
    ASSERT_TRUE(std::regex_match(got.second, m2, std::regex(R"(task (\d+) panicked)")))
        << got.second;
    // The second job was started later, so its number must be the larger one.
    EXPECT_LT(std::stoull(m1[1]), std::stoull(m2[1]));
}

TEST(RunBlocking, KeepsTheWorkersFreeWhileJobsBlock) {
    // More blocked jobs than worker threads: they are released by a task that can run only on a
    // free worker.
    auto release = std::make_shared<std::promise<void>>();
    auto released = release->get_future().share();
    // hardware_concurrency may return 0, so max makes it at least 1; the +1 gives one job more
    // than that, for example 9 jobs on 8 threads.
    const unsigned jobs = std::max(1u, std::thread::hardware_concurrency()) + 1;
    std::vector<std::future<bool>> results;
    for (unsigned i = 0; i < jobs; ++i) {
        auto done = std::make_shared<std::promise<bool>>();
        results.push_back(done->get_future());
        spawn_task([released, done]() -> asio::awaitable<void> {
            auto job = run_blocking(
                [released] { return released.wait_for(60s) == std::future_status::ready; });
            auto r = co_await std::move(job);
            // value_or(false) counts a runtime error the same as a timeout.
            done->set_value(r.value_or(false));
        });
    }
    // The release waits on a 10 ms timer on the worker executor. If the blocked jobs held every
    // worker, it could never run, and each job would time out with false.
    spawn_task([release]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 10ms);
        auto wait = timer.async_wait(asio::use_awaitable);
        co_await std::move(wait);
        release->set_value();
    });
    for (auto& r : results) {
        ASSERT_EQ(r.wait_for(60s), std::future_status::ready);
        EXPECT_TRUE(r.get());
    }
}

TEST(SpawnTask, AFaultEndsOnlyThatTask) {
    // Three rounds of both kinds of fault make it likely that every worker thread has met one.
    for (int i = 0; i < 3; ++i) {
        spawn_task([]() -> asio::awaitable<void> {
            // The throw happens inside the running coroutine; co_return is what makes this lambda
            // a coroutine at all.
            throw std::runtime_error("internal fault");
            co_return;
        });
        spawn_task(
            []() -> asio::awaitable<void> { throw 1; });  // throws before any coroutine exists
    }
    // Timers on the worker pool and further tasks still run.
    auto got = run_task<int>([]() -> asio::awaitable<int> {
        // A timer completing on the worker pool after the faults shows the pool is still serving
        // work.
        asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
        auto wait = timer.async_wait(asio::use_awaitable);
        co_await std::move(wait);
        co_return 5;
    });
    EXPECT_EQ(got, 5);
}

TEST(SpawnTask, KeepsTheLambdasCapturesAliveAcrossWaits) {
    auto done = std::make_shared<std::promise<std::string>>();
    auto result = done->get_future();
    // 1000 characters is far past any small-string buffer, so the text lives on the heap and
    // depends on the captured copy staying alive.
    std::string text(1000, 'x');
    spawn_task([text, done]() -> asio::awaitable<void> {
        // The job sleeps 1 ms so the task really suspends before it reads the capture.
        auto job = run_blocking([] { std::this_thread::sleep_for(1ms); });
        co_await std::move(job);
        done->set_value(text);
    });
    ASSERT_EQ(result.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(result.get(), text);
}

// Counts its live copies; it has constructors, so it is the kind of temporary runtime.h allows
// inside a co_await expression.
struct Counted {
    // An inline static counter is shared by every test in the program. It is atomic because copies
    // may be destroyed on blocking-pool threads.
    static inline std::atomic<int> alive{0};
    std::string text = std::string(100, 'c');
    Counted() { ++alive; }
    Counted(const Counted& other) : text(other.text) { ++alive; }
    // A moved-from object also runs the destructor, so moves count as new live objects; every
    // constructor is then paired with exactly one decrement.
    Counted(Counted&& other) noexcept : text(std::move(other.text)) { ++alive; }
    ~Counted() { --alive; }
};

// Counted is taken by value, so the coroutine frame owns its own copy.
asio::awaitable<size_t> length_of(Counted c) {
    co_return c.text.size();
}
asio::awaitable<size_t> length_of_text(std::string text) {
    co_return text.size();
}

TEST(RunBlocking, TheAwaitPatternsTheCodeUsesDestroyEachObjectOnce) {
    const std::string base(100, 'b');
    auto got = run_task<size_t>([&base]() -> asio::awaitable<size_t> {
        // A temporary Counted inside the co_await expression is the pattern runtime.h allows for
        // types with constructors.
        size_t sum = co_await length_of(Counted{});
        // The argument is a temporary string of 100 + 14 = 114 characters.
        sum += co_await length_of_text(base + "/manifest.json");
        // The job is built outside the co_await with a Counted captured by value, and is then
        // moved into run_blocking.
        auto job = [c = Counted{}] { return c.text.size(); };
        auto outcome = co_await run_blocking(std::move(job));
        sum += outcome.value_or(0);
        co_return sum;
    });
    // 100 from the first Counted, 114 from the string and 100 from the job's capture give 314.
    EXPECT_EQ(got, 100u + 114u + 100u);
    // The blocking pool may release its copy of the job just after the answer arrived; a second
    // destruction would take the count below zero.
    for (int i = 0; i < 200 && Counted::alive.load() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The loop above gives the blocking pool up to 200 × 10 ms = 2 s to release its copy before
    // the count is checked.
    EXPECT_EQ(Counted::alive.load(), 0);
}

}  // namespace
}  // namespace velkor
