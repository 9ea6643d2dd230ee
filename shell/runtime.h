#pragma once
// The shared asynchronous run time: a worker pool for command tasks, a blocking pool for file work,
// timers. Command tasks are Asio coroutines.
#include <atomic>
#include <exception>
#include <expected>
#include <functional>
#include <string>
#include <type_traits>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

namespace velkor {

asio::thread_pool& worker_pool();    // one thread per logical processor
asio::thread_pool& blocking_pool();  // file checks, decoding, hashing

// Starts a detached task on the worker pool. An exception escaping the task is an internal fault:
// the task ends there, unanswered, and nothing else is disturbed.
void spawn_task(std::function<asio::awaitable<void>()> make_task);

// Number for the run time's texts of failed blocking jobs.
uint64_t next_job_number();

// Runs f() on the blocking pool and resumes the awaiting task on a worker thread. The outer
// expected fails with the run time's text when the job itself ended abnormally:
// "task N panicked", "task N panicked with message M".
template <class F>
auto run_blocking(F f) -> asio::awaitable<std::expected<std::invoke_result_t<F>, std::string>> {
    using R = std::invoke_result_t<F>;
    const uint64_t job = next_job_number();
    auto outcome = co_await asio::async_initiate<decltype(asio::use_awaitable),
                                                  void(std::expected<R, std::string>)>(
        [f = std::move(f), job](auto handler) mutable {
            auto work = asio::make_work_guard(worker_pool());
            asio::post(blocking_pool(), [f = std::move(f), job, handler = std::move(handler),
                                         work = std::move(work)]() mutable {
                std::expected<R, std::string> result = std::unexpected(std::string());
                try {
                    result = f();
                } catch (const std::exception& e) {
                    result = std::unexpected("task " + std::to_string(job) +
                                             " panicked with message " + e.what());
                } catch (...) {
                    result = std::unexpected("task " + std::to_string(job) + " panicked");
                }
                asio::post(worker_pool(), [handler = std::move(handler),
                                           result = std::move(result)]() mutable {
                    std::move(handler)(std::move(result));
                });
            });
        },
        asio::use_awaitable);
    co_return outcome;
}

}  // namespace velkor
