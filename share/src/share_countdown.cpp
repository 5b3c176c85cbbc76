/*
 * Counts down a share's remaining seconds on a jthread, posting one tick message per second to a
 * window and a time-up message at the end. Start stops any earlier countdown first, so at most one
 * thread runs; Stop and the destructor request a stop and join. The clock is an interface, so Now
 * and WaitUntil can be replaced; the steady one sleeps on a condition variable that only a stop
 * request wakes.
 */
#include "glyphor/share/share_countdown.h"

#include "glyphor/stats/log.h"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <system_error>

namespace glyphor::share {
namespace {

class SteadyCountdownClock : public ICountdownClock {
public:
    TimePoint Now() override { return std::chrono::steady_clock::now(); }
    bool WaitUntil(TimePoint deadline, std::stop_token stop) override {
        std::unique_lock lock(mutex_);
        // Nothing notifies the variable but a stop request, so only the deadline ends the wait.
        (void)wake_.wait_until(lock, stop, deadline, [] { return false; });
        // False means a stop was requested, which ends the countdown loop.
        return !stop.stop_requested();
    }

private:
    std::mutex mutex_;
    std::condition_variable_any wake_;
};

} // namespace

std::string FormatCountdown(int seconds) {
    char text[16];
    // 125 seconds gives "02:05".
    std::snprintf(text, sizeof text, "%02d:%02d", seconds / 60, seconds % 60);
    return text;
}

std::shared_ptr<ICountdownClock> MakeSteadyCountdownClock() {
    return std::make_shared<SteadyCountdownClock>();
}

CShareCountdown::CShareCountdown(std::shared_ptr<ICountdownClock> clock,
                                 platform::WindowHandle receiver)
    : clock_(std::move(clock))
    , receiver_(receiver) {}

CShareCountdown::~CShareCountdown() {
    Stop();
}

bool CShareCountdown::Start(std::uintptr_t serial, int seconds) {
    Stop();
    try {
        thread_ = std::jthread([clock = clock_, receiver = receiver_, serial,
                                seconds](std::stop_token stop) {
            const ICountdownClock::TimePoint start = clock->Now();
            // Example with 3 seconds: ticks carrying 2, 1 and 0 are posted at 0, 1 and 2 seconds,
            // then time-up at 3. Each deadline is measured from start, so a late wake does not
            // push the later ticks back.
            for (int passed = 0; passed < seconds; ++passed) {
                // Each message carries the serial given to Start. A failed post also ends the
                // thread, and no time-up message follows.
                if (stop.stop_requested() ||
                    !platform::postMessage(receiver, kMsgShareTick, serial,
                                           static_cast<platform::LParam>(seconds - 1 - passed))) {
                    return;
                }
                if (!clock->WaitUntil(start + std::chrono::seconds(passed + 1), stop)) {
                    return;
                }
            }
            (void)platform::postMessage(receiver, kMsgShareTimeUp, serial, 0);
        });
    } catch (const std::system_error& e) {
        // Thrown when the thread cannot be created; the countdown then does not run and Start
        // reports false.
        stats::Log(stats::kLogFailure, "Glyphor", "cannot start the share countdown: %s", e.what());
        return false;
    }
    return true;
}

void CShareCountdown::Stop() {
    if (thread_.joinable()) {
        thread_.request_stop();
        thread_.join();
    }
}

} // namespace glyphor::share
