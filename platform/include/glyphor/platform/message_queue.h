#pragma once

// Numbered messages with two parameters, one queue per thread, and handle-addressed receivers
// ("message windows") that belong to the thread that made them. Any thread may post to a thread
// or to a window; a window's procedure always runs on its owning thread, either from that
// thread's blocking loop (getMessage) or, on the window thread, from the Qt event loop through
// the adapter in glyphor_platform_qt. Nothing here depends on Qt.
//
// A thread gets its queue on first use (ensureMessageQueue, createMessageWindow, getMessage...).
// When the thread ends, its queue closes: its windows are destroyed, later posts to it fail, and
// senders still waiting on it get no result instead of hanging.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace glyphor::platform {

// Small process-wide numbers given to threads on first use; 0 means "no thread". Never reused.
using ThreadId = std::uint32_t;
using WParam = std::uintptr_t;
using LParam = std::intptr_t;
using LResult = std::intptr_t;

// Never reused within a process, so a stale handle can only miss, never reach another window.
enum class WindowHandle : std::uint64_t { None = 0 };

constexpr unsigned kMsgQuit = 0x0012;
constexpr unsigned kMsgUser = 0x0400;
// registerMessage hands out numbers from this range only.
constexpr unsigned kMsgRegisteredFirst = 0xC000;
constexpr unsigned kMsgRegisteredLast = 0xFFFF;

struct Message {
    WindowHandle window = WindowHandle::None; // None for a thread message
    unsigned code = 0;
    WParam wParam = 0;
    LParam lParam = 0;
};

// Runs on the window's owning thread. It must not throw: dispatch swallows an exception (the
// message then yields 0) so that one faulty receiver cannot end a loop it does not own.
using WindowProc = std::function<LResult(unsigned code, WParam wParam, LParam lParam)>;

[[nodiscard]] ThreadId currentThreadId();

// Makes the calling thread's queue if it has none; from then on posts to this thread succeed.
// False only when the queue cannot be made.
bool ensureMessageQueue();
[[nodiscard]] bool hasMessageQueue(ThreadId thread);

// The window belongs to the calling thread (whose queue is made if needed). None on failure.
[[nodiscard]] WindowHandle createMessageWindow(WindowProc proc);
// Any thread may destroy a window; messages still queued for it are dropped. The caller makes
// sure its procedure is not running at the same time if it frees what the procedure uses.
bool destroyMessageWindow(WindowHandle window);
[[nodiscard]] bool isWindow(WindowHandle window);
// 0 when the window does not exist.
[[nodiscard]] ThreadId windowThreadId(WindowHandle window);

// Queue a message and return at once; false when the receiver or its queue does not exist
// (errno ESRCH) or memory ran out (errno ENOMEM).
bool postMessage(WindowHandle window, unsigned code, WParam wParam, LParam lParam);
bool postThreadMessage(ThreadId thread, unsigned code, WParam wParam, LParam lParam);

// Runs the window's procedure on its thread and returns its result; from the owning thread the
// call is direct. While it waits, the caller still handles messages sent to its own windows, so
// two threads sending to each other do not deadlock. No value when the window does not exist,
// is destroyed before it is reached, or its thread ends first. Waits as long as the owning
// thread does not pump.
[[nodiscard]] std::optional<LResult> sendMessage(WindowHandle window, unsigned code, WParam wParam,
                                                 LParam lParam);

// Queues kMsgQuit on the calling thread; its wParam carries the exit code.
void postQuitMessage(int exitCode);

// Blocks until a message arrives; messages sent to this thread's windows are handled inside.
// False when the message is kMsgQuit (out still receives it), which ends a worker's loop.
bool getMessage(Message& out);
enum class WaitResult { Message, Quit, Timeout };
// As getMessage, but gives up after timeout.
[[nodiscard]] WaitResult getMessageFor(Message& out, std::chrono::milliseconds timeout);
// Takes one message if there is one, without waiting. Sent messages are handled first.
bool peekMessage(Message& out);
// Calls the procedure of the message's window when it belongs to the calling thread; thread
// messages and messages to windows that no longer exist yield 0.
LResult dispatchMessage(const Message& message);
// getMessage and dispatchMessage until kMsgQuit; returns its exit code.
int runMessageLoop();

// The same name gives the same number in every thread of the process, in
// [kMsgRegisteredFirst, kMsgRegisteredLast]; 0 for an empty name or when the range is used up.
[[nodiscard]] unsigned registerMessage(std::string_view name);

// For event-loop adapters: wake runs on a posting thread whenever the calling thread's queue
// gets a message while no wake-up is outstanding. It must be quick and must not call back into
// this API. A wake-up stays outstanding until peekMessage finds the queue empty. Pass an empty
// function to remove it; after that call returns, wake is not running and will not run again.
void setQueueWakeHandler(std::function<void()> wake);

} // namespace glyphor::platform
