/*
 * Implements the task server. AddTask records a task, queues it and calls ActivateTask, which
 * claims an idle worker or starts a new one (at most kMaxWorkers), moves the head task into the
 * running map and posts TASKMSG_RUN to that worker's thread. The worker fetches the record with
 * GetTask and runs the host's ExecuteTask. It then marks itself idle and hands the result to
 * PostReponse, which stores the echo and posts TASKMSG_RESPONSE to the adding thread's reply
 * window, and it notifies the server so the next queued task starts. On the adding thread,
 * OnResponse removes the record and calls OnTaskDone. The pending queue, the running map and the
 * worker map each have their own mutex, and these functions take them one at a time.
 */
#include "glyphor/tasks/multi_thread_server.h"

#include "glyphor/stats/log.h"

#include <cerrno>
#include <exception>
#include <utility>

namespace glyphor::tasks {
namespace {

using stats::kLogFailure;
using stats::kLogTrace;
using stats::LogNoModule;

// One counter for the whole process, whatever server a task goes to, so ids are never reused.
std::atomic<int> nextTaskId{1};

// Default starter: the std::thread constructor throws when no thread can be made, and that becomes
// false.
bool startStdThread(std::function<void()> body, std::thread& thread) {
    try {
        thread = std::thread(std::move(body));
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace

// An empty starter, as the server's default constructor passes, falls back to real std::threads.
CTaskThreadWorker::CTaskThreadWorker(IThreadTaskMgr* server, ThreadStarter starter)
    : server_(server)
    , starter_(starter ? std::move(starter) : ThreadStarter(startStdThread)) {}

CTaskThreadWorker::~CTaskThreadWorker() {
    if (thread_.joinable()) {
        // The post fails only when the thread has ended already; join is then immediate.
        platform::postThreadMessage(threadId_.load(), platform::kMsgQuit, 0, 0);
        thread_.join();
    }
}

// Returns only once Run has a message queue and has published its thread id, so a PostThreadMsg
// right after it has a target; startLock_ keeps two starts of one worker apart.
int CTaskThreadWorker::StartThread() {
    std::lock_guard lock(startLock_);
    LogNoModule(kLogTrace, "ThreadWorker::StartThread");
    if (thread_.joinable()) {
        return kEFail;
    }
    // Shared with the thread body, so that the body may still be inside set_value while this
    // side has already woken up and returned.
    std::shared_ptr<std::promise<bool>> started;
    std::future<bool> startedFuture;
    try {
        started = std::make_shared<std::promise<bool>>();
        startedFuture = started->get_future();
    } catch (...) {
        LogNoModule(kLogFailure, "ThreadWorker::StartThread Fail1");
        return kEFail;
    }
    if (!starter_([this, started] { Run(*started); }, thread_)) {
        LogNoModule(kLogFailure, "ThreadWorker::StartThread Fail2");
        return kEFail;
    }
    // Blocks until Run reports. False means the thread found no queue and has already returned, so
    // the join is quick.
    if (!startedFuture.get()) {
        LogNoModule(kLogFailure, "ThreadWorker::StartThread Fail3");
        thread_.join();
        return kEFail;
    }
    return kSOk;
}

void CTaskThreadWorker::Run(std::promise<bool>& started) {
    // The queue must exist before threadId_ is published; otherwise a post to the new thread could
    // fail.
    if (!platform::ensureMessageQueue()) {
        started.set_value(false);
        return;
    }
    // Set before set_value(true), so StartThread's caller reads a nonzero id, which ActivateTask
    // uses as the worker's map key.
    threadId_ = platform::currentThreadId();
    started.set_value(true);
    LogNoModule(kLogTrace, "ThreadWorker start succeeded.");
    platform::Message message;
    // The loop ends only when getMessage returns false; the destructor relies on this after
    // posting kMsgQuit.
    while (platform::getMessage(message)) {
        // Only thread messages (no window) carrying TASKMSG_RUN are tasks; everything else is
        // dispatched, so windows made on this thread still get their messages.
        if (message.window == platform::WindowHandle::None && message.code == TASKMSG_RUN) {
            HandleTask(message.wParam, message.lParam);
        } else {
            platform::dispatchMessage(message);
        }
    }
}

int CTaskThreadWorker::PostThreadMsg(int taskId) {
    const auto thread = threadId_.load();
    // Zero means the thread was never started, so there is nowhere to post.
    if (thread == 0) {
        return 0;
    }
    if (!platform::postThreadMessage(thread, TASKMSG_RUN, static_cast<WParam>(taskId), 0)) {
        LogNoModule(kLogFailure,
                    "IThreadWorker::PostThreadMsg failed. errno=%d msg=%d wparam=%d lparam=%d\n",
                    errno, static_cast<int>(TASKMSG_RUN), taskId, 0);
        return 0;
    }
    return 1;
}

int CTaskThreadWorker::HandleTask(WParam taskIdParam, LParam) {
    const int taskId = static_cast<int>(taskIdParam);
    std::shared_ptr<_tagTTaskInfo> info;
    // Fails for a null server, an id no longer in the running map, or a record without a host.
    if (server_ == nullptr || server_->GetTask(taskId, info) != kSOk || !info || !info->host) {
        // The worker was marked busy for this run; leaving it so would lose it for good.
        SetBusy(false);
        if (server_ != nullptr) {
            server_->Notify(TASKMSG_ACTIVATE, threadId_.load(), 0);
        }
        return kEFail;
    }
    // ActivateTask has normally claimed this worker already; this keeps it marked for the run.
    SetBusy(true);
    IThreadTaskHost* host = info->host;
    auto task = info->task;
    // Only the running map keeps the record now, so that the task and its echo are gone once
    // the adding thread has seen the result.
    info.reset();

    int result = kTaskFailed;
    std::shared_ptr<TThreadTaskEcho> echo;
    try {
        result = host->ExecuteTask(std::move(task), echo);
    } catch (const std::exception& e) {
        LogNoModule(kLogFailure, "ThreadWorker::HandleTask. task %d threw: %s", taskId, e.what());
        result = kTaskFailed;
        echo.reset();
    } catch (...) {
        LogNoModule(kLogFailure, "ThreadWorker::HandleTask. task %d threw.", taskId);
        result = kTaskFailed;
        echo.reset();
    }
    // Idle before the result goes out, so that a caller who adds its next task as soon as it
    // sees this one's result finds this worker free instead of waking up another thread.
    SetBusy(false);
    server_->PostReponse(taskId, result, std::move(echo));
    // Runs ActivateTask on this worker thread, which can hand the next queued task to this same,
    // now idle, worker.
    server_->Notify(TASKMSG_ACTIVATE, threadId_.load(), 0);
    return kSOk;
}

bool CTaskThreadWorker::IsBusy() {
    std::lock_guard lock(busyLock_);
    return busy_ != 0;
}

// The check and the set share one lock; two separate calls to IsBusy and SetBusy would let two
// activations both see idle.
bool CTaskThreadWorker::TryClaim() {
    std::lock_guard lock(busyLock_);
    if (busy_ != 0) {
        return false;
    }
    busy_ = 1;
    return true;
}

void CTaskThreadWorker::SetBusy(bool busy) {
    std::lock_guard lock(busyLock_);
    busy_ = busy ? 1 : 0;
}

CMultiThreadServer::CMultiThreadServer()
    : CMultiThreadServer(ThreadStarter()) {}

CMultiThreadServer::CMultiThreadServer(ThreadStarter starter)
    : proxy_(this)
    , starter_(std::move(starter)) {}

// The map is swapped out under the lock and joined outside it. A worker finishing meanwhile may
// call Notify, take workerLock_, see stopping_ and an empty map, and return without deadlocking
// the join.
CMultiThreadServer::~CMultiThreadServer() {
    std::map<platform::ThreadId, std::unique_ptr<CTaskThreadWorker>> workers;
    {
        std::lock_guard lock(workerLock_);
        stopping_ = true;
        workers.swap(workers_);
    }
    // Joins each thread; a worker finishing its last task may still call back in meanwhile.
    workers.clear();
}

void CMultiThreadServer::Enqueue(std::shared_ptr<_tagTTaskInfo> info) {
    std::lock_guard lock(queueLock_);
    pending_.push_back(std::move(info));
}

int CMultiThreadServer::ActivateTask() {
    for (;;) {
        {
            std::lock_guard lock(queueLock_);
            // An early exit, so that no worker is claimed or started when nothing is pending.
            if (pending_.empty()) {
                return kSFalse;
            }
        }

        CTaskThreadWorker* worker = nullptr;
        bool noWorkerLeft = false;
        {
            std::lock_guard lock(workerLock_);
            if (stopping_) {
                return kSFalse;
            }
            // Idle workers are tried in thread-id order, the map's order.
            for (auto& entry : workers_) {
                if (entry.second->TryClaim()) {
                    worker = entry.second.get();
                    break;
                }
            }
            if (worker == nullptr && workers_.size() < kMaxWorkers) {
                try {
                    auto fresh = std::make_unique<CTaskThreadWorker>(this, starter_);
                    if (fresh->StartThread() == kSOk) {
                        // This cannot fail: the worker is not yet in the map and has no task, so
                        // nothing else can claim it.
                        fresh->TryClaim();
                        const auto thread = fresh->ThreadId();
                        worker = fresh.get();
                        workers_.emplace(thread, std::move(fresh));
                    }
                } catch (...) {
                    worker = nullptr;
                }
                // A worker whose thread could not start is not kept: it would look idle forever
                // and swallow every later task. With no worker at all, nothing would ever pick
                // the task up.
                noWorkerLeft = worker == nullptr && workers_.empty();
            }
        }
        if (worker == nullptr) {
            if (noWorkerLeft) {
                return FailHeadTask();
            }
            // All workers are busy; the task waits until a finishing worker's Notify runs
            // ActivateTask again.
            LogNoModule(kLogFailure, "MultiThreadServer::ActivateTask. all threads are busy.");
            return kSFalse;
        }

        std::shared_ptr<_tagTTaskInfo> info;
        {
            std::lock_guard lock(queueLock_);
            if (!pending_.empty()) {
                // First in, first out: the oldest pending task is taken.
                info = std::move(pending_.front());
                pending_.erase(pending_.begin());
            }
        }
        if (!info) {
            // Someone else took the task. Free the worker, then look again: a task added while
            // this worker was held must not be left waiting for a worker that is idle.
            worker->SetBusy(false);
            continue;
        }

        const int taskId = info->taskId;
        {
            std::lock_guard lock(runningLock_);
            // Recorded before the post, so the worker's GetTask is sure to find it.
            running_.emplace(taskId, std::move(info));
        }
        if (worker->PostThreadMsg(taskId) != 0) {
            return kSOk;
        }
        // The task is answered with kTaskFailed, so the adding thread still gets OnTaskDone. Later
        // queued tasks wait for the next activation.
        worker->SetBusy(false);
        PostReponse(taskId, kTaskFailed, nullptr);
        LogNoModule(kLogFailure,
                    "MultiThreadServer::ActivateTask.  PostThreadMsg failed. msgid:%d taskid:%d",
                    static_cast<int>(TASKMSG_RUN), taskId);
        return kSFalse;
    }
}

// Fails one task per call. With two queued and no thread able to start, the first is answered now
// and the second on the next ActivateTask. The record goes into the running map so that
// PostReponse and OnResponse can find it.
int CMultiThreadServer::FailHeadTask() {
    std::shared_ptr<_tagTTaskInfo> info;
    {
        std::lock_guard lock(queueLock_);
        if (pending_.empty()) {
            return kSFalse;
        }
        info = std::move(pending_.front());
        pending_.erase(pending_.begin());
    }
    const int taskId = info->taskId;
    {
        std::lock_guard lock(runningLock_);
        running_.emplace(taskId, std::move(info));
    }
    LogNoModule(kLogFailure,
                "MultiThreadServer::ActivateTask. no worker thread could start. taskid:%d", taskId);
    PostReponse(taskId, kTaskFailed, nullptr);
    return kSFalse;
}

// The record stays in the map; the caller gets a shared reference to it.
int CMultiThreadServer::GetTask(int taskId, std::shared_ptr<_tagTTaskInfo>& info) {
    std::lock_guard lock(runningLock_);
    auto it = running_.find(taskId);
    if (it == running_.end()) {
        return kEFail;
    }
    info = it->second;
    return kSOk;
}

int CMultiThreadServer::PostReponse(int taskId, int result, std::shared_ptr<TThreadTaskEcho> echo) {
    platform::WindowHandle reply = platform::WindowHandle::None;
    {
        std::lock_guard lock(runningLock_);
        auto it = running_.find(taskId);
        if (it == running_.end()) {
            LogNoModule(kLogTrace, "MultiThreadServer::PostReponse failed. can't find task by id.");
            return kEFail;
        }
        // The message carries only the id and result, so the echo waits in the record until
        // OnResponse reads it.
        it->second->echo = std::move(echo);
        reply = it->second->replyWindow;
    }
    // Posted after runningLock_ is released.
    if (!platform::postMessage(reply, TASKMSG_RESPONSE, static_cast<WParam>(taskId), result)) {
        LogNoModule(kLogTrace, "MultiThreadServer::PostReponse failed. PostMessage failed.");
        // The adding thread has ended, so no one can ever collect this record.
        std::lock_guard lock(runningLock_);
        running_.erase(taskId);
        return kSFalse;
    }
    return kSOk;
}

// Both parameters are ignored; any activation just tries the queue again.
int CMultiThreadServer::Notify(unsigned code, WParam, LParam) {
    if (code != TASKMSG_ACTIVATE) {
        return kSFalse;
    }
    ActivateTask();
    return kSOk;
}

int CMultiThreadServer::OnResponse(int taskId, int result) {
    std::shared_ptr<_tagTTaskInfo> info;
    {
        std::lock_guard lock(runningLock_);
        auto it = running_.find(taskId);
        if (it == running_.end()) {
            LogNoModule(kLogTrace, "MultiThreadServer::PostReponse failed. can't find task by id.");
            return kEFail;
        }
        // Removed before the host is called, so a second response for the same id gets kEFail. No
        // lock is held during OnTaskDone, so the host may add tasks from it.
        info = std::move(it->second);
        running_.erase(it);
    }
    if (info->host != nullptr) {
        try {
            info->host->OnTaskDone(taskId, result, info->echo);
        } catch (const std::exception& e) {
            LogNoModule(kLogFailure, "MultiThreadServer::OnResponse. task %d host threw: %s",
                        taskId, e.what());
        } catch (...) {
            LogNoModule(kLogFailure, "MultiThreadServer::OnResponse. task %d host threw.", taskId);
        }
    }
    return kSOk;
}

std::size_t CMultiThreadServer::WorkerCount() {
    std::lock_guard lock(workerLock_);
    return workers_.size();
}

std::size_t CMultiThreadServer::RunningCount() {
    std::lock_guard lock(runningLock_);
    return running_.size();
}

// Double-checked creation. An acquire load serves the common path, the mutex serialises the first
// creations, and the release store publishes the fully built server to later acquire loads.
bool GetMultiThreadServer(CMultiThreadServer*& server) {
    static std::atomic<CMultiThreadServer*> instance{nullptr};
    static std::mutex creation;
    auto* current = instance.load(std::memory_order_acquire);
    if (current == nullptr) {
        std::lock_guard lock(creation);
        current = instance.load(std::memory_order_relaxed);
        if (current == nullptr) {
            try {
                current = new CMultiThreadServer;
            } catch (...) {
                return false;
            }
            instance.store(current, std::memory_order_release);
        }
    }
    server = current;
    return true;
}

int AddTask(int* taskId, CMultiThreadServer* server, IThreadTaskHost* host,
            std::shared_ptr<IThreadTask> task) {
    if (taskId == nullptr || server == nullptr || host == nullptr) {
        return kEInvalidArg;
    }
    // The window is fetched before an id is drawn, so a thread without a reply window consumes no
    // id.
    const auto reply = server->GetThreadWindow();
    if (reply == platform::WindowHandle::None) {
        LogNoModule(kLogFailure, "MultiThreadServer::AddTask. no reply window for this thread.");
        return kEFail;
    }
    std::shared_ptr<_tagTTaskInfo> info;
    try {
        info = std::make_shared<_tagTTaskInfo>();
        info->host = host;
        info->replyWindow = reply;
        info->task = std::move(task);
        // The first task in the process gets 1, the next 2, and so on, across every server.
        info->taskId = nextTaskId.fetch_add(1);
        *taskId = info->taskId;
        server->Enqueue(std::move(info));
    } catch (...) {
        // Allocation failures from the record or the queue become kEFail.
        return kEFail;
    }
    // The result is ignored. With no free worker the task stays queued. If no worker could start
    // at all, the head task is answered with kTaskFailed through FailHeadTask.
    server->ActivateTask();
    return kSOk;
}

} // namespace glyphor::tasks
