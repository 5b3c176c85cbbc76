#pragma once

#include "glyphor/share/share_countdown.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace glyphor::share::testing {

// A countdown clock that stands still until the test moves it. Needs no Qt, so the countdown's
// thread tests can run under ThreadSanitizer.
class ManualCountdownClock : public ICountdownClock {
public:
    TimePoint Now() override {
        std::lock_guard lock(mutex_);
        return now_;
    }
    bool WaitUntil(TimePoint deadline, std::stop_token stop) override {
        std::unique_lock lock(mutex_);
        ++waiters_;
        changed_.notify_all();
        const bool reached = changed_.wait(lock, stop, [&] { return now_ >= deadline; });
        --waiters_;
        return reached;
    }
    void Advance(std::chrono::seconds by) {
        {
            std::lock_guard lock(mutex_);
            now_ += by;
        }
        changed_.notify_all();
    }
    // Waits until some thread waits on this clock (the countdown reached its next second).
    bool WaitForWaiter(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return waiters_ > 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable_any changed_;
    TimePoint now_{};
    int waiters_ = 0;
};

} // namespace glyphor::share::testing
