#include "shell/runtime.h"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <thread>

namespace velkor {
namespace {

unsigned logical_processors() {
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

// The pools live as long as the process and are never destroyed: joining them at exit would wait
// for whatever job still runs (a long hash, a stuck transfer) and hold the exit up.
asio::thread_pool& worker_pool() {
    static auto* pool = new asio::thread_pool(logical_processors());
    return *pool;
}

asio::thread_pool& blocking_pool() {
    static auto* pool = new asio::thread_pool(std::max(8u, 2 * logical_processors()));
    return *pool;
}

void spawn_task(std::function<asio::awaitable<void>()> make_task) {
    try {
        // co_spawn keeps the function object in the task's frame until the task ends, so a
        // coroutine lambda's captures outlive every suspension.
        asio::co_spawn(worker_pool().get_executor(), std::move(make_task), [](std::exception_ptr) {
            // An internal fault: the task is over, unanswered; nothing else is touched.
        });
    } catch (...) {
        // The task could not even be started (no memory): it ends before it began.
    }
}

uint64_t next_job_number() {
    static std::atomic<uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace velkor
