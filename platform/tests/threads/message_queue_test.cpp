/*
 * Exercises the thread message queue and message windows from several threads. The tests cover the
 * order and parameters of posted thread messages and posts to threads with no queue or that have
 * ended. They also cover messages for destroyed windows, cross-thread posts and sends, re-entrant
 * sends, a sender released when its receiver ends, and throwing procedures. Quit codes, timed
 * waits, the queue wake handler and registered message names are tested too. LoopThread gives
 * tests a thread that owns a queue, and optionally a window, and runs the loop until a quit
 * message.
 */
#include "glyphor/platform/message_queue.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <latch>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace glyphor::platform {
namespace {

using namespace std::chrono_literals;
// Upper bound on any wait for another thread: a hang fails the test instead of blocking it
// forever.
constexpr auto kPatience = 20s;

// A thread that runs a message loop, optionally with a window made on it before the loop.
class LoopThread {
public:
    // Blocks until the new thread has its id, its queue and its window, so callers may use id()
    // and window() as soon as construction ends; the wait also keeps the stack-held promise alive
    // for as long as the thread uses it.
    explicit LoopThread(WindowProc proc = nullptr) {
        std::promise<void> ready;
        auto readyFuture = ready.get_future();
        thread_ = std::thread([this, &ready, proc = std::move(proc)]() mutable {
            id_ = currentThreadId();
            // The queue must exist before ready is signalled, since posts to a thread without a
            // queue fail.
            ensureMessageQueue();
            if (proc) {
                window_ = createMessageWindow(std::move(proc));
            }
            ready.set_value();
            // Stays -1 until the loop ends; the test of quit codes expects the quit message's
            // wParam here.
            exitCode_ = runMessageLoop();
        });
        readyFuture.wait();
    }
    ~LoopThread() { stop(); }

    // Calling it again, or from the destructor after an explicit stop, does nothing, because a
    // joined thread is no longer joinable.
    void stop() {
        if (thread_.joinable()) {
            // Quits with code 0; if the loop already took an earlier quit, that earlier code stays
            // in exitCode_.
            postThreadMessage(id_, kMsgQuit, 0, 0);
            thread_.join();
        }
    }
    ThreadId id() const { return id_; }
    WindowHandle window() const { return window_; }
    int exitCode() const { return exitCode_; }

private:
    std::thread thread_;
    ThreadId id_ = 0;
    WindowHandle window_ = WindowHandle::None;
    int exitCode_ = -1;
};

TEST(MessageQueue, ThreadMessagesArriveInOrderWithTheirParameters) {
    struct Sent {
        unsigned code;
        WParam wParam;
        LParam lParam;
    };
    // Extreme values check that nothing is truncated or changes sign on the way: WParam's maximum,
    // LParam's minimum, maximum and -1, plus kMsgUser and kMsgRegisteredLast as codes.
    const std::vector<Sent> sent = {{0x1166, 1, 0},
                                    {kMsgUser, std::numeric_limits<WParam>::max(), -1},
                                    {0x1168, 7, std::numeric_limits<LParam>::min()},
                                    {kMsgRegisteredLast, 0, std::numeric_limits<LParam>::max()}};
    std::promise<ThreadId> started;
    std::vector<Message> received;
    int exitCode = 0;
    std::thread receiver([&] {
        ensureMessageQueue();
        started.set_value(currentThreadId());
        Message message;
        // getMessage returns false on the quit message, which is left in message with its exit
        // code in wParam.
        while (getMessage(message)) {
            received.push_back(message);
        }
        exitCode = static_cast<int>(message.wParam);
    });
    // Waits until the receiver has made its queue before posting.
    const ThreadId id = started.get_future().get();
    for (const auto& s : sent) {
        ASSERT_TRUE(postThreadMessage(id, s.code, s.wParam, s.lParam));
    }
    ASSERT_TRUE(postThreadMessage(id, kMsgQuit, 3, 0));
    receiver.join();

    ASSERT_EQ(received.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(i);
        // Thread messages carry no window.
        EXPECT_EQ(received[i].window, WindowHandle::None);
        EXPECT_EQ(received[i].code, sent[i].code);
        EXPECT_EQ(received[i].wParam, sent[i].wParam);
        EXPECT_EQ(received[i].lParam, sent[i].lParam);
    }
    EXPECT_EQ(exitCode, 3);
}

TEST(MessageQueue, PostsFailWithoutAReceiver) {
    // A thread that never made a queue, and one whose queue closed when it ended.
    ThreadId withoutQueue = 0;
    // This thread only reads its id and ends, without ever making a queue.
    std::thread([&] { withoutQueue = currentThreadId(); }).join();
    ThreadId ended = 0;
    WindowHandle endedWindow = WindowHandle::None;
    std::thread([&] {
        ended = currentThreadId();
        // Creating a window gives this thread a queue; the checks below expect both queue and
        // window to be gone once the thread has ended.
        endedWindow = createMessageWindow([](unsigned, WParam, LParam) { return LResult{0}; });
    }).join();

    EXPECT_NE(withoutQueue, 0u);
    EXPECT_FALSE(postThreadMessage(withoutQueue, kMsgUser, 0, 0));
    EXPECT_FALSE(postThreadMessage(ended, kMsgUser, 0, 0));
    EXPECT_FALSE(hasMessageQueue(ended));
    EXPECT_NE(endedWindow, WindowHandle::None);
    EXPECT_FALSE(isWindow(endedWindow));
    // A window that no longer exists reports owner thread id 0.
    EXPECT_EQ(windowThreadId(endedWindow), 0u);
    EXPECT_FALSE(postMessage(endedWindow, kMsgUser, 0, 0));
    // A send to a dead window yields no result instead of waiting.
    EXPECT_FALSE(sendMessage(endedWindow, kMsgUser, 0, 0).has_value());
    EXPECT_FALSE(postMessage(WindowHandle::None, kMsgUser, 0, 0));
}

TEST(MessageQueue, MessageQueuedForADestroyedWindowIsDropped) {
    int calls = 0;
    const auto window = createMessageWindow([&](unsigned, WParam, LParam) {
        ++calls;
        return LResult{1};
    });
    // The message is queued on this thread, then the window is destroyed before the message is
    // read.
    ASSERT_TRUE(postMessage(window, kMsgUser, 0, 0));
    ASSERT_TRUE(destroyMessageWindow(window));
    // A second destroy of the same window reports failure.
    EXPECT_FALSE(destroyMessageWindow(window));

    Message message;
    ASSERT_EQ(getMessageFor(message, kPatience), WaitResult::Message);
    // The message is still retrieved, but dispatching it returns 0 without calling the procedure.
    EXPECT_EQ(dispatchMessage(message), 0);
    EXPECT_EQ(calls, 0);
}

TEST(MessageQueue, WindowMessagesFromManyThreadsRunOnTheOwnerOnceEachInPostingOrder) {
    constexpr int kSenders = 4;
    constexpr int kPerSender = 2000;
    std::mutex mutex;
    std::map<WParam, std::vector<LParam>> bySender;
    std::set<ThreadId> ranOn;
    std::promise<void> allIn;
    int total = 0;
    // Records, under the lock, each message's sender (wParam), its sequence number (lParam) and
    // the thread that ran it; the last of 4 * 2000 = 8000 messages fulfils allIn.
    LoopThread owner([&](unsigned code, WParam sender, LParam sequence) {
        EXPECT_EQ(code, kMsgUser + 1);
        std::lock_guard lock(mutex);
        bySender[sender].push_back(sequence);
        ranOn.insert(currentThreadId());
        if (++total == kSenders * kPerSender) {
            allIn.set_value();
        }
        return LResult{0};
    });

    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
        senders.emplace_back([&, s] {
            for (int i = 0; i < kPerSender; ++i) {
                EXPECT_TRUE(postMessage(owner.window(), kMsgUser + 1, static_cast<WParam>(s), i));
            }
        });
    }
    for (auto& t : senders) {
        t.join();
    }
    // Senders have only posted; waits for the owner to process every message before stopping it.
    ASSERT_EQ(allIn.get_future().wait_for(kPatience), std::future_status::ready);
    owner.stop();

    // Every procedure call ran on the owner's thread and on no other.
    EXPECT_EQ(ranOn, std::set<ThreadId>{owner.id()});
    ASSERT_EQ(bySender.size(), static_cast<size_t>(kSenders));
    for (const auto& [sender, sequence] : bySender) {
        SCOPED_TRACE(sender);
        ASSERT_EQ(sequence.size(), static_cast<size_t>(kPerSender));
        for (int i = 0; i < kPerSender; ++i) {
            // Messages from one sender arrive in the order that sender posted them; no order
            // between senders is required.
            ASSERT_EQ(sequence[static_cast<size_t>(i)], i);
        }
    }
}

TEST(MessageQueue, SendReturnsTheResultOfTheProcedureRunOnItsOwner) {
    std::atomic<ThreadId> ranOn{0};
    LoopThread owner([&](unsigned code, WParam w, LParam l) {
        ranOn = currentThreadId();
        // With code 100, w 6 and l 7 the result is 100 + 6 * 7 = 142.
        return static_cast<LResult>(code) + static_cast<LResult>(w) * l;
    });
    const auto result = sendMessage(owner.window(), 100, 6, 7);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, 142);
    EXPECT_EQ(ranOn.load(), owner.id());

    // From the owning thread itself the call is direct.
    const auto mine = createMessageWindow([](unsigned, WParam, LParam) { return LResult{-5}; });
    EXPECT_EQ(sendMessage(mine, kMsgUser, 0, 0), std::optional<LResult>(-5));
    destroyMessageWindow(mine);
}

TEST(MessageQueue, SendingBackToAWaitingSenderDoesNotDeadlock) {
    const ThreadId mainThread = currentThreadId();
    // Returns code * 10 and must run on the main thread even when asked from another thread.
    const auto mainWindow = createMessageWindow([&](unsigned code, WParam, LParam) {
        EXPECT_EQ(currentThreadId(), mainThread);
        return static_cast<LResult>(code) * 10;
    });
    LoopThread other([&](unsigned code, WParam, LParam) -> LResult {
        // The main thread is blocked in its own send to us while we ask it something.
        const auto answer = sendMessage(mainWindow, code + 1, 0, 0);
        return answer ? *answer + 1 : -1;
    });
    // The main thread sends 4 to other. Other sends 5 back to mainWindow, which is served while
    // the main thread waits and gives 50. Other adds 1, so the result is 51.
    EXPECT_EQ(sendMessage(other.window(), 4, 0, 0), std::optional<LResult>(51));
    destroyMessageWindow(mainWindow);
}

TEST(MessageQueue, SenderIsReleasedWhenTheReceivingThreadEndsWithoutPumping) {
    std::latch messageArrived(1);
    std::promise<WindowHandle> made;
    std::thread receiver([&] {
        made.set_value(createMessageWindow([](unsigned, WParam, LParam) { return LResult{1}; }));
        // The handler fires once the sent message is queued, letting the thread end right after
        // without reading it.
        setQueueWakeHandler([&] { messageArrived.count_down(); });
        messageArrived.wait();
        // Ends with the sent message still queued.
    });
    const auto window = made.get_future().get();
    // The send runs on another thread, so the test can give up after kPatience instead of hanging.
    auto result =
        std::async(std::launch::async, [&] { return sendMessage(window, kMsgUser, 0, 0); });
    ASSERT_EQ(result.wait_for(kPatience), std::future_status::ready);
    // A send whose receiver ends without processing it yields no result.
    EXPECT_FALSE(result.get().has_value());
    receiver.join();
}

TEST(MessageQueue, ThrowingProcedureYieldsZeroAndTheLoopGoesOn) {
    std::promise<LParam> after;
    LoopThread owner([&](unsigned code, WParam, LParam l) -> LResult {
        if (code == kMsgUser) {
            throw std::runtime_error("receiver fault");
        }
        after.set_value(l);
        return 0;
    });
    // A throwing procedure gives the sender the result 0.
    EXPECT_EQ(sendMessage(owner.window(), kMsgUser, 0, 0), std::optional<LResult>(0));
    ASSERT_TRUE(postMessage(owner.window(), kMsgUser, 0, 0));
    // This post is handled only if the loop survived the throw from the posted kMsgUser just
    // before it.
    ASSERT_TRUE(postMessage(owner.window(), kMsgUser + 1, 0, 9));
    auto future = after.get_future();
    ASSERT_EQ(future.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(future.get(), 9);
}

TEST(MessageQueue, LoopEndsOnQuitWithItsExitCodeAndWaitsCanTimeOut) {
    LoopThread loop;
    // The loop ends on this quit with 42; the quit that stop posts afterwards does not change the
    // code.
    ASSERT_TRUE(postThreadMessage(loop.id(), kMsgQuit, 42, 0));
    loop.stop();
    EXPECT_EQ(loop.exitCode(), 42);

    Message message;
    // With nothing queued for this thread, a 1 ms wait times out.
    EXPECT_EQ(getMessageFor(message, 1ms), WaitResult::Timeout);
    // Queues a quit for the calling thread; getMessageFor reports it as Quit with the code in
    // wParam.
    postQuitMessage(5);
    EXPECT_EQ(getMessageFor(message, kPatience), WaitResult::Quit);
    EXPECT_EQ(message.wParam, 5u);
}

TEST(MessageQueue, WakeHandlerFiresOncePerBatchUntilTheQueueIsDrained) {
    std::atomic<int> wakes{0};
    std::promise<ThreadId> started;
    std::latch posted(1);
    std::latch drained(1);
    std::latch postedAgain(1);
    std::vector<LParam> taken;
    std::thread receiver([&] {
        // No ensureMessageQueue call is made on this thread, yet the posts below are expected to
        // succeed.
        setQueueWakeHandler([&] { ++wakes; });
        started.set_value(currentThreadId());
        posted.wait();
        Message message;
        // peekMessage takes messages without waiting and returns false once the queue is empty.
        while (peekMessage(message)) {
            taken.push_back(message.lParam);
        }
        drained.count_down();
        postedAgain.wait();
        while (peekMessage(message)) {
            taken.push_back(message.lParam);
        }
        // Removed before the thread ends, since the handler refers to this test's locals.
        setQueueWakeHandler(nullptr);
    });
    const ThreadId id = started.get_future().get();
    for (LParam i = 0; i < 3; ++i) {
        ASSERT_TRUE(postThreadMessage(id, kMsgUser, 0, i));
    }
    // Three posts into an undrained queue are expected to wake it only once, as soon as the posts
    // have returned.
    EXPECT_EQ(wakes.load(), 1);
    posted.count_down();
    drained.wait();
    // After the queue was drained, the next post wakes it again.
    ASSERT_TRUE(postThreadMessage(id, kMsgUser, 0, 3));
    EXPECT_EQ(wakes.load(), 2);
    postedAgain.count_down();
    receiver.join();
    EXPECT_EQ(taken, (std::vector<LParam>{0, 1, 2, 3}));
}

TEST(MessageQueue, RegisteredNamesMapToOneNumberAcrossThreads) {
    constexpr int kThreads = 4;
    constexpr int kNames = 50;
    std::vector<std::vector<unsigned>> numbers(kThreads);
    std::vector<std::thread> threads;
    std::latch go(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            go.arrive_and_wait();
            for (int n = 0; n < kNames; ++n) {
                // Threads walk the names in different orders so that they race for first use.
                const int name = (t % 2 == 0) ? n : kNames - 1 - n;
                numbers[static_cast<size_t>(t)].push_back(
                    registerMessage("WINMSG_TEST_" + std::to_string(name)));
            }
            if (t % 2 != 0) {
                std::reverse(numbers[static_cast<size_t>(t)].begin(),
                             numbers[static_cast<size_t>(t)].end());
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    for (int t = 1; t < kThreads; ++t) {
        // Each name got the same number on every thread.
        EXPECT_EQ(numbers[static_cast<size_t>(t)], numbers[0]);
    }
    const std::set<unsigned> distinct(numbers[0].begin(), numbers[0].end());
    // 50 different names gave 50 different numbers, all within the registered range.
    EXPECT_EQ(distinct.size(), static_cast<size_t>(kNames));
    for (unsigned number : distinct) {
        EXPECT_GE(number, kMsgRegisteredFirst);
        EXPECT_LE(number, kMsgRegisteredLast);
    }
    // Registering a name again returns its existing number.
    EXPECT_EQ(registerMessage("WINMSG_TEST_0"), numbers[0][0]);
    // An empty name registers nothing and gives 0.
    EXPECT_EQ(registerMessage(""), 0u);
}

} // namespace
} // namespace glyphor::platform
