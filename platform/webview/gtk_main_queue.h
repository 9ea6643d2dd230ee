#pragma once
// Work handed to the GTK main loop from any thread, run there in the order it was posted.
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace velkor::webview {

class MainQueue : public std::enable_shared_from_this<MainQueue> {
  public:
    static std::shared_ptr<MainQueue> create() {
        return std::shared_ptr<MainQueue>(new MainQueue());
    }

    void post(std::function<void()> task);
    // Drops everything posted and everything posted from now on (the process is ending).
    void close();
    bool closed();

  private:
    MainQueue() = default;
    static int drain(void* self_ptr);

    std::mutex mutex_;
    std::deque<std::function<void()>> tasks_;
    bool scheduled_ = false;
    bool closed_ = false;
};

}  // namespace velkor::webview
