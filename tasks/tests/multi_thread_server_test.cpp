/*
 * Tests for CMultiThreadServer: each test adds tasks through AddTask, lets a RecordingHost compute
 * or hold them on worker threads, then pumps the adding thread's messages and checks the results
 * handed to OnTaskDone. The helpers pass state through shared objects. RecordingHost records which
 * threads ran tasks and every delivery under one mutex. Gates hold tasks on their workers to
 * observe start order and concurrency. Two global counters show whether the server still holds
 * tasks or echoes. Custom thread starters limit how many workers the server can create, which lets
 * tests force failed starts and a single reused worker.
 */
#include "glyphor/tasks/multi_thread_server.h"
#include "message_pump.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <numeric>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace glyphor::tasks {
namespace {

using namespace std::chrono_literals;
using platform::ThreadId;
// Upper bound for every wait in these tests, so a hung server fails the test instead of blocking
// the run.
constexpr auto kPatience = 60s;

// Process-wide counts of live NumberTask and NumberEcho objects. They are shared by every test in
// this process, so a zero check also depends on earlier tests having released theirs.
std::atomic<int> liveTasks{0};
std::atomic<int> liveEchoes{0};

// Task whose construction and destruction move liveTasks; echo chooses whether ExecuteTask fills
// in an echo.
struct NumberTask : IThreadTask {
    explicit NumberTask(int v, bool withEcho = true)
        : value(v)
        , echo(withEcho) {
        ++liveTasks;
    }
    ~NumberTask() override { --liveTasks; }
    int value;
    bool echo;
};

struct NumberEcho : TThreadTaskEcho {
    explicit NumberEcho(int v)
        : value(v) {
        ++liveEchoes;
    }
    ~NumberEcho() override { --liveEchoes; }
    int value;
};

// One OnTaskDone call as RecordingHost saw it; echoValue is 0 when the echo was empty or not a
// NumberEcho.
struct Delivery {
    int taskId;
    int result;
    bool hasEcho;
    int echoValue;
    ThreadId thread;
};

// Runs a task as value + 1 and, when asked, returns value * 2 in the echo. Hooks let a test gate
// or break the run.
class RecordingHost : public IThreadTaskHost {
public:
    // Called on the worker thread with the task's value before the result is built, so a blocking
    // hook holds that worker.
    std::function<void(int value)> onExecute;

    // Any task that is not a NumberTask gets -1 and is not recorded in executedOn_. For value 20
    // with echo, the result is 21 and the echo carries 40.
    int ExecuteTask(std::shared_ptr<IThreadTask> task,
                    std::shared_ptr<TThreadTaskEcho>& echo) override {
        const auto* number = dynamic_cast<const NumberTask*>(task.get());
        if (number == nullptr) {
            return -1;
        }
        {
            std::lock_guard lock(mutex_);
            executedOn_.insert(platform::currentThreadId());
        }
        if (onExecute) {
            onExecute(number->value);
        }
        if (number->echo) {
            echo = std::make_shared<NumberEcho>(number->value * 2);
        }
        return number->value + 1;
    }

    // Records the delivering thread with each result, so tests can check that delivery happened on
    // the adding thread.
    int OnTaskDone(int taskId, int result, std::shared_ptr<TThreadTaskEcho> echo) override {
        const auto* number = dynamic_cast<const NumberEcho*>(echo.get());
        std::lock_guard lock(mutex_);
        deliveries_.push_back({taskId, result, echo != nullptr, number ? number->value : 0,
                               platform::currentThreadId()});
        return 0;
    }

    std::vector<Delivery> deliveries() {
        std::lock_guard lock(mutex_);
        return deliveries_;
    }
    size_t deliveryCount() {
        std::lock_guard lock(mutex_);
        return deliveries_.size();
    }
    std::set<ThreadId> executedOn() {
        std::lock_guard lock(mutex_);
        return executedOn_;
    }

private:
    std::mutex mutex_;
    std::vector<Delivery> deliveries_;
    std::set<ThreadId> executedOn_;
};

// Handles this thread's messages, as the window thread's event loop would, until done() holds or
// the patience runs out.
template <typename Done> bool pumpUntil(Done&& done) {
    return platform::testing::pumpUntil(std::forward<Done>(done), kPatience);
}

// Adds one NumberTask and returns its id. The test keeps no reference to the task, so only the
// server can keep it alive.
int addNumber(CMultiThreadServer& server, IThreadTaskHost& host, int value, bool echo = true) {
    int id = 0;
    EXPECT_EQ(AddTask(&id, &server, &host, std::make_shared<NumberTask>(value, echo)), kSOk);
    return id;
}

TEST(TaskServer, ResultArrivesOnTheAddingThreadOnlyAfterAddTaskReturns) {
    struct Case {
        const char* name;
        bool echo;
    };
    for (const Case c : {Case{"with echo", true}, Case{"echo left empty", false}}) {
        SCOPED_TRACE(c.name);
        CMultiThreadServer server;
        RecordingHost host;
        const int id = addNumber(server, host, 20, c.echo);
        EXPECT_GT(id, 0);
        // Nothing arrives while this thread does not pump.
        EXPECT_EQ(host.deliveryCount(), 0u);

        // Pumping this thread is what lets the result arrive; d.thread below then equals this
        // thread.
        ASSERT_TRUE(pumpUntil([&] { return host.deliveryCount() == 1; }));
        const auto d = host.deliveries().front();
        EXPECT_EQ(d.taskId, id);
        EXPECT_EQ(d.result, 21);
        EXPECT_EQ(d.hasEcho, c.echo);
        EXPECT_EQ(d.echoValue, c.echo ? 40 : 0);
        EXPECT_EQ(d.thread, platform::currentThreadId());
        // The task ran on a worker, never on the thread that added it and pumped.
        EXPECT_EQ(host.executedOn().count(platform::currentThreadId()), 0u);
        // The server let go of the task and its echo once the result was handed over.
        EXPECT_EQ(liveTasks.load(), 0);
        EXPECT_EQ(liveEchoes.load(), 0);
        // RunningCount is checked after delivery, when nothing should still be counted as running.
        EXPECT_EQ(server.RunningCount(), 0u);
    }
}

// Holds each task on its worker until the test lets it go, and records the start order.
class Gates {
public:
    // One gate per task value, so values passed to enter and open must lie in 0..count-1.
    explicit Gates(int count)
        : open_(static_cast<size_t>(count), false) {}

    // Counts this task as running while it waits, so maxRunning_ records the highest number of
    // tasks held at the same moment.
    void enter(int value) {
        std::unique_lock lock(mutex_);
        started_.push_back(value);
        maxRunning_ = std::max(maxRunning_, ++running_);
        changed_.notify_all();
        // Waits for this value's gate with kPatience as the limit, so a gate that is never opened
        // releases the worker rather than hanging it.
        changed_.wait_for(lock, kPatience, [&] { return open_[static_cast<size_t>(value)]; });
        --running_;
    }
    void open(int value) {
        std::lock_guard lock(mutex_);
        open_[static_cast<size_t>(value)] = true;
        changed_.notify_all();
    }
    // Returns false if fewer than count tasks have started by the deadline.
    bool waitForStarts(size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kPatience, [&] { return started_.size() >= count; });
    }
    std::vector<int> started() {
        std::lock_guard lock(mutex_);
        return started_;
    }
    int maxRunning() {
        std::lock_guard lock(mutex_);
        return maxRunning_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<bool> open_;
    std::vector<int> started_;
    int running_ = 0;
    int maxRunning_ = 0;
};

TEST(TaskServer, TenSlowTasksRunAtMostThreeAtOnceInTheOrderAdded) {
    constexpr int kTasks = 10;
    Gates gates(kTasks);
    CMultiThreadServer server;
    RecordingHost host;
    host.onExecute = [&](int value) { gates.enter(value); };
    std::vector<int> ids;
    for (int i = 0; i < kTasks; ++i) {
        ids.push_back(addNumber(server, host, i));
    }
    // The first three go to three workers at once; which of them reaches its hook first is up
    // to the scheduler, so only their set is fixed: the start order with those three sorted.
    // From then on one worker is free at a time.
    const auto startOrder = [&] {
        auto started = gates.started();
        std::sort(started.begin(),
                  started.begin() + std::min<std::ptrdiff_t>(3, std::ssize(started)));
        return started;
    };
    ASSERT_TRUE(gates.waitForStarts(3));
    EXPECT_EQ(startOrder(), (std::vector<int>{0, 1, 2}));

    // Each finished task lets exactly the next queued one start.
    for (int i = 0; i < kTasks; ++i) {
        SCOPED_TRACE(i);
        gates.open(i);
        // Opening task i frees one of the three workers for the next queued task. For i = 0, task
        // 3 starts and 4 have started. From i = 6 on, the minimum is 10, no new task starts, and
        // the last start stays 9.
        const size_t expected = std::min<size_t>(static_cast<size_t>(i) + 4, kTasks);
        ASSERT_TRUE(gates.waitForStarts(expected));
        const auto started = gates.started();
        EXPECT_EQ(started.back(), static_cast<int>(expected) - 1);
    }
    ASSERT_TRUE(pumpUntil([&] { return host.deliveryCount() == kTasks; }));

    std::vector<int> expectedOrder(kTasks);
    std::iota(expectedOrder.begin(), expectedOrder.end(), 0);
    EXPECT_EQ(startOrder(), expectedOrder);
    // Never more than three held at once, and at some point exactly three.
    EXPECT_EQ(gates.maxRunning(), 3);
    // With ten tasks queued the server reached its worker limit, and the three threads recorded in
    // executedOn match that limit.
    EXPECT_EQ(server.WorkerCount(), kMaxWorkers);
    EXPECT_EQ(host.executedOn().size(), kMaxWorkers);
    // Ids are handed out in increasing order of AddTask calls.
    for (size_t i = 1; i < ids.size(); ++i) {
        EXPECT_GT(ids[i], ids[i - 1]);
    }
}

// A thread with its own loop that adds tasks and pumps until its host has count results.
void addAndPumpOnThisThread(CMultiThreadServer& server, RecordingHost& host, int first, int count) {
    // Tasks are added before any pumping, so all results wait in this thread's queue until
    // pumpUntil handles them.
    for (int i = 0; i < count; ++i) {
        addNumber(server, host, first + i);
    }
    EXPECT_TRUE(pumpUntil([&] { return host.deliveryCount() == static_cast<size_t>(count); }));
}

TEST(TaskServer, EachAddingThreadGetsItsResultsThroughItsOwnReplyWindow) {
    CMultiThreadServer server;
    RecordingHost mainHost;
    RecordingHost otherHost;
    std::promise<std::pair<ThreadId, platform::WindowHandle>> otherSide;
    std::thread other([&] {
        addAndPumpOnThisThread(server, otherHost, 100, 5);
        // GetThreadWindow is asked on the other thread, so it returns that thread's reply window,
        // not the main one.
        otherSide.set_value({platform::currentThreadId(), server.GetThreadWindow()});
    });
    addAndPumpOnThisThread(server, mainHost, 0, 5);
    auto otherFuture = otherSide.get_future();
    ASSERT_EQ(otherFuture.wait_for(kPatience), std::future_status::ready);
    const auto [otherThread, otherWindow] = otherFuture.get();
    other.join();

    const auto mainWindow = server.GetThreadWindow();
    EXPECT_NE(mainWindow, otherWindow);
    // The reply window belongs to the thread that called GetThreadWindow, which is how results
    // find their way back to it.
    EXPECT_EQ(platform::windowThreadId(mainWindow), platform::currentThreadId());
    for (const auto& d : mainHost.deliveries()) {
        EXPECT_EQ(d.thread, platform::currentThreadId());
        // Values 0..4 give results 1..5 on the main side and 100..104 give 101..105 on the other,
        // so the result shows which side a task came from.
        EXPECT_LT(d.result, 100);
    }
    for (const auto& d : otherHost.deliveries()) {
        EXPECT_EQ(d.thread, otherThread);
        EXPECT_GT(d.result, 100);
    }
}

TEST(TaskServer, TwentyThousandTasksFromTwoThreadsAreEachDeliveredOnceToTheirHost) {
    constexpr int kPerThread = 10000;
    CMultiThreadServer server;
    struct Side {
        RecordingHost host;
        ThreadId thread = 0;
    };
    Side sides[2];
    std::vector<std::thread> adders;
    for (int s = 0; s < 2; ++s) {
        // s is captured by value so each thread keeps its own side. sides lives until both threads
        // are joined below.
        adders.emplace_back([&, s] {
            sides[s].thread = platform::currentThreadId();
            addAndPumpOnThisThread(server, sides[s].host, s * kPerThread, kPerThread);
        });
    }
    for (auto& t : adders) {
        t.join();
    }

    std::set<int> allIds;
    for (int s = 0; s < 2; ++s) {
        SCOPED_TRACE(s);
        const auto deliveries = sides[s].host.deliveries();
        ASSERT_EQ(deliveries.size(), static_cast<size_t>(kPerThread));
        std::set<int> values;
        for (const auto& d : deliveries) {
            // Result and echo both come from the same task, so a mixed-up record shows here.
            const int value = d.result - 1;
            ASSERT_TRUE(d.hasEcho);
            ASSERT_EQ(d.echoValue, value * 2);
            ASSERT_EQ(d.thread, sides[s].thread);
            ASSERT_GE(value, s * kPerThread);
            ASSERT_LT(value, (s + 1) * kPerThread);
            values.insert(value);
            allIds.insert(d.taskId);
        }
        EXPECT_EQ(values.size(), static_cast<size_t>(kPerThread));
    }
    // Ids are unique across both adding threads, not just within one.
    EXPECT_EQ(allIds.size(), static_cast<size_t>(2 * kPerThread));
    EXPECT_EQ(server.RunningCount(), 0u);
    EXPECT_LE(server.WorkerCount(), kMaxWorkers);
    EXPECT_EQ(liveTasks.load(), 0);
    EXPECT_EQ(liveEchoes.load(), 0);
}

// Starts real threads until the budget is used up, then fails as a system out of threads would.
ThreadStarter starterWithBudget(int threads) {
    // The budget is shared through a shared_ptr, so every copy of the starter the server keeps
    // draws from the same count.
    auto left = std::make_shared<std::atomic<int>>(threads);
    return [left](std::function<void()> body, std::thread& thread) {
        // fetch_sub returns the previous value. With budget 1 the first call sees 1 and starts a
        // thread, and the second sees 0 and fails. With budget 0 every call fails, and the count
        // keeps going down.
        if (left->fetch_sub(1) <= 0) {
            return false;
        }
        thread = std::thread(std::move(body));
        return true;
    };
}

TEST(TaskServer, ThrowingHostFailsItsTaskAndTheWorkerLivesOn) {
    struct Case {
        const char* name;
        std::function<void()> fault;
    };
    const Case cases[] = {
        {"std exception", [] { throw std::runtime_error("upload exploded"); }},
        {"other exception", [] { throw 7; }},
    };
    // With one thread allowed, the second task can only run if that worker survived the first.
    CMultiThreadServer server(starterWithBudget(1));
    // The server and its single worker are shared by both cases, so the second case also checks
    // that the worker survived the first.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingHost host;
        host.onExecute = [&](int value) {
            if (value < 0) {
                c.fault();
            }
        };
        // Value -1 makes the hook throw before any result or echo is built.
        addNumber(server, host, -1);
        ASSERT_TRUE(pumpUntil([&] { return host.deliveryCount() == 1; }));
        addNumber(server, host, 5);
        ASSERT_TRUE(pumpUntil([&] { return host.deliveryCount() == 2; }));

        const auto d = host.deliveries();
        EXPECT_EQ(d[0].result, kTaskFailed);
        EXPECT_FALSE(d[0].hasEcho);
        EXPECT_EQ(d[1].result, 6);
        // Both tasks of a case ran on the same, only, worker.
        EXPECT_EQ(host.executedOn().size(), 1u);
    }
    // One worker served all four tasks across both cases.
    EXPECT_EQ(server.WorkerCount(), 1u);
}

TEST(TaskServer, HostThrowingInOnTaskDoneDoesNotStopLaterResults) {
    class ThrowOnceHost : public RecordingHost {
    public:
        // Records the delivery first, then throws on the first one only, so the test can see
        // whether the second result still comes through.
        int OnTaskDone(int taskId, int result, std::shared_ptr<TThreadTaskEcho> echo) override {
            RecordingHost::OnTaskDone(taskId, result, echo);
            if (deliveryCount() == 1) {
                throw std::logic_error("callback fault");
            }
            return 0;
        }
    } host;
    CMultiThreadServer server;
    addNumber(server, host, 1);
    ASSERT_TRUE(pumpUntil([&] { return host.deliveryCount() == 1; }));
    addNumber(server, host, 2);
    ASSERT_TRUE(pumpUntil([&] { return host.deliveryCount() == 2; }));
    EXPECT_EQ(host.deliveries()[1].result, 3);
}

TEST(TaskServer, MissingArgumentsAreRefusedAndNothingIsQueued) {
    CMultiThreadServer server;
    RecordingHost host;
    auto task = std::make_shared<NumberTask>(1);
    int id = -7;
    EXPECT_EQ(AddTask(&id, &server, nullptr, task), kEInvalidArg);
    EXPECT_EQ(AddTask(&id, nullptr, &host, task), kEInvalidArg);
    EXPECT_EQ(AddTask(nullptr, &server, &host, task), kEInvalidArg);
    EXPECT_EQ(id, -7);
    EXPECT_EQ(server.WorkerCount(), 0u);
    EXPECT_EQ(server.RunningCount(), 0u);
    // A use count of 1 means no refused call kept a copy of the task.
    EXPECT_EQ(task.use_count(), 1);

    platform::Message message;
    // No message was posted to this thread, so refusal happens without any reply being queued.
    EXPECT_EQ(platform::getMessageFor(message, 0ms), platform::WaitResult::Timeout);
}

TEST(TaskServer, TaskIsAnsweredWithFailureWhenNoWorkerCanStart) {
    // No worker can ever start, yet each task still gets an answer, in the order added and on this
    // thread.
    CMultiThreadServer server(starterWithBudget(0));
    RecordingHost host;
    const int first = addNumber(server, host, 1);
    const int second = addNumber(server, host, 2);
    ASSERT_TRUE(pumpUntil([&] { return host.deliveryCount() == 2; }));
    const auto d = host.deliveries();
    EXPECT_EQ(d[0].taskId, first);
    EXPECT_EQ(d[1].taskId, second);
    for (const auto& delivery : d) {
        EXPECT_EQ(delivery.result, kTaskFailed);
        EXPECT_FALSE(delivery.hasEcho);
        EXPECT_EQ(delivery.thread, platform::currentThreadId());
    }
    EXPECT_TRUE(host.executedOn().empty());
    EXPECT_EQ(server.WorkerCount(), 0u);
    EXPECT_EQ(server.RunningCount(), 0u);
    // The failed tasks were released, not kept waiting for a worker.
    EXPECT_EQ(liveTasks.load(), 0);
}

TEST(TaskServer, FailedStartLeavesNoBrokenWorkerBehind) {
    // The first start fails, later ones succeed: only the first task is lost to it.
    auto failures = std::make_shared<std::atomic<int>>(1);
    // failures starts at 1, so only the first start attempt reports failure and later attempts
    // create real threads.
    CMultiThreadServer server([failures](std::function<void()> body, std::thread& thread) {
        if (failures->fetch_sub(1) > 0) {
            return false;
        }
        thread = std::thread(std::move(body));
        return true;
    });
    RecordingHost host;
    addNumber(server, host, 1);
    ASSERT_TRUE(pumpUntil([&] { return host.deliveryCount() == 1; }));
    addNumber(server, host, 2);
    ASSERT_TRUE(pumpUntil([&] { return host.deliveryCount() == 2; }));
    EXPECT_EQ(host.deliveries()[0].result, kTaskFailed);
    EXPECT_EQ(host.deliveries()[1].result, 3);
}

TEST(TaskServer, TaskWaitsForABusyWorkerWhenNoFurtherThreadCanStart) {
    Gates gates(2);
    // Only one worker may exist, so task 1 must queue behind task 0 instead of failing.
    CMultiThreadServer server(starterWithBudget(1));
    RecordingHost host;
    host.onExecute = [&](int value) { gates.enter(value); };
    addNumber(server, host, 0);
    // Task 0 is held on the only worker before task 1 is added, so the second task finds that
    // worker busy.
    ASSERT_TRUE(gates.waitForStarts(1));
    addNumber(server, host, 1);
    gates.open(0);
    gates.open(1);
    ASSERT_TRUE(pumpUntil([&] { return host.deliveryCount() == 2; }));
    EXPECT_EQ(host.deliveries()[0].result, 1);
    EXPECT_EQ(host.deliveries()[1].result, 2);
    EXPECT_EQ(server.WorkerCount(), 1u);
}

TEST(TaskServer, ResultForAThreadThatHasEndedIsDroppedNotKept) {
    Gates gates(2);
    // One worker, so the second task runs only after the first one's result was handled.
    CMultiThreadServer server(starterWithBudget(1));
    RecordingHost leaverHost;
    leaverHost.onExecute = [&](int value) { gates.enter(value); };
    // The adding thread ends at once without pumping, so no thread is left to take task 0's
    // result.
    std::thread([&] { addNumber(server, leaverHost, 0); }).join();
    ASSERT_TRUE(gates.waitForStarts(1));
    gates.open(0);

    RecordingHost host;
    addNumber(server, host, 1);
    ASSERT_TRUE(pumpUntil([&] { return host.deliveryCount() == 1; }));
    // The ended thread's result is never delivered, and liveTasks shows it was not kept either.
    EXPECT_EQ(leaverHost.deliveryCount(), 0u);
    EXPECT_EQ(server.RunningCount(), 0u);
    EXPECT_EQ(liveTasks.load(), 0);
}

TEST(TaskServer, ProcessWideServerIsOneAndGivesIdsFromOne) {
    // The threadsafe style runs the death-test body in a freshly started process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A fresh process, so that no earlier test has drawn ids yet.
    EXPECT_EXIT(
        {
            CMultiThreadServer* server = nullptr;
            RecordingHost host;
            if (!GetMultiThreadServer(server)) {
                // Distinct exit codes show which step failed: 10 for getting the server, 11 for
                // results not arriving, 12 for ids not being 1 and 2.
                std::_Exit(10);
            }
            const int first = addNumber(*server, host, 1);
            const int second = addNumber(*server, host, 2);
            if (!pumpUntil([&] { return host.deliveryCount() == 2; })) {
                std::_Exit(11);
            }
            std::_Exit(first == 1 && second == 2 ? 0 : 12);
        },
        ::testing::ExitedWithCode(0), "");

    CMultiThreadServer* a = nullptr;
    CMultiThreadServer* b = nullptr;
    ASSERT_TRUE(GetMultiThreadServer(a));
    // The server is fetched from a second thread, and the pointer must match the one from this
    // thread.
    std::thread([&] { EXPECT_TRUE(GetMultiThreadServer(b)); }).join();
    EXPECT_NE(a, nullptr);
    EXPECT_EQ(a, b);
}

} // namespace
} // namespace glyphor::tasks
