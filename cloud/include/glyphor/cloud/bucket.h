#pragma once

#include "glyphor/cloud/zcs_sdk.h"
#include "glyphor/tasks/thread_task.h"

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

// The bucket facade the window uses: every request in a synchronous form that runs on the
// calling thread, uploads and downloads also in an asynchronous form that runs on the task
// server and reports on the thread that asked (which must pump its messages).
namespace glyphor::cloud {

// The program's one bucket.
inline constexpr const char* kBucketName = "der-ador-02";

// Upload flags.
inline constexpr int kFlagFastPut = 1;    // offer the file's digests first (file uploads)
inline constexpr int kFlagUncopyable = 2; // the URL ends in "&uncopyable=1"

// The metadata request behind a visit address has its own time-out, whatever the caller's.
inline constexpr int kVisitUrlHeadTimeoutSeconds = 10;

// Bytes handed out by the bucket: allocated with malloc, exactly length bytes with no
// terminating zero; the caller releases data with free.
struct BucketBuffer {
    char* data = nullptr;
    unsigned length = 0;
};

// Called on the thread that queued the request. data and length hold the object for a download
// into memory, and for an upload that failed the service's answer (see ParseFailedUpload); they
// are valid only during the call, and null and 0 otherwise.
using BucketCallback = void (*)(int taskId, int result, const char* data, unsigned length,
                                void* userData);

// Results are those of zcs_sdk.h; the asynchronous forms return kZcsOk once queued,
// kZcsMissingArgument for a missing argument or task server, or kZcsFailed when there is no
// memory for the request (as every form does when memory runs out).
class IBucket {
public:
    virtual ~IBucket() = default;
    virtual int PostObjectFromFile(const char* objectName, const char* path, int timeoutSeconds,
                                   BucketCallback callback, int* taskId, void* userData,
                                   int flags) = 0;
    virtual int PostObjectFromFile(const char* objectName, const char* path, int timeoutSeconds,
                                   int flags) = 0;
    virtual int PostObjectFromMem(const char* objectName, const char* data, unsigned length,
                                  int timeoutSeconds, BucketCallback callback, int* taskId,
                                  void* userData, int flags) = 0;
    virtual int PostObjectFromMem(const char* objectName, const char* data, unsigned length,
                                  int timeoutSeconds, int flags) = 0;
    virtual int GetObjectInFile(const char* objectName, const char* path, int timeoutSeconds,
                                BucketCallback callback, int* taskId, void* userData) = 0;
    virtual int GetObjectInFile(const char* objectName, const char* path, int timeoutSeconds) = 0;
    virtual int GetObjectInMem(const char* objectName, int timeoutSeconds, BucketCallback callback,
                               int* taskId, void* userData) = 0;
    // On kZcsOk out receives the object; on any other result it is left alone.
    virtual int GetObjectInMem(const char* objectName, BucketBuffer* out, int timeoutSeconds) = 0;
    virtual int DeleteObject(const char* objectName, int timeoutSeconds) = 0;
    // The signed GET address of an existing object: kZcsOk with the address in out, else
    // kZcsMissingArgument (out left alone). A lifetime of 0 gives an address that works as long
    // as the object exists; otherwise it stops working lifetimeSeconds after the service's
    // current time.
    virtual int GetResourceVisitUrl(const char* objectName, BucketBuffer* out,
                                    unsigned lifetimeSeconds) = 0;
};

// One queued request. The buffer holds the path (kinds PostFile, GetFile) or the data (PostMem).
struct BucketTask : tasks::IThreadTask {
    enum Kind : int { PostFile = 0, PostMem = 1, GetFile = 2, GetMem = 3 };
    int kind = PostFile;
    std::string objectName;
    std::string buffer;
    unsigned length = 0;
    int timeoutSeconds = 0;
    int flags = 0; // uploads only
};

// What the service answered to an upload that failed: its HTTP status (-1 when no answer came:
// nobody listens there, the connection broke, the time ran out) and the start of its body (its
// JSON error), or the reason the request failed. The callback's data for such an upload holds
// the status in decimal, a line feed, then the text.
struct FailedUpload {
    int status = -1;
    std::string text;
};
inline constexpr std::size_t kMaxFailedUploadText = 4096;
[[nodiscard]] FailedUpload ParseFailedUpload(const char* data, unsigned length);

struct FreeDeleter {
    void operator()(char* data) const { std::free(data); }
};

// A download into memory, on its way to the callback.
struct BucketTaskEcho : tasks::TThreadTaskEcho {
    std::unique_ptr<char, FreeDeleter> data;
    unsigned length = 0;
};

class CBucket : public IBucket, public tasks::IThreadTaskHost {
public:
    // The storage client each request uses; null when there is none.
    using ClientSource = std::function<std::shared_ptr<zcs_sdk>()>;
    // Seconds since 1970-01-01 UTC, for a visit address when the service's answer has no date.
    using UtcClock = std::function<std::int64_t()>;

    // Uses the process-wide storage client and the system clock.
    explicit CBucket(std::string name);
    CBucket(std::string name, ClientSource clients, UtcClock utcNow);
    // Only once no asynchronous request is outstanding: the task server holds this host.
    ~CBucket() override = default;
    CBucket(const CBucket&) = delete;
    CBucket& operator=(const CBucket&) = delete;

    const std::string& Name() const { return name_; }

    int PostObjectFromFile(const char* objectName, const char* path, int timeoutSeconds,
                           BucketCallback callback, int* taskId, void* userData,
                           int flags) override;
    int PostObjectFromFile(const char* objectName, const char* path, int timeoutSeconds,
                           int flags) override;
    int PostObjectFromMem(const char* objectName, const char* data, unsigned length,
                          int timeoutSeconds, BucketCallback callback, int* taskId, void* userData,
                          int flags) override;
    int PostObjectFromMem(const char* objectName, const char* data, unsigned length,
                          int timeoutSeconds, int flags) override;
    int GetObjectInFile(const char* objectName, const char* path, int timeoutSeconds,
                        BucketCallback callback, int* taskId, void* userData) override;
    int GetObjectInFile(const char* objectName, const char* path, int timeoutSeconds) override;
    int GetObjectInMem(const char* objectName, int timeoutSeconds, BucketCallback callback,
                       int* taskId, void* userData) override;
    int GetObjectInMem(const char* objectName, BucketBuffer* out, int timeoutSeconds) override;
    int DeleteObject(const char* objectName, int timeoutSeconds) override;
    int GetResourceVisitUrl(const char* objectName, BucketBuffer* out,
                            unsigned lifetimeSeconds) override;

    // For the task server only.
    int ExecuteTask(std::shared_ptr<tasks::IThreadTask> task,
                    std::shared_ptr<tasks::TThreadTaskEcho>& echo) override;
    int OnTaskDone(int taskId, int result, std::shared_ptr<tasks::TThreadTaskEcho> echo) override;

    // Asynchronous requests whose result has not been delivered yet.
    std::size_t OutstandingCount();

private:
    struct Pending {
        BucketCallback callback = nullptr;
        void* userData = nullptr;
    };
    // What an asynchronous form asks for; BUFFER is the path or the data.
    struct QueuedRequest {
        BucketTask::Kind kind;
        const char* objectName;
        std::string_view buffer;
        int timeoutSeconds;
        int flags;
    };
    int Queue(const QueuedRequest& request, BucketCallback callback, int* taskId, void* userData);
    int postFromMem(const char* objectName, const char* data, unsigned length, int timeoutSeconds,
                    int flags, zcs_response& response);

    std::string name_;
    ClientSource clients_;
    UtcClock utcNow_;
    std::mutex pendingLock_;
    std::map<int, Pending> pending_; // by task id
};

// Counted start-up of the process-wide storage runtime; the first call also makes the storage
// client (reading the shipped settings and "debugset.ini"). Call it once on the main thread
// before any other thread uses storage. There is no shut-down.
void StartStorageRuntime();

// The bucket kBucketName, made on first call and kept for the process; null when the runtime
// was never started or the bucket cannot be made.
CBucket* GetBucket();

// The process-wide storage client, made on first need; null when it cannot be made.
std::shared_ptr<zcs_sdk> GetStorageClient();

} // namespace glyphor::cloud
