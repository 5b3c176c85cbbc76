/*
 * Runs the task server under a Qt event loop. Tasks are added from inside the loop, results must
 * arrive through that loop on the application's thread, and the work itself must run elsewhere.
 * The last expected result ends the loop with 0, and a 20-second timer ends it with kTimedOut
 * otherwise.
 */
#include "glyphor/platform/qt_message_pump.h"
#include "glyphor/tasks/multi_thread_server.h"

#include <QCoreApplication>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <gtest/gtest.h>
#include <vector>

namespace glyphor::tasks {
namespace {

// Exit code of the loop when the timer fires before all results arrived, so app.exec() shows the
// timeout.
constexpr int kTimedOut = -100;

struct Value : IThreadTask {
    explicit Value(int v)
        : value(v) {}
    int value;
};

// Records where each part of the round trip ran.
class QtThreadHost : public IThreadTaskHost {
public:
    int expected = 0;
    std::vector<int> results;
    bool doneOnQtThread = true;
    // Written on worker threads and read after the loop, hence atomic.
    std::atomic<bool> executedOnQtThread{false};

    int ExecuteTask(std::shared_ptr<IThreadTask> task, std::shared_ptr<TThreadTaskEcho>&) override {
        if (QThread::currentThread() == QCoreApplication::instance()->thread()) {
            executedOnQtThread = true;
        }
        // Only Value tasks are added in this file, which the unchecked cast depends on; value i
        // yields 3 * i.
        return static_cast<Value&>(*task).value * 3;
    }
    int OnTaskDone(int, int result, std::shared_ptr<TThreadTaskEcho>) override {
        // Stays true only if every delivery ran on the application's thread.
        doneOnQtThread =
            doneOnQtThread && QThread::currentThread() == QCoreApplication::instance()->thread();
        results.push_back(result);
        if (static_cast<int>(results.size()) == expected) {
            // Ends the event loop with 0 once the fifth result is in, which makes app.exec()
            // return.
            QCoreApplication::exit(0);
        }
        return 0;
    }
};

TEST(TaskServerOnQtThread, ResultsArriveThroughTheRunningEventLoop) {
    int argc = 1;
    char name[] = "glyphor_tasks_qt_tests";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    platform::QtMessagePump pump;
    CMultiThreadServer server;
    QtThreadHost host;
    host.expected = 5;
    // Added from inside the loop, as the window adds its uploads.
    QTimer::singleShot(0, [&] {
        for (int i = 1; i <= host.expected; ++i) {
            int id = 0;
            EXPECT_EQ(AddTask(&id, &server, &host, std::make_shared<Value>(i)), kSOk);
        }
    });
    QTimer::singleShot(20000, [] { QCoreApplication::exit(kTimedOut); });
    EXPECT_EQ(app.exec(), 0);

    // Delivery order is not checked, so results are sorted before comparing with 3, 6, 9, 12 and
    // 15.
    std::sort(host.results.begin(), host.results.end());
    EXPECT_EQ(host.results, (std::vector<int>{3, 6, 9, 12, 15}));
    EXPECT_TRUE(host.doneOnQtThread);
    EXPECT_FALSE(host.executedOnQtThread.load());
}

} // namespace
} // namespace glyphor::tasks
