#pragma once

#include "glyphor/platform/message_queue.h"

#include <algorithm>
#include <chrono>

namespace glyphor::platform::testing {

// Handles the calling thread's messages, as the window thread's event loop would, until DONE
// holds or PATIENCE runs out; false on time-out. DONE is asked again at least every tenth of a
// second, so it may also wait for what another thread does.
template <typename Done> bool pumpUntil(Done&& done, std::chrono::milliseconds patience) {
    using namespace std::chrono_literals;
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!done()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) {
            return false;
        }
        Message message;
        if (getMessageFor(message, std::min<std::chrono::milliseconds>(left, 100ms)) ==
            WaitResult::Message) {
            dispatchMessage(message);
        }
    }
    return true;
}

} // namespace glyphor::platform::testing
