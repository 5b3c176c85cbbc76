#pragma once

// The process-wide task server: tasks queue first in first out, run on at most three worker
// threads, and their results come back as TASKMSG_RESPONSE to a hidden reply window that the
// server keeps for each thread that adds tasks. That thread must pump its messages (the Qt
// adapter on the window thread, or platform::getMessage elsewhere) to receive results.

#include "glyphor/platform/message_queue.h"
#include "glyphor/tasks/thread_task.h"

#include <atomic>
#include <cstddef>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace glyphor::tasks {

constexpr std::size_t kMaxWorkers = 3;

// Starts body on a new thread; false when no thread could be made. The server takes one so that
// a failing start can be exercised; the default uses std::thread.
using ThreadStarter = std::function<bool(std::function<void()> body, std::thread& thread)>;

class CTaskThreadWorker : public IThreadWorker {
public:
    CTaskThreadWorker(IThreadTaskMgr* server, ThreadStarter starter);
    // Quits and joins the thread; only for servers that are torn down (tests).
    ~CTaskThreadWorker() override;
    CTaskThreadWorker(const CTaskThreadWorker&) = delete;
    CTaskThreadWorker& operator=(const CTaskThreadWorker&) = delete;

    // Starts the thread and waits until its queue exists: kSOk or kEFail.
    int StartThread();
    // Posts TASKMSG_RUN; non-zero on success, 0 when there is no thread or the post fails.
    int PostThreadMsg(int taskId);
    int HandleTask(WParam taskId, LParam lParam) override;

    platform::ThreadId ThreadId() const { return threadId_.load(); }
    bool IsBusy();
    // Marks the worker busy if it was idle; false when it was busy already. Choosing a worker
    // and marking it are one step so that two activations never hand work to the same one.
    bool TryClaim();
    void SetBusy(bool busy);

private:
    void Run(std::promise<bool>& started);

    std::atomic<platform::ThreadId> threadId_{0};
    std::thread thread_;
    int busy_ = 0;
    std::mutex busyLock_;
    std::mutex startLock_;
    IThreadTaskMgr* server_;
    ThreadStarter starter_;
};

// One hidden reply window on one thread; it hands the proxy's message codes to the proxy.
template <typename Proxy> class CSingleThreadWindow {
public:
    CSingleThreadWindow(Proxy* proxy, const std::vector<unsigned>& codes)
        : codes_(codes.begin(), codes.end())
        , proxy_(proxy) {}
    ~CSingleThreadWindow() { Destroy(); }
    CSingleThreadWindow(const CSingleThreadWindow&) = delete;
    CSingleThreadWindow& operator=(const CSingleThreadWindow&) = delete;

    // On the thread that will own the window.
    platform::WindowHandle Create() {
        window_ = platform::createMessageWindow(
            [this](unsigned code, WParam wParam, LParam lParam) -> platform::LResult {
                if (codes_.count(code) != 0) {
                    return proxy_->OnWindowMessage(code, wParam, lParam);
                }
                return 0;
            });
        return window_;
    }
    void Destroy() {
        if (window_ != platform::WindowHandle::None) {
            platform::destroyMessageWindow(window_);
            window_ = platform::WindowHandle::None;
        }
    }
    platform::WindowHandle Window() const { return window_; }

private:
    platform::WindowHandle window_ = platform::WindowHandle::None;
    std::set<unsigned> codes_;
    Proxy* proxy_;
};

// Keeps one reply window per thread that adds tasks and routes their messages to the server.
template <typename Server> class CMulThreadProxy {
public:
    explicit CMulThreadProxy(Server* server)
        : codes_{TASKMSG_RESPONSE}
        , server_(server) {}

    // The calling thread's reply window, made on first use; None when it cannot be made.
    platform::WindowHandle GetThreadWindow() {
        const auto thread = platform::currentThreadId();
        std::lock_guard lock(lock_);
        try {
            auto it = windows_.find(thread);
            if (it != windows_.end()) {
                ++it->second.useCount;
                if (!platform::isWindow(it->second.window->Window())) {
                    it->second.window->Destroy();
                    it->second.window->Create();
                }
                return it->second.window->Window();
            }
            auto window = std::make_unique<CSingleThreadWindow<CMulThreadProxy>>(this, codes_);
            if (window->Create() == platform::WindowHandle::None) {
                return platform::WindowHandle::None;
            }
            const auto handle = window->Window();
            windows_.emplace(thread, Entry{std::move(window), 1});
            return handle;
        } catch (...) {
            return platform::WindowHandle::None;
        }
    }

    platform::LResult OnWindowMessage(unsigned code, WParam wParam, LParam lParam) {
        if (code == TASKMSG_RESPONSE) {
            return server_->OnResponse(static_cast<int>(wParam), static_cast<int>(lParam));
        }
        return 0;
    }

private:
    struct Entry {
        std::unique_ptr<CSingleThreadWindow<CMulThreadProxy>> window;
        unsigned long useCount = 0;
    };
    std::map<platform::ThreadId, Entry> windows_;
    std::vector<unsigned> codes_;
    Server* server_;
    std::mutex lock_;
};

class CMultiThreadServer : public IThreadTaskMgr {
public:
    CMultiThreadServer();
    explicit CMultiThreadServer(ThreadStarter starter);
    // The program never destroys its server. A server made elsewhere (tests) may be destroyed
    // once every result it owes has been delivered and no thread is dispatching to it: the
    // workers are stopped and joined, queued tasks are dropped undelivered.
    ~CMultiThreadServer() override;
    CMultiThreadServer(const CMultiThreadServer&) = delete;
    CMultiThreadServer& operator=(const CMultiThreadServer&) = delete;

    // kSOk when a task was handed to a worker, kSFalse otherwise (nothing pending, no free
    // worker, or the hand-over failed and the task was answered with kTaskFailed).
    int ActivateTask();

    int GetTask(int taskId, std::shared_ptr<_tagTTaskInfo>& info) override;
    int PostReponse(int taskId, int result, std::shared_ptr<TThreadTaskEcho> echo) override;
    int Notify(unsigned code, WParam wParam, LParam lParam) override;

    // Runs on the thread that added the task: kSOk, or kEFail for an unknown id.
    int OnResponse(int taskId, int result);

    // Used by AddTask.
    void Enqueue(std::shared_ptr<_tagTTaskInfo> info);
    platform::WindowHandle GetThreadWindow() { return proxy_.GetThreadWindow(); }

    // For tests and diagnostics.
    std::size_t WorkerCount();
    std::size_t RunningCount();

private:
    // The head task could not be given to any worker and none is left to take it later.
    int FailHeadTask();

    std::vector<std::shared_ptr<_tagTTaskInfo>> pending_;
    std::map<int, std::shared_ptr<_tagTTaskInfo>> running_;
    std::mutex runningLock_;
    std::mutex queueLock_;
    CMulThreadProxy<CMultiThreadServer> proxy_;
    std::map<platform::ThreadId, std::unique_ptr<CTaskThreadWorker>> workers_;
    std::mutex workerLock_;
    ThreadStarter starter_;
    bool stopping_ = false; // guarded by workerLock_
};

// The process-wide server, made on first use and never destroyed; false when it cannot be made.
[[nodiscard]] bool GetMultiThreadServer(CMultiThreadServer*& server);

// Queues task for host and writes its id (process-wide, from 1, never reused) to taskId. The
// result reaches host->OnTaskDone on the calling thread, which must pump messages. kSOk;
// kEInvalidArg when taskId, server or host is null; kEFail when the calling thread cannot get a
// reply window (the task is then not queued).
int AddTask(int* taskId, CMultiThreadServer* server, IThreadTaskHost* host,
            std::shared_ptr<IThreadTask> task);

} // namespace glyphor::tasks
