#pragma once
// Runs a task on a pool and waits here for its value. The completion runs on the pool's own
// thread: asio::use_future would hand it to asio's system context, whose threads may still be
// posting when the test program ends and the context is destroyed.
//
//   auto needed = velkor::test::run_on(worker_pool(), spawn_local_check(manifest, false));
#include <asio/co_spawn.hpp>
#include <exception>
#include <future>
#include <memory>

namespace velkor::test {

template <class T, class Executor>
T run_on(Executor&& executor, asio::awaitable<T> task) {
    // The handler owns the promise, so the pool's thread never touches this frame after waking it.
    auto done = std::make_shared<std::promise<T>>();
    auto result = done->get_future();
    asio::co_spawn(std::forward<Executor>(executor), std::move(task),
                   [done](std::exception_ptr fault, T value) {
                       if (fault)
                           done->set_exception(fault);
                       else
                           done->set_value(std::move(value));
                   });
    return result.get();
}

}  // namespace velkor::test
