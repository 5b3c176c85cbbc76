/*
 * Carries out the bucket's object requests on top of the storage client: synchronous uploads,
 * downloads, deletes and signed visit addresses, and queued forms that run the same calls on the
 * multi-thread server and report through a callback. A process-wide runtime holds the bucket
 * objects, and GetBucket gives none until StartStorageRuntime has run; GetStorageClient builds one
 * shared client from the settings files on first use. A queued request records a Pending entry
 * keyed by task id under pendingLock_; ExecuteTask then runs it on a worker, and OnTaskDone
 * removes the entry and calls the callback with any echoed bytes.
 */
#include "glyphor/cloud/bucket.h"

#include "bucket_p.h"
#include "curl_library.h"
#include "glyphor/cloud/storage_settings.h"
#include "glyphor/config/environment.h"
#include "glyphor/platform/folders.h"
#include "glyphor/platform/text.h"
#include "glyphor/stats/log.h"
#include "glyphor/tasks/multi_thread_server.h"

#include <chrono>
#include <cstring>
#include <filesystem>
#include <limits>
#include <new>
#include <sys/stat.h>

namespace glyphor::cloud {
namespace {

using stats::kLogFailure;
using stats::kLogTrace;
using stats::Log;

constexpr const char* kModule = "zcs";

// system_clock counts from the Unix epoch in UTC, so no time-zone step is needed.
std::int64_t systemUtcNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

zcs_options timeoutOptions(int timeoutSeconds) {
    return {{"timeout", std::to_string(timeoutSeconds)}};
}

zcs_options uploadOptions(int timeoutSeconds, int flags) {
    zcs_options options = timeoutOptions(timeoutSeconds);
    if ((flags & kFlagFastPut) != 0) {
        options["fast_put"] = "";
    }
    if ((flags & kFlagUncopyable) != 0) {
        options["querystring_opt"] = "uncopyable=1";
    }
    return options;
}

// A malloc'ed copy for the caller to free; false when memory ran out or it is too long to
// describe with an unsigned length.
bool copyOut(std::string_view bytes, BucketBuffer& out) {
    if (bytes.size() > std::numeric_limits<unsigned>::max()) {
        return false;
    }
    // An empty body still gets a one-byte block, so the caller receives a pointer to free with
    // length 0; malloc(0) may return null, which would read as out of memory.
    auto* data = static_cast<char*>(std::malloc(bytes.empty() ? 1 : bytes.size()));
    if (data == nullptr) {
        return false;
    }
    std::memcpy(data, bytes.data(), bytes.size());
    out.data = data;
    out.length = static_cast<unsigned>(bytes.size());
    return true;
}

// The storage client for a request whose arguments are all given; null when one is missing or
// there is no client, which the request reports as kZcsMissingArgument.
std::shared_ptr<zcs_sdk> clientFor(bool argumentsGiven, const CBucket::ClientSource& clients) {
    // clients() is only called when the arguments are present, so a missing argument never reads
    // settings or builds the client.
    return argumentsGiven ? clients() : nullptr;
}

// The answer to a failed upload, as ParseFailedUpload reads it; null when memory ran out.
std::shared_ptr<BucketTaskEcho> failedUploadEcho(const zcs_response& response) {
    try {
        // The echo is the status, a newline, then at most kMaxFailedUploadText bytes of the
        // message; status 403 with body "denied" gives "403\ndenied", 10 bytes.
        const std::string text = std::to_string(response.status) + "\n" +
                                 response.message.substr(0, kMaxFailedUploadText);
        auto echo = std::make_shared<BucketTaskEcho>();
        // The text always holds at least a digit and the newline, so malloc never gets a size of
        // zero here.
        echo->data.reset(static_cast<char*>(std::malloc(text.size())));
        if (echo->data == nullptr) {
            return nullptr;
        }
        std::memcpy(echo->data.get(), text.data(), text.size());
        echo->length = static_cast<unsigned>(text.size());
        return echo;
    } catch (...) {
        return nullptr;
    }
}

bool fileExists(const char* path) {
    // Only existence is checked here; put_object_from_file itself refuses paths that are not
    // regular files.
    struct stat st {};
    return ::stat(path, &st) == 0;
}

// The process-wide storage runtime: never destroyed, since worker threads may still be inside
// a request while the process ends.
struct Runtime {
    std::mutex lock;
    unsigned startCount = 0;
    std::map<std::string, std::unique_ptr<CBucket>> buckets;
};

Runtime& runtime() {
    // Allocated and never deleted, so no static destructor runs at exit while a worker still holds
    // the lock or a bucket.
    static Runtime* instance = new Runtime;
    return *instance;
}

std::shared_ptr<zcs_sdk> makeStorageClient() {
    const std::filesystem::path resources = platform::moduleFolder() / "GlyphorRes";
    StorageCredentials credentials = LoadStorageCredentials(resources, config::GetUserDataFolder());
    // Only a host taken from debugset.ini is logged; the keys never are.
    if (credentials.host_overridden) {
        Log(kLogTrace, kModule, "zcs hostname is %s", credentials.host.c_str());
    }
    return std::make_shared<zcs_sdk>(std::move(credentials.access_key),
                                     std::move(credentials.secret_key),
                                     std::move(credentials.host));
}

} // namespace

std::shared_ptr<zcs_sdk> GetStorageClient() {
    static std::mutex lock;
    // Never deleted, like the runtime; the lock makes the first build happen once even when
    // several threads call at the same time.
    static auto* client = new std::shared_ptr<zcs_sdk>;
    std::lock_guard guard(lock);
    if (!*client) {
        try {
            *client = makeStorageClient();
        } catch (...) {
            // A failed build leaves the pointer empty, so the next call tries again.
            return nullptr;
        }
    }
    return *client;
}

// GetBucket returns null until this has run at least once. Building the client here reads the
// settings at start; if that fails, the failure is ignored and a later GetStorageClient tries
// again.
void StartStorageRuntime() {
    Runtime& rt = runtime();
    {
        std::lock_guard guard(rt.lock);
        ++rt.startCount;
    }
    (void)GetStorageClient();
}

CBucket* GetBucket() {
    Runtime& rt = runtime();
    std::lock_guard guard(rt.lock);
    if (rt.startCount == 0) {
        return nullptr;
    }
    // One CBucket per name for the process; the returned pointer stays valid because the map owns
    // it through unique_ptr and adding nodes moves no other node.
    auto it = rt.buckets.find(kBucketName);
    if (it != rt.buckets.end()) {
        return it->second.get();
    }
    try {
        auto bucket = std::make_unique<CBucket>(kBucketName);
        CBucket* result = bucket.get();
        rt.buckets.emplace(kBucketName, std::move(bucket));
        return result;
    } catch (...) {
        Log(kLogFailure, kModule, "new bucket failed. name:%s", kBucketName);
        return nullptr;
    }
}

CBucket::CBucket(std::string name)
    : CBucket(std::move(name), GetStorageClient, systemUtcNow) {}

// A null clock falls back to the system one, so a test can pass a fixed clock and other callers
// none.
CBucket::CBucket(std::string name, ClientSource clients, UtcClock utcNow)
    : name_(std::move(name))
    , clients_(std::move(clients))
    , utcNow_(utcNow ? std::move(utcNow) : UtcClock(systemUtcNow)) {}

int CBucket::PostObjectFromFile(const char* objectName, const char* path, int timeoutSeconds,
                                int flags) {
    stats::FunctionTrace trace("CBucket::PostObjectFromFile");
    const auto client = clientFor(objectName != nullptr && path != nullptr, clients_);
    if (!client) {
        return kZcsMissingArgument;
    }
    // A missing file is reported with the same code as a null path.
    if (!fileExists(path)) {
        Log(kLogFailure, kModule, "post failed. %s doesn't exist.", path);
        return kZcsMissingArgument;
    }
    const zcs_options options = uploadOptions(timeoutSeconds, flags);
    zcs_response response;
    const int result = put_object_from_file(*client, name_, objectName, path, response, &options);
    Log(kLogTrace, kModule, "Post file finished. error code :%d", result);
    return result;
}

int CBucket::PostObjectFromMem(const char* objectName, const char* data, unsigned length,
                               int timeoutSeconds, int flags) {
    zcs_response response;
    return postFromMem(objectName, data, length, timeoutSeconds, flags, response);
}

int CBucket::postFromMem(const char* objectName, const char* data, unsigned length,
                         int timeoutSeconds, int flags, zcs_response& response) {
    stats::FunctionTrace trace("CBucket::PostObjectFromMem");
    // A length of 0 counts as missing data, so an empty upload is refused before any transfer.
    const auto client =
        clientFor(objectName != nullptr && data != nullptr && length != 0, clients_);
    if (!client) {
        return kZcsMissingArgument;
    }
    const zcs_options options = uploadOptions(timeoutSeconds, flags);
    const int result = put_object_from_mem(*client, name_, objectName, nullptr,
                                           std::string_view(data, length), response, &options);
    Log(kLogTrace, kModule, "Post from memory finished. error code :%d", result);
    return result;
}

int CBucket::GetObjectInFile(const char* objectName, const char* path, int timeoutSeconds) {
    stats::FunctionTrace trace("CBucket::GetObjectInFile");
    const auto client = clientFor(objectName != nullptr && path != nullptr, clients_);
    if (!client) {
        return kZcsMissingArgument;
    }
    const zcs_options options = timeoutOptions(timeoutSeconds);
    zcs_response response;
    const int result = get_object_to_file(*client, name_, objectName, path, response, &options);
    Log(kLogTrace, kModule, "get file finished. error code :%d", result);
    return result;
}

int CBucket::GetObjectInMem(const char* objectName, BucketBuffer* out, int timeoutSeconds) {
    stats::FunctionTrace trace("CBucket::GetObjectInMem");
    const auto client = clientFor(objectName != nullptr && out != nullptr, clients_);
    if (!client) {
        return kZcsMissingArgument;
    }
    const zcs_options options = timeoutOptions(timeoutSeconds);
    zcs_response response;
    const int result = get_object_to_mem(*client, name_, objectName, response, &options);
    if (result != kZcsOk) {
        return result;
    }
    Log(kLogTrace, kModule, "GET_MEM succeeded.");
    // The body is copied into malloc'ed memory that the caller frees; if that copy fails, a
    // completed download is reported as kZcsFailed.
    return copyOut(response.message, *out) ? kZcsOk : kZcsFailed;
}

int CBucket::DeleteObject(const char* objectName, int timeoutSeconds) {
    stats::FunctionTrace trace("CBucket::DeleteObject");
    const auto client = clientFor(objectName != nullptr, clients_);
    if (!client) {
        return kZcsMissingArgument;
    }
    const zcs_options options = timeoutOptions(timeoutSeconds);
    zcs_response response;
    const int result = delete_object(*client, name_, objectName, response, &options);
    if (result == kZcsOk) {
        Log(kLogTrace, kModule, "delete object succeeded. name is %s", objectName);
    }
    return result;
}

int CBucket::GetResourceVisitUrl(const char* objectName, BucketBuffer* out,
                                 unsigned lifetimeSeconds) {
    stats::FunctionTrace trace("CBucket::GetResourceVisitUrl");
    const auto client = clientFor(objectName != nullptr && out != nullptr, clients_);
    if (!client) {
        return kZcsMissingArgument;
    }
    // An address is only made for an object that exists.
    const zcs_options headOptions = timeoutOptions(kVisitUrlHeadTimeoutSeconds);
    zcs_response response;
    // An absent object, a bad status and a timeout all come back as kZcsMissingArgument here,
    // whatever the cause.
    if (head_object(*client, name_, objectName, response, &headOptions) != kZcsOk) {
        return kZcsMissingArgument;
    }
    zcs_options options;
    if (lifetimeSeconds != 0) {
        // The service's clock decides when the address expires; the local one (already in UTC)
        // only when the answer carries no readable date.
        std::optional<std::int64_t> base;
        if (auto date = response.headers.find("Date"); date != response.headers.end()) {
            base = detail::parse_http_date(date->second);
        }
        // A Date header read as 1700000000 with lifetimeSeconds 600 signs Time=1700000600; a
        // lifetime of 0 adds no "Time" option, so the signature has no T line.
        options["Time"] = std::to_string(base.value_or(utcNow_()) + lifetimeSeconds);
    }
    const std::string url =
        generate_url(*client, name_, objectName, "GET", options.empty() ? nullptr : &options);
    // A signature that could not be made and a copy that failed both return kZcsMissingArgument.
    if (url.empty() || !copyOut(url, *out)) {
        return kZcsMissingArgument;
    }
    return kZcsOk;
}

int CBucket::Queue(const QueuedRequest& request, BucketCallback callback, int* taskId,
                   void* userData) {
    tasks::CMultiThreadServer* server = nullptr;
    if (!tasks::GetMultiThreadServer(server)) {
        return kZcsMissingArgument;
    }
    // Everything that needs memory is made before the task is handed over, so that running out
    // of it is the one failure the caller hears of, and never after the request is under way.
    std::shared_ptr<BucketTask> task;
    decltype(pending_) entry;
    try {
        task = std::make_shared<BucketTask>();
        task->kind = request.kind;
        task->objectName = request.objectName;
        task->buffer.assign(request.buffer);
        task->length = static_cast<unsigned>(task->buffer.size());
        task->timeoutSeconds = request.timeoutSeconds;
        task->flags = request.flags;
        // The entry gets placeholder key 0 in its own one-node map, so that once the id is known
        // only its key changes.
        entry.emplace(0, Pending{callback, userData});
    } catch (const std::bad_alloc&) {
        Log(kLogFailure, kModule, "no memory to queue a request for %s", request.objectName);
        return kZcsFailed;
    }
    int id = 0;
    // Both the entry and the result belong to this thread: the result is delivered only when
    // this thread pumps its messages again, after the entry is made.
    std::lock_guard guard(pendingLock_);
    // When the task is refused, pending_ is left untouched, and the entry and the task are freed
    // on return.
    if (tasks::AddTask(&id, server, this, std::move(task)) < 0) {
        return kZcsMissingArgument;
    }
    auto node = entry.extract(entry.begin());
    node.key() = id;
    pending_.insert(std::move(node)); // moves the node made above: allocates nothing
    if (taskId != nullptr) {
        *taskId = id;
    }
    return kZcsOk;
}

int CBucket::PostObjectFromFile(const char* objectName, const char* path, int timeoutSeconds,
                                BucketCallback callback, int* taskId, void* userData, int flags) {
    // The file forms accept a null callback, taskId and userData; OnTaskDone then drops the result
    // without calling anything.
    if (objectName == nullptr || path == nullptr || *path == '\0') {
        return kZcsMissingArgument;
    }
    return Queue({BucketTask::PostFile, objectName, path, timeoutSeconds, flags}, callback, taskId,
                 userData);
}

int CBucket::PostObjectFromMem(const char* objectName, const char* data, unsigned length,
                               int timeoutSeconds, BucketCallback callback, int* taskId,
                               void* userData, int flags) {
    // Unlike the file forms, the memory forms require a callback, an id pointer and userData.
    if (objectName == nullptr || callback == nullptr || taskId == nullptr || userData == nullptr ||
        data == nullptr || length == 0) {
        return kZcsMissingArgument;
    }
    // Queue copies these bytes into the task, so the caller's data may be freed once this returns.
    return Queue(
        {BucketTask::PostMem, objectName, std::string_view(data, length), timeoutSeconds, flags},
        callback, taskId, userData);
}

int CBucket::GetObjectInFile(const char* objectName, const char* path, int timeoutSeconds,
                             BucketCallback callback, int* taskId, void* userData) {
    if (objectName == nullptr || path == nullptr || *path == '\0') {
        return kZcsMissingArgument;
    }
    return Queue({BucketTask::GetFile, objectName, path, timeoutSeconds, 0}, callback, taskId,
                 userData);
}

int CBucket::GetObjectInMem(const char* objectName, int timeoutSeconds, BucketCallback callback,
                            int* taskId, void* userData) {
    if (objectName == nullptr || callback == nullptr || taskId == nullptr || userData == nullptr) {
        return kZcsMissingArgument;
    }
    return Queue({BucketTask::GetMem, objectName, {}, timeoutSeconds, 0}, callback, taskId,
                 userData);
}

int CBucket::ExecuteTask(std::shared_ptr<tasks::IThreadTask> task,
                         std::shared_ptr<tasks::TThreadTaskEcho>& echo) {
    // Any task of another type is refused with kZcsMissingArgument.
    auto* bucketTask = dynamic_cast<BucketTask*>(task.get());
    if (bucketTask == nullptr) {
        return kZcsMissingArgument;
    }
    // Through the interface, so the synchronous forms' checks and logging apply.
    IBucket& self = *this;
    const char* name = bucketTask->objectName.c_str();
    switch (bucketTask->kind) {
    case BucketTask::PostFile:
        // For the file kinds the task's buffer holds the path, not content.
        return self.PostObjectFromFile(name, bucketTask->buffer.c_str(), bucketTask->timeoutSeconds,
                                       bucketTask->flags);
    case BucketTask::PostMem: {
        // The caller hears why a failed upload failed.
        zcs_response response;
        const int result = postFromMem(name, bucketTask->buffer.data(), bucketTask->length,
                                       bucketTask->timeoutSeconds, bucketTask->flags, response);
        if (result != kZcsOk) {
            // If memory runs out the echo stays null, and the callback still receives the result
            // code.
            echo = failedUploadEcho(response);
        }
        return result;
    }
    case BucketTask::GetFile:
        return self.GetObjectInFile(name, bucketTask->buffer.c_str(), bucketTask->timeoutSeconds);
    case BucketTask::GetMem: {
        BucketBuffer buffer;
        const int result = self.GetObjectInMem(name, &buffer, bucketTask->timeoutSeconds);
        // The malloc'ed body is owned at once, so it is freed on every return path unless it is
        // moved into the echo.
        std::unique_ptr<char, FreeDeleter> data(buffer.data);
        if (result != kZcsOk) {
            return result;
        }
        try {
            auto bytes = std::make_shared<BucketTaskEcho>();
            bytes->data = std::move(data);
            bytes->length = buffer.length;
            echo = std::move(bytes);
        } catch (const std::bad_alloc&) {
            return kZcsFailed;
        }
        return result;
    }
    default:
        return kZcsMissingArgument;
    }
}

int CBucket::OnTaskDone(int taskId, int result, std::shared_ptr<tasks::TThreadTaskEcho> echo) {
    Pending entry;
    {
        std::lock_guard guard(pendingLock_);
        auto it = pending_.find(taskId);
        if (it == pending_.end()) {
            // An unknown id, or one already handled, yields kEFail and calls nothing.
            return tasks::kEFail;
        }
        // The entry is copied and erased under the lock and the callback runs after the lock is
        // released, so a callback may queue another request without deadlocking.
        entry = it->second;
        pending_.erase(it);
    }
    if (entry.callback == nullptr) {
        return tasks::kSFalse;
    }
    const auto* bytes = dynamic_cast<const BucketTaskEcho*>(echo.get());
    // An echo that is not a BucketTaskEcho, or no echo at all, gives a null pointer and length 0.
    entry.callback(taskId, result, bytes != nullptr ? bytes->data.get() : nullptr,
                   bytes != nullptr ? bytes->length : 0, entry.userData);
    return tasks::kSOk;
}

FailedUpload ParseFailedUpload(const char* data, unsigned length) {
    FailedUpload failed;
    if (data == nullptr) {
        return failed;
    }
    const std::string_view answer(data, length);
    // Reads the format failedUploadEcho writes: "403\ndenied" gives status 403 and text "denied";
    // with no newline, or no number before it, the defaults are returned.
    const std::size_t end = answer.find('\n');
    if (end == std::string_view::npos) {
        return failed;
    }
    const std::optional<int> status = platform::parseNumber<int>(answer.substr(0, end));
    if (!status) {
        return failed;
    }
    failed.status = *status;
    // substr stops at the answer's end and at kMaxFailedUploadText bytes, whichever comes first.
    failed.text = answer.substr(end + 1, kMaxFailedUploadText);
    return failed;
}

std::size_t CBucket::OutstandingCount() {
    std::lock_guard guard(pendingLock_);
    return pending_.size();
}

namespace detail {

std::optional<std::int64_t> parse_http_date(std::string_view text) {
    const CurlLibrary* curl = LoadCurl();
    // getdate takes a C string, so text with an embedded NUL is refused instead of being read only
    // up to that NUL.
    if (curl == nullptr || text.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    const std::string copy(text);
    const time_t seconds = curl->getdate(copy.c_str(), nullptr);
    // -1 is getdate's value for text it cannot read.
    if (seconds == -1) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(seconds);
}

} // namespace detail
} // namespace glyphor::cloud
