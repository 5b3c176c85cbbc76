/*
 * Keeps one integer per window in a process-wide table guarded by a mutex, and wraps table access
 * and message-window creation so an exception becomes a log record and a neutral result. Entries
 * are kept only for windows that still exist. get drops a dead window's entry when it finds one,
 * and set sweeps out every dead entry before storing. The wrappers log in a fixed access-violation
 * format with a zero code and return 0 or WindowHandle::None.
 */
#include "glyphor/config/safe_window.h"

#include "glyphor/stats/log.h"

#include <exception>
#include <mutex>
#include <unordered_map>

namespace glyphor::config {
namespace {

class UserData {
public:
    std::intptr_t get(WindowHandle window) {
        std::lock_guard lock(mutex_);
        auto it = values_.find(window);
        if (it == values_.end()) {
            return 0;
        }
        // An entry for a window that no longer exists is erased and reads as 0, the same as having
        // no entry.
        if (!platform::isWindow(window)) {
            values_.erase(it);
            return 0;
        }
        return it->second;
    }

    void set(WindowHandle window, std::intptr_t value) {
        std::lock_guard lock(mutex_);
        // Handles are never reused, so entries of destroyed windows are only clutter: drop them
        // here rather than asking the message layer to tell this table about every destruction.
        std::erase_if(values_, [](const auto& entry) { return !platform::isWindow(entry.first); });
        // A value for a handle that is not a live window is dropped, so a later get returns 0.
        if (platform::isWindow(window)) {
            values_[window] = value;
        }
    }

private:
    std::mutex mutex_;
    std::unordered_map<WindowHandle, std::intptr_t> values_;
};

UserData& userData() {
    // The table is never deleted, so calls made while static objects are destroyed still find it.
    static UserData* instance = new UserData;
    return *instance;
}

unsigned handleNumber(WindowHandle window) {
    // Only the low 32 bits are kept, to fit the %08X field of the log lines.
    return static_cast<unsigned>(static_cast<std::uint64_t>(window));
}

} // namespace

std::intptr_t SafeGetWindowLongPtr(WindowHandle window) {
    try {
        return userData().get(window);
    } catch (const std::exception&) {
        stats::LogNoModule(stats::kLogAccessViolation,
                           "[SafeGetWindowLongPtr] GetWindowLongPtr(%08X) "
                           "EXCEPTION_ACCESS_VIOLATION  %08X",
                           handleNumber(window), 0u);
        return 0;
    }
}

void SafeSetWindowLong(WindowHandle window, std::intptr_t value) {
    try {
        userData().set(window, value);
    } catch (const std::exception&) {
        stats::LogNoModule(stats::kLogAccessViolation,
                           "[SafeSetWindowLong] SetWindowLongPtr(%08X) "
                           "EXCEPTION_ACCESS_VIOLATION  %08X",
                           handleNumber(window), 0u);
    }
}

WindowHandle SafeCreateWindowEx(platform::WindowProc proc) {
    try {
        return platform::createMessageWindow(std::move(proc));
    } catch (const std::exception&) {
        stats::LogNoModule(stats::kLogAccessViolation,
                           "[SafeCreateWindowEx] EXCEPTION_ACCESS_VIOLATION");
        return WindowHandle::None;
    }
}

} // namespace glyphor::config
