// Round trip of an empty task: added on this thread, run on a worker, result handed back and
// seen on this thread. The task server is compared with the least a hand-off can cost: one
// std::thread and a condition variable each way. Prints the ratio at the end.
#include "bench_times.h"
#include "glyphor/tasks/multi_thread_server.h"

#include <benchmark/benchmark.h>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace glyphor;

struct EmptyTask : tasks::IThreadTask {};

class EmptyHost : public tasks::IThreadTaskHost {
public:
    bool done = false;
    int ExecuteTask(std::shared_ptr<tasks::IThreadTask>,
                    std::shared_ptr<tasks::TThreadTaskEcho>&) override {
        return 0;
    }
    int OnTaskDone(int, int, std::shared_ptr<tasks::TThreadTaskEcho>) override {
        done = true;
        return 0;
    }
};

void BM_TaskServerRoundTrip(benchmark::State& state) {
    tasks::CMultiThreadServer server;
    EmptyHost host;
    const auto task = std::make_shared<EmptyTask>();
    for (auto _ : state) {
        host.done = false;
        int id = 0;
        if (tasks::AddTask(&id, &server, &host, task) != tasks::kSOk) {
            state.SkipWithError("AddTask failed");
            break;
        }
        platform::Message message;
        while (!host.done && platform::getMessage(message)) {
            platform::dispatchMessage(message);
        }
    }
}
BENCHMARK(BM_TaskServerRoundTrip)->UseRealTime();

// One worker that waits for a job and signals back when it has run it.
class HandOffWorker {
public:
    HandOffWorker()
        : thread_([this] { run(); }) {}
    ~HandOffWorker() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }

    void roundTrip(std::function<int()> job) {
        std::unique_lock lock(mutex_);
        job_ = std::move(job);
        done_ = false;
        wake_.notify_one();
        back_.wait(lock, [&] { return done_; });
        benchmark::DoNotOptimize(result_);
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return stop_ || job_; });
            if (stop_) {
                return;
            }
            auto job = std::move(job_);
            job_ = nullptr;
            lock.unlock();
            const int result = job();
            lock.lock();
            result_ = result;
            done_ = true;
            back_.notify_one();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable back_;
    std::function<int()> job_;
    int result_ = 0;
    bool done_ = false;
    bool stop_ = false;
    std::thread thread_;
};

void BM_ThreadHandOffRoundTrip(benchmark::State& state) {
    HandOffWorker worker;
    for (auto _ : state) {
        worker.roundTrip([] { return 0; });
    }
}
BENCHMARK(BM_ThreadHandOffRoundTrip)->UseRealTime();

void printRatios(const bench::TimesReporter& times) {
    const auto server = times.find("BM_TaskServerRoundTrip/real_time");
    const auto handOff = times.find("BM_ThreadHandOffRoundTrip/real_time");
    if (!server || !handOff || handOff->real <= 0) {
        return;
    }
    std::printf("\ntask server round trip / std::thread hand-off: %.2fx (target: within 2x)\n",
                server->real / handOff->real);
}

} // namespace

int main(int argc, char** argv) {
    return glyphor::bench::runBenchmarks(argc, argv, printRatios);
}
