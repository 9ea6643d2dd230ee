#include "platform/webview/win32_app.h"

namespace velkor::webview {

void UiQueue::attach(HWND window) {
    std::lock_guard lock(mutex_);
    window_ = window;
    if (!tasks_.empty()) wake();
}

void UiQueue::wake() {
    if (woken_ || window_ == nullptr) return;
    woken_ = PostMessageW(window_, kRunPosted, 0, 0) != FALSE;
}

void UiQueue::post(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    tasks_.push_back(std::move(task));
    wake();
}

void UiQueue::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    tasks_.clear();
}

bool UiQueue::closed() {
    std::lock_guard lock(mutex_);
    return closed_;
}

// A task may run a modal loop (the file dialog): while it does, the next message of the queue
// stays pending, so later answers and events still reach the page.
void UiQueue::run_posted() {
    {
        std::lock_guard lock(mutex_);
        woken_ = false;
    }
    for (;;) {
        std::function<void()> task;
        {
            std::lock_guard lock(mutex_);
            if (tasks_.empty() || closed_) return;
            task = std::move(tasks_.front());
            tasks_.pop_front();
            if (!tasks_.empty()) wake();
        }
        try {
            task();
        } catch (...) {
            // A failing task must not unwind into the window procedure.
        }
    }
}

}  // namespace velkor::webview
