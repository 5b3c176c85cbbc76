#pragma once

// What the task server and its clients exchange: tasks and result records are plain data that
// the host casts to its own types; the host runs a task on a worker and receives its result on
// the thread that added it.

#include "glyphor/platform/message_queue.h"

#include <cstdint>
#include <memory>

namespace glyphor::tasks {

using platform::LParam;
using platform::WParam;

// Status values of the server's operations (HRESULT-style where the caller expects one).
constexpr int kSOk = 0;
constexpr int kSFalse = 1;
constexpr int kEFail = static_cast<int>(0x80004005u);
constexpr int kEInvalidArg = static_cast<int>(0x80070057u);
// The result a task gets when it could not be run, or when its host threw.
constexpr int kTaskFailed = 1;

// Message numbers of the server, kept as the program has always used them.
constexpr unsigned TASKMSG_RUN = 0x1166;      // thread message to a worker: task id, 0
constexpr unsigned TASKMSG_RESPONSE = 0x1167; // to a reply window: task id, result
constexpr unsigned TASKMSG_ACTIVATE = 0x1168; // Notify code: worker's thread id, 0

class IThreadTask {
public:
    virtual ~IThreadTask() = default;
};

class TThreadTaskEcho {
public:
    virtual ~TThreadTaskEcho() = default;
};

class IThreadTaskHost {
public:
    virtual ~IThreadTaskHost() = default;
    // On a worker thread. The result becomes the task's result; echo may be left empty. An
    // exception is caught and makes the result kTaskFailed.
    virtual int ExecuteTask(std::shared_ptr<IThreadTask> task,
                            std::shared_ptr<TThreadTaskEcho>& echo) = 0;
    // On the thread that added the task, after AddTask has returned. The echo's data is only
    // valid during the call unless the host keeps the pointer.
    virtual int OnTaskDone(int taskId, int result, std::shared_ptr<TThreadTaskEcho> echo) = 0;
};

// One queued or running task.
struct _tagTTaskInfo {
    int taskId = -1;
    IThreadTaskHost* host = nullptr; // not owned
    platform::WindowHandle replyWindow = platform::WindowHandle::None;
    std::shared_ptr<IThreadTask> task;
    std::shared_ptr<TThreadTaskEcho> echo; // empty until the worker delivers a result
};

class IThreadTaskMgr {
public:
    virtual ~IThreadTaskMgr() = default;
    // kSOk, or kEFail when the id is not running.
    virtual int GetTask(int taskId, std::shared_ptr<_tagTTaskInfo>& info) = 0;
    // Queues the result for the adding thread: kSOk, kSFalse when it could not be posted, or
    // kEFail for an unknown id.
    virtual int PostReponse(int taskId, int result, std::shared_ptr<TThreadTaskEcho> echo) = 0;
    // kSOk when code is TASKMSG_ACTIVATE (queued work is then started), else kSFalse.
    virtual int Notify(unsigned code, WParam wParam, LParam lParam) = 0;
};

class IThreadWorker {
public:
    virtual ~IThreadWorker() = default;
    // On the worker's own thread, for TASKMSG_RUN; lParam is ignored.
    virtual int HandleTask(WParam taskId, LParam lParam) = 0;
};

} // namespace glyphor::tasks
