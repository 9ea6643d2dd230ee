#pragma once
// The shared asynchronous run time: a worker pool for command tasks, a blocking pool for file work,
// timers. Command tasks are Asio coroutines.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>

namespace velkor {

asio::thread_pool& worker_pool();    // one thread per logical processor
asio::thread_pool& blocking_pool();  // file checks, decoding, hashing

// Starts a detached task on the worker pool. An exception escaping the task is an internal fault:
// the task ends there, unanswered, and nothing else is disturbed.
void spawn_task(std::function<asio::awaitable<void>()> make_task);

// Number for the run time's texts of failed blocking jobs.
uint64_t next_job_number();

namespace detail {
// Runs one blocking job, turning an escaping exception into the run time's text.
template <class R, class F>
std::expected<R, std::string> run_job(F& f, uint64_t job) noexcept {
    try {
        try {
            if constexpr (std::is_void_v<R>) {
                f();
                return {};
            } else {
                return std::expected<R, std::string>(std::in_place, f());
            }
        } catch (const std::exception& e) {
            return std::unexpected("task " + std::to_string(job) + " panicked with message " +
                                   e.what());
        }
    } catch (...) {
        return std::unexpected("task " + std::to_string(job) + " panicked");
    }
}
}  // namespace detail

// Runs f() on the blocking pool and resumes the awaiting task on its own executor. The outer
// expected fails with the run time's text when the job itself ended abnormally:
// "task N panicked", "task N panicked with message M". f may return void, a value or a
// std::expected (which then arrives nested, untouched).
//
// GCC 12 destroys an object twice when it is made by aggregate initialisation inside a co_await
// expression: a lambda with captures, or a braced aggregate such as `Job{...}`. So a job lambda
// that owns something (a string, a shared_ptr) is made in a statement of its own and moved in by
// name. Temporaries of classes with constructors (std::string, std::optional, std::shared_ptr)
// are safe there: `co_await client.get(base + path)` is fine.
template <class F>
auto run_blocking(F f) -> asio::awaitable<std::expected<std::invoke_result_t<F&>, std::string>> {
    using R = std::invoke_result_t<F&>;
    using Outcome = std::expected<R, std::string>;
    const uint64_t job = next_job_number();
    asio::any_io_executor executor = co_await asio::this_coro::executor;
    // The initiation captures plain pointers into this frame, which outlives the operation; the
    // job itself moves once, into the handler posted to the blocking pool.
    F* job_fn = &f;
    asio::any_io_executor* resume_on = &executor;
    auto operation = asio::async_initiate<decltype(asio::use_awaitable), void(Outcome)>(
        [job_fn, job, resume_on](auto handler) {
            asio::post(blocking_pool(), [f = std::move(*job_fn), job, resume_on = *resume_on,
                                         handler = std::move(handler)]() mutable {
                auto result = std::make_shared<Outcome>(detail::run_job<R>(f, job));
                asio::post(resume_on, [handler = std::move(handler), result]() mutable {
                    std::move(handler)(std::move(*result));
                });
            });
        },
        asio::use_awaitable);
    Outcome outcome = co_await std::move(operation);
    co_return outcome;
}

}  // namespace velkor
