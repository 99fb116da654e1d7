#pragma once
// TestPause: a point in the runtime's code where a test can hold a thread
// (to run a departure, say, at the worst moment). `set` installs the pause,
// called with the point's arguments each time a thread reaches it, until it
// is set to nothing; `reach` runs it. Without a pause, reaching the point
// costs one atomic load. The pause runs with no lock of the TestPause held.
#include <atomic>
#include <functional>
#include <mutex>
#include <utility>

namespace kaldrin::dcps {

template <class... Args>
class TestPause {
public:
    void set(std::function<void(Args...)> pause) {
        std::lock_guard lock(mutex_);
        pause_ = std::move(pause);
        installed_.store(static_cast<bool>(pause_), std::memory_order_release);
    }

    void reach(Args... args) {
        if (!installed_.load(std::memory_order_acquire)) return;
        std::function<void(Args...)> pause;
        {
            std::lock_guard lock(mutex_);
            pause = pause_;
        }
        if (pause) pause(args...);
    }

private:
    std::atomic<bool> installed_{false};
    std::mutex mutex_;
    std::function<void(Args...)> pause_;
};

}  // namespace kaldrin::dcps
