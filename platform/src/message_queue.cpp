/*
 * Gives each thread a message queue of its own, in the manner of window messages. A thread's queue
 * is made on its first use and registered by thread id in a process-wide Registry, which also maps
 * window handles to their owning queue and procedure. Posts are appended to the target's posted
 * list. A send to a window on another thread goes onto that thread's sent list, and the sender
 * blocks on its own queue while serving sends aimed at itself. Every receive serves all pending
 * sends before it hands out a posted message. When a thread exits, its queue is closed: its
 * windows are removed, its posts are dropped and its waiting senders are released.
 */
#include "glyphor/platform/message_queue.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace glyphor::platform {
namespace {

struct ThreadQueue;

// Shared by a sender and the thread that handles its message; guarded by the sender's queue
// mutex, because the sender waits on its own queue (so that it can serve sends meanwhile).
struct SendState {
    std::shared_ptr<ThreadQueue> waiter;
    bool done = false;
    // Set by finishSend; nullopt when the message was not handled because the window was gone, was
    // owned by another thread, or its thread's queue closed.
    std::optional<LResult> result;
};

struct SentItem {
    Message message;
    std::shared_ptr<SendState> state;
};

// One for each thread that has asked for a queue; posted and sent are guarded by mutex, and sent
// items are served before any posted message is taken.
struct ThreadQueue {
    explicit ThreadQueue(ThreadId owner)
        : id(owner) {}
    const ThreadId id;
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<Message> posted;
    std::deque<SentItem> sent;
    std::function<void()> wake;
    // wake runs at most once until rearmed. The flag is set when wake is called, and cleared when
    // a take that does not block finds the queue empty (peekMessage, or getMessageFor timing out)
    // or when setQueueWakeHandler installs a handler.
    bool wakeOutstanding = false;
    // Set once by closeQueue; after that, enqueue and sendMessage refuse this queue.
    bool closed = false;
};

struct WindowEntry {
    std::shared_ptr<ThreadQueue> queue;
    // A shared pointer, so a caller holding a copied entry keeps the procedure alive even if the
    // window is destroyed meanwhile.
    std::shared_ptr<const WindowProc> proc;
};

struct Registry {
    std::mutex mutex;
    std::unordered_map<ThreadId, std::shared_ptr<ThreadQueue>> threads;
    std::unordered_map<WindowHandle, WindowEntry> windows;
    std::uint64_t nextWindow = 1;

    std::mutex namesMutex;
    std::unordered_map<std::string, unsigned> names;
    // Numbers handed out by registerMessage, from kMsgRegisteredFirst up to kMsgRegisteredLast.
    unsigned nextName = kMsgRegisteredFirst;
};

// Never destroyed: threads that outlive static destruction (detached workers blocked in
// getMessage) may still touch it while the process exits.
Registry& registry() {
    static auto* instance = new Registry;
    return *instance;
}

// Starts at 1 so 0 can mean no thread, as windowThreadId returns; ids are never reused.
std::atomic<ThreadId> nextThreadId{1};

// Locks the sender's queue mutex, not the target's, since that mutex guards SendState; notify_all
// wakes the sender out of its wait in sendMessage.
void finishSend(const std::shared_ptr<SendState>& state, std::optional<LResult> result) {
    std::lock_guard lock(state->waiter->mutex);
    state->done = true;
    state->result = result;
    state->waiter->arrived.notify_all();
}

// Closing happens when the owning thread ends: its windows go, waiting senders are released.
void closeQueue(const std::shared_ptr<ThreadQueue>& queue) {
    // Unregistering first keeps new posts and sends from finding this queue or its windows.
    auto& reg = registry();
    {
        std::lock_guard lock(reg.mutex);
        reg.threads.erase(queue->id);
        for (auto it = reg.windows.begin(); it != reg.windows.end();) {
            if (it->second.queue == queue) {
                it = reg.windows.erase(it);
            } else {
                ++it;
            }
        }
    }
    std::deque<SentItem> unanswered;
    {
        std::lock_guard lock(queue->mutex);
        queue->closed = true;
        queue->posted.clear();
        queue->wake = nullptr;
        unanswered.swap(queue->sent);
    }
    // Finished after this queue's mutex is released, since finishSend takes the sender's queue
    // mutex; each waiting sender gets nullopt.
    for (auto& item : unanswered) {
        finishSend(item.state, std::nullopt);
    }
}

// Its destructor runs when the thread exits and closes the queue, if one was made.
struct ThreadState {
    ThreadId id = nextThreadId.fetch_add(1);
    std::shared_ptr<ThreadQueue> queue;
    ~ThreadState() {
        if (queue) {
            closeQueue(queue);
        }
    }
};

ThreadState& threadState() {
    thread_local ThreadState state;
    return state;
}

// Made on the calling thread's first use and registered under its id, so other threads can reach
// only threads that have already called something here.
std::shared_ptr<ThreadQueue> ownQueue() {
    auto& state = threadState();
    if (!state.queue) {
        auto queue = std::make_shared<ThreadQueue>(state.id);
        auto& reg = registry();
        std::lock_guard lock(reg.mutex);
        reg.threads.emplace(state.id, queue);
        state.queue = std::move(queue);
    }
    return state.queue;
}

// Returns a copy of the entry, so its shared pointers stay valid after the registry lock is
// released and after a later destroy.
std::optional<WindowEntry> findWindow(WindowHandle window) {
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    auto it = reg.windows.find(window);
    if (it == reg.windows.end()) {
        return std::nullopt;
    }
    return it->second;
}

std::shared_ptr<ThreadQueue> findThread(ThreadId thread) {
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    auto it = reg.threads.find(thread);
    return it == reg.threads.end() ? nullptr : it->second;
}

// The wake handler runs under the queue mutex so that removing it cannot race with a call.
void signalArrival(ThreadQueue& queue) {
    queue.arrived.notify_all();
    if (queue.wake && !queue.wakeOutstanding) {
        queue.wakeOutstanding = true;
        // Callers hold this queue's mutex, so the handler must not lock this queue again;
        // std::mutex is not recursive.
        queue.wake();
    }
}

bool enqueue(ThreadQueue& queue, const Message& message) {
    std::lock_guard lock(queue.mutex);
    if (queue.closed) {
        return false;
    }
    queue.posted.push_back(message);
    signalArrival(queue);
    return true;
}

// errno is ESRCH when the queue is already closed and ENOMEM when the push throws.
bool enqueueOrSetErrno(ThreadQueue& queue, const Message& message) {
    try {
        if (enqueue(queue, message)) {
            return true;
        }
        errno = ESRCH;
    } catch (...) {
        errno = ENOMEM;
    }
    return false;
}

// Any exception from the procedure is swallowed and reads as 0.
LResult callProc(const WindowProc& proc, const Message& message) {
    try {
        return proc(message.code, message.wParam, message.lParam);
    } catch (...) {
        return 0;
    }
}

// Only the owning thread may run a window's procedure.
std::shared_ptr<const WindowProc> procOnThisThread(WindowHandle window) {
    auto entry = findWindow(window);
    if (!entry || entry->queue->id != threadState().id) {
        return nullptr;
    }
    return entry->proc;
}

void handleSent(const SentItem& item) {
    // A window destroyed since the send, or owned by another thread, gives the sender nullopt.
    auto proc = procOnThisThread(item.message.window);
    if (!proc) {
        finishSend(item.state, std::nullopt);
        return;
    }
    finishSend(item.state, callProc(*proc, item.message));
}

enum class Take { Message, Empty };

// One step of every loop: serve one sent message or take one posted message. Returns with the
// lock released.
template <typename Wait> Take takeNext(ThreadQueue& queue, Message& out, Wait&& wait) {
    std::unique_lock lock(queue.mutex);
    for (;;) {
        // Each sent item is handled with the lock released, so the procedure can post or send, and
        // the queue is checked again afterwards.
        if (!queue.sent.empty()) {
            SentItem item = std::move(queue.sent.front());
            queue.sent.pop_front();
            lock.unlock();
            handleSent(item);
            lock.lock();
            continue;
        }
        if (!queue.posted.empty()) {
            out = queue.posted.front();
            queue.posted.pop_front();
            return Take::Message;
        }
        // WAIT decides whether to block; when it returns false, the take ends empty and the wake
        // handler is rearmed.
        if (!wait(lock)) {
            queue.wakeOutstanding = false;
            return Take::Empty;
        }
    }
}

} // namespace

ThreadId currentThreadId() {
    return threadState().id;
}

// False only when making the queue throws.
bool ensureMessageQueue() {
    try {
        return ownQueue() != nullptr;
    } catch (...) {
        return false;
    }
}

bool hasMessageQueue(ThreadId thread) {
    return findThread(thread) != nullptr;
}

WindowHandle createMessageWindow(WindowProc proc) {
    try {
        auto queue = ownQueue();
        auto shared = std::make_shared<const WindowProc>(std::move(proc));
        auto& reg = registry();
        std::lock_guard lock(reg.mutex);
        // Handles come from a counter that starts at 1, and they are never reused.
        const auto handle = static_cast<WindowHandle>(reg.nextWindow++);
        reg.windows.emplace(handle, WindowEntry{std::move(queue), std::move(shared)});
        return handle;
    } catch (...) {
        return WindowHandle::None;
    }
}

bool destroyMessageWindow(WindowHandle window) {
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    return reg.windows.erase(window) != 0;
}

bool isWindow(WindowHandle window) {
    return findWindow(window).has_value();
}

ThreadId windowThreadId(WindowHandle window) {
    auto entry = findWindow(window);
    return entry ? entry->queue->id : 0;
}

bool postMessage(WindowHandle window, unsigned code, WParam wParam, LParam lParam) {
    auto entry = findWindow(window);
    if (!entry) {
        errno = ESRCH;
        return false;
    }
    return enqueueOrSetErrno(*entry->queue, Message{window, code, wParam, lParam});
}

bool postThreadMessage(ThreadId thread, unsigned code, WParam wParam, LParam lParam) {
    auto queue = findThread(thread);
    if (!queue) {
        errno = ESRCH;
        return false;
    }
    return enqueueOrSetErrno(*queue, Message{WindowHandle::None, code, wParam, lParam});
}

std::optional<LResult> sendMessage(WindowHandle window, unsigned code, WParam wParam,
                                   LParam lParam) {
    auto entry = findWindow(window);
    if (!entry) {
        return std::nullopt;
    }
    const Message message{window, code, wParam, lParam};
    // A window on the calling thread is run directly, without queueing.
    if (entry->queue->id == threadState().id) {
        return callProc(*entry->proc, message);
    }
    std::shared_ptr<ThreadQueue> own;
    auto state = std::make_shared<SendState>();
    try {
        // The sender needs a queue of its own to wait on, so one is made if missing.
        own = ownQueue();
        state->waiter = own;
        std::lock_guard lock(entry->queue->mutex);
        // A queue closed since findWindow refuses the send, which gives nullopt.
        if (entry->queue->closed) {
            return std::nullopt;
        }
        entry->queue->sent.push_back(SentItem{message, state});
        signalArrival(*entry->queue);
    } catch (...) {
        return std::nullopt;
    }
    // While it waits, the sender serves sends aimed at its own thread, so two threads sending to
    // each other do not block forever. done is read under this mutex, which finishSend also holds
    // when it writes done.
    std::unique_lock lock(own->mutex);
    while (!state->done) {
        if (!own->sent.empty()) {
            SentItem item = std::move(own->sent.front());
            own->sent.pop_front();
            lock.unlock();
            handleSent(item);
            lock.lock();
            continue;
        }
        own->arrived.wait(lock);
    }
    return state->result;
}

// The exit code travels in wParam, and runMessageLoop returns it.
void postQuitMessage(int exitCode) {
    auto queue = ownQueue();
    enqueue(*queue, Message{WindowHandle::None, kMsgQuit, static_cast<WParam>(exitCode), 0});
}

bool getMessage(Message& out) {
    auto queue = ownQueue();
    takeNext(*queue, out, [&](std::unique_lock<std::mutex>& lock) {
        queue->arrived.wait(lock);
        return true;
    });
    // False once the quit message is taken; OUT then holds that message.
    return out.code != kMsgQuit;
}

WaitResult getMessageFor(Message& out, std::chrono::milliseconds timeout) {
    auto queue = ownQueue();
    // The deadline is fixed once, so time spent serving sends counts against it; a spurious wakeup
    // reports no_timeout, and the loop just checks again.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const auto taken = takeNext(*queue, out, [&](std::unique_lock<std::mutex>& lock) {
        return queue->arrived.wait_until(lock, deadline) == std::cv_status::no_timeout;
    });
    if (taken == Take::Empty) {
        return WaitResult::Timeout;
    }
    return out.code == kMsgQuit ? WaitResult::Quit : WaitResult::Message;
}

bool peekMessage(Message& out) {
    auto queue = ownQueue();
    // Never blocks, but still serves every pending sent message first.
    return takeNext(*queue, out, [](std::unique_lock<std::mutex>&) { return false; }) ==
           Take::Message;
}

LResult dispatchMessage(const Message& message) {
    // A thread message has no window and gives 0, as does a window owned by another thread.
    if (message.window == WindowHandle::None) {
        return 0;
    }
    auto proc = procOnThisThread(message.window);
    return proc ? callProc(*proc, message) : 0;
}

int runMessageLoop() {
    Message message;
    while (getMessage(message)) {
        dispatchMessage(message);
    }
    return static_cast<int>(message.wParam);
}

// An empty name, an exhausted range and any thrown exception give 0; a name registered before
// always gets the same number.
unsigned registerMessage(std::string_view name) {
    if (name.empty()) {
        return 0;
    }
    auto& reg = registry();
    try {
        std::lock_guard lock(reg.namesMutex);
        auto it = reg.names.find(std::string(name));
        if (it != reg.names.end()) {
            return it->second;
        }
        if (reg.nextName > kMsgRegisteredLast) {
            return 0;
        }
        const unsigned number = reg.nextName++;
        reg.names.emplace(std::string(name), number);
        return number;
    } catch (...) {
        return 0;
    }
}

void setQueueWakeHandler(std::function<void()> wake) {
    auto queue = ownQueue();
    std::lock_guard lock(queue->mutex);
    // Setting any handler, an empty one included, rearms the wake.
    queue->wake = std::move(wake);
    queue->wakeOutstanding = false;
    // Messages that arrived before the handler was set would otherwise wait for the next post.
    if (queue->wake && !(queue->posted.empty() && queue->sent.empty())) {
        queue->wakeOutstanding = true;
        queue->wake();
    }
}

} // namespace glyphor::platform
