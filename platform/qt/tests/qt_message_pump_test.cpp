/*
 * Tests QtMessagePump by running the shared QCoreApplication's event loop on the test thread while
 * other threads post or send to windows made there. The tests check that procedures run on the Qt
 * thread in per-sender order, that kMsgQuit ends one loop with its exit code and leaves later
 * messages for the next loop, that a worker's sendMessage gets the procedure's result, and that
 * thread messages reach the handler. A QThread with its own pump is checked as well. Each pump and
 * window is made on the thread that delivers its messages.
 */
#include "glyphor/platform/qt_message_pump.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <future>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <thread>
#include <vector>

namespace glyphor::platform {
namespace {

constexpr int kPatienceMs = 20000;
// Exit code the guard timer forces, distinct from the 0, 7 and 3 the tests expect, so a lost
// message fails instead of hanging.
constexpr int kTimedOut = -100;

// One application for the whole binary, made on first call and never deleted; argc and argv are
// static because QCoreApplication keeps references to them.
QCoreApplication& app() {
    static int argc = 1;
    static char name[] = "glyphor_platform_qt_tests";
    static char* argv[] = {name, nullptr};
    static auto* instance = new QCoreApplication(argc, argv);
    return *instance;
}

// Runs the application's event loop until something exits it, or gives up.
int runLoop() {
    // Single-shot guard on the calling thread that exits the loop with kTimedOut when no test code
    // does within kPatienceMs.
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(kTimedOut); });
    guard.start(kPatienceMs);
    return app().exec();
}

TEST(QtMessagePump, PostsFromOtherThreadsRunOnTheQtThreadInOrder) {
    app();
    QtMessagePump pump;
    constexpr int kSenders = 2;
    constexpr int kPerSender = 1000;
    const ThreadId qtThread = currentThreadId();
    std::map<WParam, std::vector<LParam>> received;
    int count = 0;
    bool allOnQtThread = true;
    // Sequences are kept per sender because the interleaving of the two senders is not fixed; the
    // loop exits after the 2000th message.
    const auto window = createMessageWindow([&](unsigned, WParam sender, LParam sequence) {
        allOnQtThread = allOnQtThread && currentThreadId() == qtThread &&
                        QThread::currentThread() == app().thread();
        received[sender].push_back(sequence);
        if (++count == kSenders * kPerSender) {
            QCoreApplication::exit(0);
        }
        return LResult{0};
    });
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
        senders.emplace_back([&, s] {
            for (int i = 0; i < kPerSender; ++i) {
                postMessage(window, kMsgUser, static_cast<WParam>(s), i);
            }
        });
    }
    EXPECT_EQ(runLoop(), 0);
    // The loop ended only after every message arrived, so the senders have finished posting.
    for (auto& t : senders) {
        t.join();
    }
    destroyMessageWindow(window);

    EXPECT_TRUE(allOnQtThread);
    ASSERT_EQ(received.size(), static_cast<size_t>(kSenders));
    for (const auto& [sender, sequence] : received) {
        SCOPED_TRACE(sender);
        ASSERT_EQ(sequence.size(), static_cast<size_t>(kPerSender));
        for (int i = 0; i < kPerSender; ++i) {
            ASSERT_EQ(sequence[static_cast<size_t>(i)], i);
        }
    }
}

TEST(QtMessagePump, QuitEndsTheLoopAndWhatFollowsWaitsForTheNextLoop) {
    app();
    QtMessagePump pump;
    std::vector<LParam> received;
    const auto window = createMessageWindow([&](unsigned code, WParam, LParam value) {
        received.push_back(value);
        if (code == kMsgUser + 1) {
            QCoreApplication::exit(0);
        }
        return LResult{0};
    });
    const ThreadId qtThread = currentThreadId();
    // Queued before the loop runs: value 1, a quit with code 7, then the exiting message. The
    // first runLoop returns 7 having handled only 1, because drain stops at the quit; the second
    // delivers value 2 and returns 0.
    std::thread([&] {
        postMessage(window, kMsgUser, 0, 1);
        postThreadMessage(qtThread, kMsgQuit, 7, 0);
        postMessage(window, kMsgUser + 1, 0, 2);
    }).join();

    EXPECT_EQ(runLoop(), 7);
    EXPECT_EQ(received, std::vector<LParam>{1});
    EXPECT_EQ(runLoop(), 0);
    EXPECT_EQ(received, (std::vector<LParam>{1, 2}));
    destroyMessageWindow(window);
}

TEST(QtMessagePump, SendFromAWorkerIsAnsweredByTheQtThread) {
    app();
    QtMessagePump pump;
    // Returns w times l, so 6 and 7 give 42.
    const auto window = createMessageWindow([](unsigned code, WParam w, LParam l) -> LResult {
        if (code == kMsgUser + 1) {
            QCoreApplication::exit(0);
            return 0;
        }
        return static_cast<LResult>(w) * l;
    });
    std::optional<LResult> answer;
    // The worker blocks in sendMessage until the Qt loop runs the procedure, and only then posts
    // the message that ends the loop, so answer is set before runLoop returns.
    std::thread worker([&] {
        answer = sendMessage(window, kMsgUser, 6, 7);
        postMessage(window, kMsgUser + 1, 0, 0);
    });
    EXPECT_EQ(runLoop(), 0);
    worker.join();
    EXPECT_EQ(answer, std::optional<LResult>(42));
    destroyMessageWindow(window);
}

TEST(QtMessagePump, ThreadMessagesGoToTheHandler) {
    app();
    QtMessagePump pump;
    std::vector<Message> received;
    pump.setThreadMessageHandler([&](const Message& message) {
        received.push_back(message);
        QCoreApplication::exit(0);
    });
    const ThreadId qtThread = currentThreadId();
    // No window, so the message goes to the thread handler with window None.
    std::thread([&] { postThreadMessage(qtThread, 0x5862, 0, 0); }).join();
    EXPECT_EQ(runLoop(), 0);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].code, 0x5862u);
    EXPECT_EQ(received[0].window, WindowHandle::None);
}

// A worker QThread that owns a window and delivers through its own event loop.
class PumpThread : public QThread {
public:
    std::promise<std::pair<ThreadId, WindowHandle>> made;
    std::promise<LParam> got;
    std::atomic<int> exitCode{-1};

protected:
    // Pump and window are made inside run so they belong to this QThread; made is fulfilled only
    // once the window exists, so the test never posts too early.
    void run() override {
        QtMessagePump pump;
        const auto window = createMessageWindow([this](unsigned, WParam, LParam value) {
            got.set_value(value);
            return LResult{0};
        });
        made.set_value(std::make_pair(platform::currentThreadId(), window));
        exitCode = exec();
        destroyMessageWindow(window);
    }
};

TEST(QtMessagePump, AQThreadWithItsOwnPumpReceivesItsMessages) {
    app();
    PumpThread thread;
    auto madeFuture = thread.made.get_future();
    auto value = thread.got.get_future();
    thread.start();
    const auto [id, window] = madeFuture.get();
    ASSERT_TRUE(postMessage(window, kMsgUser, 0, 99));
    ASSERT_EQ(value.wait_for(std::chrono::milliseconds(kPatienceMs)), std::future_status::ready);
    EXPECT_EQ(value.get(), 99);
    // On a non-main thread drain calls QThread::exit, so exec returns 3.
    ASSERT_TRUE(postThreadMessage(id, kMsgQuit, 3, 0));
    EXPECT_TRUE(thread.wait(QDeadlineTimer(kPatienceMs)));
    EXPECT_EQ(thread.exitCode.load(), 3);
}

} // namespace
} // namespace glyphor::platform
