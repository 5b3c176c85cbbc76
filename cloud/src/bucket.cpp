#include "glyphor/cloud/bucket.h"

#include "bucket_p.h"
#include "glyphor/cloud/storage_settings.h"
#include "glyphor/config/environment.h"
#include "glyphor/platform/folders.h"
#include "glyphor/stats/log.h"
#include "glyphor/tasks/multi_thread_server.h"

#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <limits>
#include <sys/stat.h>

namespace glyphor::cloud {
namespace {

using stats::kLogFailure;
using stats::kLogTrace;
using stats::Log;

constexpr const char* kModule = "zcs";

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
    return argumentsGiven ? clients() : nullptr;
}

// One request for the task server; throws when memory runs out. BUFFER is the path or the data.
std::shared_ptr<BucketTask> makeTask(BucketTask::Kind kind, const char* objectName,
                                     std::string_view buffer, int timeoutSeconds, int flags) {
    auto task = std::make_shared<BucketTask>();
    task->kind = kind;
    task->objectName = objectName;
    task->buffer.assign(buffer);
    task->length = static_cast<unsigned>(task->buffer.size());
    task->timeoutSeconds = timeoutSeconds;
    task->flags = flags;
    return task;
}

// The answer to a failed upload, as ParseFailedUpload reads it; null when memory ran out.
std::shared_ptr<BucketTaskEcho> failedUploadEcho(const zcs_response& response) {
    try {
        const std::string text = std::to_string(response.status) + "\n" +
                                 response.message.substr(0, kMaxFailedUploadText);
        auto echo = std::make_shared<BucketTaskEcho>();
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
    static Runtime* instance = new Runtime;
    return *instance;
}

std::shared_ptr<zcs_sdk> makeStorageClient() {
    const std::filesystem::path resources = platform::moduleFolder() / "GlyphorRes";
    StorageCredentials credentials = LoadStorageCredentials(resources, config::GetUserDataFolder());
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
    static auto* client = new std::shared_ptr<zcs_sdk>;
    std::lock_guard guard(lock);
    if (!*client) {
        try {
            *client = makeStorageClient();
        } catch (...) {
            return nullptr;
        }
    }
    return *client;
}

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
        options["Time"] = std::to_string(base.value_or(utcNow_()) + lifetimeSeconds);
    }
    const std::string url =
        generate_url(*client, name_, objectName, "GET", options.empty() ? nullptr : &options);
    if (url.empty() || !copyOut(url, *out)) {
        return kZcsMissingArgument;
    }
    return kZcsOk;
}

int CBucket::Queue(std::shared_ptr<BucketTask> task, BucketCallback callback, int* taskId,
                   void* userData) {
    tasks::CMultiThreadServer* server = nullptr;
    if (!tasks::GetMultiThreadServer(server)) {
        return kZcsMissingArgument;
    }
    int id = 0;
    // Both the entry and the result belong to this thread: the result is delivered only when
    // this thread pumps its messages again, after the entry is made.
    std::lock_guard guard(pendingLock_);
    if (tasks::AddTask(&id, server, this, std::move(task)) < 0) {
        return kZcsMissingArgument;
    }
    pending_[id] = Pending{callback, userData};
    if (taskId != nullptr) {
        *taskId = id;
    }
    return kZcsOk;
}

int CBucket::PostObjectFromFile(const char* objectName, const char* path, int timeoutSeconds,
                                BucketCallback callback, int* taskId, void* userData, int flags) {
    if (objectName == nullptr || path == nullptr || *path == '\0') {
        return kZcsMissingArgument;
    }
    try {
        return Queue(makeTask(BucketTask::PostFile, objectName, path, timeoutSeconds, flags),
                     callback, taskId, userData);
    } catch (...) {
        return kZcsMissingArgument;
    }
}

int CBucket::PostObjectFromMem(const char* objectName, const char* data, unsigned length,
                               int timeoutSeconds, BucketCallback callback, int* taskId,
                               void* userData, int flags) {
    if (objectName == nullptr || callback == nullptr || taskId == nullptr || userData == nullptr ||
        data == nullptr || length == 0) {
        return kZcsMissingArgument;
    }
    std::shared_ptr<BucketTask> task;
    try {
        task = makeTask(BucketTask::PostMem, objectName, std::string_view(data, length),
                        timeoutSeconds, flags);
    } catch (...) {
        return tasks::kEFail;
    }
    return Queue(std::move(task), callback, taskId, userData);
}

int CBucket::GetObjectInFile(const char* objectName, const char* path, int timeoutSeconds,
                             BucketCallback callback, int* taskId, void* userData) {
    if (objectName == nullptr || path == nullptr || *path == '\0') {
        return kZcsMissingArgument;
    }
    try {
        return Queue(makeTask(BucketTask::GetFile, objectName, path, timeoutSeconds, 0), callback,
                     taskId, userData);
    } catch (...) {
        return kZcsMissingArgument;
    }
}

int CBucket::GetObjectInMem(const char* objectName, int timeoutSeconds, BucketCallback callback,
                            int* taskId, void* userData) {
    if (objectName == nullptr || callback == nullptr || taskId == nullptr || userData == nullptr) {
        return kZcsMissingArgument;
    }
    try {
        return Queue(makeTask(BucketTask::GetMem, objectName, {}, timeoutSeconds, 0), callback,
                     taskId, userData);
    } catch (...) {
        return kZcsMissingArgument;
    }
}

int CBucket::ExecuteTask(std::shared_ptr<tasks::IThreadTask> task,
                         std::shared_ptr<tasks::TThreadTaskEcho>& echo) {
    auto* bucketTask = dynamic_cast<BucketTask*>(task.get());
    if (bucketTask == nullptr) {
        return kZcsMissingArgument;
    }
    // Through the interface, so the synchronous forms' checks and logging apply.
    IBucket& self = *this;
    const char* name = bucketTask->objectName.c_str();
    switch (bucketTask->kind) {
    case BucketTask::PostFile:
        return self.PostObjectFromFile(name, bucketTask->buffer.c_str(), bucketTask->timeoutSeconds,
                                       bucketTask->flags);
    case BucketTask::PostMem: {
        // The caller hears why a failed upload failed.
        zcs_response response;
        const int result = postFromMem(name, bucketTask->buffer.data(), bucketTask->length,
                                       bucketTask->timeoutSeconds, bucketTask->flags, response);
        if (result != kZcsOk) {
            echo = failedUploadEcho(response);
        }
        return result;
    }
    case BucketTask::GetFile:
        return self.GetObjectInFile(name, bucketTask->buffer.c_str(), bucketTask->timeoutSeconds);
    case BucketTask::GetMem: {
        BucketBuffer buffer;
        const int result = self.GetObjectInMem(name, &buffer, bucketTask->timeoutSeconds);
        std::unique_ptr<char, FreeDeleter> data(buffer.data);
        if (result != kZcsOk) {
            return result;
        }
        try {
            auto bytes = std::make_shared<BucketTaskEcho>();
            bytes->data = std::move(data);
            bytes->length = buffer.length;
            echo = std::move(bytes);
        } catch (...) {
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
            return tasks::kEFail;
        }
        entry = it->second;
        pending_.erase(it);
    }
    if (entry.callback == nullptr) {
        return tasks::kSFalse;
    }
    const auto* bytes = dynamic_cast<const BucketTaskEcho*>(echo.get());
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
    const std::size_t end = answer.find('\n');
    if (end == std::string_view::npos) {
        return failed;
    }
    const std::string_view status = answer.substr(0, end);
    int number = 0;
    bool negative = false;
    for (std::size_t i = 0; i < status.size(); ++i) {
        if (i == 0 && status[i] == '-') {
            negative = true;
        } else if (status[i] >= '0' && status[i] <= '9' && number < 100000) {
            number = number * 10 + (status[i] - '0');
        } else {
            return failed;
        }
    }
    failed.status = negative ? -number : number;
    failed.text = answer.substr(end + 1, kMaxFailedUploadText);
    return failed;
}

std::size_t CBucket::OutstandingCount() {
    std::lock_guard guard(pendingLock_);
    return pending_.size();
}

namespace detail {

std::optional<std::int64_t> parse_http_date(std::string_view text) {
    static constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed",
                                                              "Thu", "Fri", "Sat"};
    static constexpr std::array<std::string_view, 12> kMonths = {
        "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::size_t pos = 0;
    const auto skipBlanks = [&] {
        while (pos < text.size() && text[pos] == ' ') {
            ++pos;
        }
    };
    const auto word = [&](const auto& names) -> std::optional<unsigned> {
        for (unsigned i = 0; i < names.size(); ++i) {
            if (text.substr(pos, 3) == names[i]) {
                pos += 3;
                return i;
            }
        }
        return std::nullopt;
    };
    const auto number = [&](std::size_t minDigits, std::size_t maxDigits) -> std::optional<int> {
        int value = 0;
        std::size_t digits = 0;
        while (pos < text.size() && digits < maxDigits && text[pos] >= '0' && text[pos] <= '9') {
            value = value * 10 + (text[pos] - '0');
            ++pos;
            ++digits;
        }
        if (digits < minDigits) {
            return std::nullopt;
        }
        return value;
    };
    const auto literal = [&](char c) {
        if (pos < text.size() && text[pos] == c) {
            ++pos;
            return true;
        }
        return false;
    };

    skipBlanks();
    if (!word(kDays) || !literal(',')) {
        return std::nullopt;
    }
    skipBlanks();
    const auto day = number(1, 2);
    skipBlanks();
    const auto month = word(kMonths);
    skipBlanks();
    const auto year = number(4, 4);
    skipBlanks();
    const auto hour = number(1, 2);
    if (!day || !month || !year || !hour || !literal(':')) {
        return std::nullopt;
    }
    const auto minute = number(1, 2);
    if (!minute || !literal(':')) {
        return std::nullopt;
    }
    const auto second = number(1, 2);
    if (!second || *hour > 23 || *minute > 59 || *second > 60) {
        return std::nullopt;
    }
    const std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(*month + 1),
                                           std::chrono::day(static_cast<unsigned>(*day))};
    if (!date.ok()) {
        return std::nullopt;
    }
    const auto days = std::chrono::sys_days(date).time_since_epoch().count();
    return static_cast<std::int64_t>(days) * 86400 + *hour * 3600 + *minute * 60 + *second;
}

} // namespace detail
} // namespace glyphor::cloud
