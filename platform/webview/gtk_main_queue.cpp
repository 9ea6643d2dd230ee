#include "platform/webview/gtk_main_queue.h"

#include <glib.h>

namespace velkor::webview {

void MainQueue::post(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    tasks_.push_back(std::move(task));
    if (scheduled_) return;
    scheduled_ = true;
    // The idle source holds the queue until it has run.
    g_idle_add_full(G_PRIORITY_DEFAULT, &MainQueue::drain,
                    new std::shared_ptr<MainQueue>(shared_from_this()),
                    [](gpointer held) { delete static_cast<std::shared_ptr<MainQueue>*>(held); });
}

void MainQueue::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    tasks_.clear();
}

bool MainQueue::closed() {
    std::lock_guard lock(mutex_);
    return closed_;
}

int MainQueue::drain(void* held) {
    MainQueue& self = **static_cast<std::shared_ptr<MainQueue>*>(held);
    for (;;) {
        std::function<void()> task;
        {
            std::lock_guard lock(self.mutex_);
            if (self.tasks_.empty() || self.closed_) {
                self.scheduled_ = false;
                return G_SOURCE_REMOVE;
            }
            task = std::move(self.tasks_.front());
            self.tasks_.pop_front();
        }
        try {
            task();
        } catch (...) {
            // A failing task must not unwind into GLib.
        }
    }
}

}  // namespace velkor::webview
