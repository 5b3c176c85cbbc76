#pragma once

#include "glyphor/platform/message_queue.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

// The life of a shared page: a countdown thread that tells the window thread, through its
// message queue, each second that passes and when the time is up. The countdown never touches a
// control itself.
namespace glyphor::share {

inline constexpr int kShareSeconds = 180;

// Sent to the receiver window: wParam the share's serial, lParam the whole seconds left (the first
// is seconds - 1, the last 0).
inline constexpr unsigned kMsgShareTick = 0x1170;
// Sent once the last second has passed: wParam the share's serial.
inline constexpr unsigned kMsgShareTimeUp = 0x1171;

// "MM:SS" of a number of seconds ("02:59", "00:00", "03:00").
[[nodiscard]] std::string FormatCountdown(int seconds);

// What the countdown measures its seconds with. Tests move a manual one by hand.
class ICountdownClock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    virtual ~ICountdownClock() = default;
    [[nodiscard]] virtual TimePoint Now() = 0;
    // Returns at deadline, or earlier with false when stop is requested. Any thread.
    virtual bool WaitUntil(TimePoint deadline, std::stop_token stop) = 0;
};

// The steady clock of the machine.
[[nodiscard]] std::shared_ptr<ICountdownClock> MakeSteadyCountdownClock();

// One countdown at a time. Start and Stop from the thread that owns the receiver window.
class CShareCountdown {
public:
    CShareCountdown(std::shared_ptr<ICountdownClock> clock, platform::WindowHandle receiver);
    // Stops the countdown.
    ~CShareCountdown();
    CShareCountdown(const CShareCountdown&) = delete;
    CShareCountdown& operator=(const CShareCountdown&) = delete;

    // Stops any running countdown, then counts seconds down for share serial. Each second is
    // measured from the start, so a late wake-up does not stretch the whole. False when no
    // thread could be made.
    bool Start(std::uintptr_t serial, int seconds);
    // Returns once the thread has ended; it posts nothing after that. Messages it posted before
    // may still be queued: the receiver compares their serial with the current share's.
    void Stop();
    [[nodiscard]] bool IsRunning() const { return thread_.joinable(); }

private:
    std::shared_ptr<ICountdownClock> clock_;
    platform::WindowHandle receiver_;
    std::jthread thread_;
};

} // namespace glyphor::share
