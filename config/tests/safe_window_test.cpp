/*
 * Checks that a window from SafeCreateWindowEx passes messages to its callback. Its one integer of
 * user data is the same when read from another thread. That value reads as zero once the window is
 * destroyed, and for handles that never named a window.
 */
#include "glyphor/config/safe_window.h"

#include <gtest/gtest.h>
#include <thread>

namespace glyphor::config {
namespace {

TEST(SafeWindow, UserDataLivesAsLongAsTheWindow) {
    int target = 0;
    WindowHandle window = SafeCreateWindowEx(
        [&](unsigned code, platform::WParam wParam, platform::LParam) -> platform::LResult {
            return code == platform::kMsgUser ? static_cast<platform::LResult>(wParam) + 1 : 0;
        });
    ASSERT_NE(window, WindowHandle::None);
    // The callback answers kMsgUser with wParam plus one, so 41 comes back as 42.
    EXPECT_EQ(platform::sendMessage(window, platform::kMsgUser, 41, 0), 42);

    EXPECT_EQ(SafeGetWindowLongPtr(window), 0);
    SafeSetWindowLong(window, reinterpret_cast<std::intptr_t>(&target));
    EXPECT_EQ(SafeGetWindowLongPtr(window), reinterpret_cast<std::intptr_t>(&target));

    // Another thread sees the same value.
    std::intptr_t fromOtherThread = 0;
    std::thread([&] { fromOtherThread = SafeGetWindowLongPtr(window); }).join();
    EXPECT_EQ(fromOtherThread, reinterpret_cast<std::intptr_t>(&target));

    ASSERT_TRUE(platform::destroyMessageWindow(window));
    EXPECT_EQ(SafeGetWindowLongPtr(window), 0);
    // After destruction a set is dropped, so the value still reads 0.
    SafeSetWindowLong(window, 7); // ignored: the window is gone
    EXPECT_EQ(SafeGetWindowLongPtr(window), 0);
}

TEST(SafeWindow, HandlesThatNameNoWindowReadAsZero) {
    SafeSetWindowLong(WindowHandle::None, 5);
    EXPECT_EQ(SafeGetWindowLongPtr(WindowHandle::None), 0);
    // This is an arbitrary large handle value that no window created here carries.
    auto never = static_cast<WindowHandle>(0xFFFFFFFFFFull);
    SafeSetWindowLong(never, 5);
    EXPECT_EQ(SafeGetWindowLongPtr(never), 0);
}

} // namespace
} // namespace glyphor::config
