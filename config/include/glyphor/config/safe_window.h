#pragma once

#include "glyphor/platform/message_queue.h"

#include <cstdint>

// Guarded calls on message windows, for code that keeps a pointer to its own object in the
// window ("user data") and must not be brought down by a window that is already gone. A handle
// that names no window reads as 0 and ignores writes, as the input method's code expects; a
// failure inside the call is logged at level 64 and turned into the same quiet result.
namespace glyphor::config {

using platform::WindowHandle;

// The value last set on the window; 0 when none was set or the window does not exist. Any thread.
std::intptr_t SafeGetWindowLongPtr(WindowHandle window);
// Ignored for a handle that names no window. The value is forgotten when the window goes.
void SafeSetWindowLong(WindowHandle window, std::intptr_t value);
// A message window owned by the calling thread; None when it cannot be made.
WindowHandle SafeCreateWindowEx(platform::WindowProc proc);

} // namespace glyphor::config
