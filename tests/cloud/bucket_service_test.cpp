/*
 * Tests CBucket against a local storage service started by the suite. The synchronous forms post,
 * fetch, copy and delete objects. Visit addresses are fetched with the curl tool, both with and
 * without a lifetime. The asynchronous forms deliver through the record callback only when the
 * queueing thread pumps its messages. Other tests check how uploads handle exhausted address space
 * and how a failed upload reports the service's answer. A proxy log shows how flags shape
 * requests, and the last test starts the process-wide runtime from a settings file. Each fixture
 * test waits in TearDown until the bucket owes no more results.
 */
#include "bucket_p.h"
#include "glyphor/cloud/bucket.h"
#include "glyphor/cloud/storage_settings.h"
#include "glyphor/platform/message_queue.h"
#include "message_pump.h"
#include "scoped_env.h"
#include "services.h"
#include "zcsd_suite.h"
#ifdef ZKXLOG_STANDIN_PATH
#include "standin_library.h"
#endif

#include <atomic>
#include <ctime>
#include <fstream>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <thread>

namespace glyphor::cloud {
namespace {

using namespace testing;
using platform::testing::ScopedEnv;

struct FreeBuffer {
    BucketBuffer buffer;
    // Buffers filled by the bucket are released with std::free when the holder goes out of scope.
    ~FreeBuffer() { std::free(buffer.data); }
    std::string text() const { return std::string(buffer.data, buffer.length); }
};

// Status code and body of a plain GET of url by the curl tool, as a phone's browser would ask.
std::pair<int, std::string> fetch(const std::string& url, const fs::path& folder) {
    const fs::path body = folder / "fetched";
    // --noproxy '*' bypasses any proxy set in the environment, and -w prints only the status code,
    // which atoi turns into a number. The body goes to a file in folder and is read back.
    const std::string status = run(std::string(CURL_COMMAND) + " -s --noproxy '*' -o '" +
                                   body.string() + "' -w '%{http_code}' '" + url + "'");
    return {std::atoi(status.c_str()), readText(body)};
}

// Handles this thread's messages until done() holds or the patience runs out.
template <typename Done> bool pumpUntil(Done&& done) {
    // Network round trips get 120 seconds, twice the patience of the task server tests.
    return platform::testing::pumpUntil(std::forward<Done>(done), 120s);
}

struct Delivery {
    int taskId = 0;
    int result = 0;
    bool hasData = false;
    std::string data;
    platform::ThreadId thread = 0;
};

struct Deliveries {
    std::vector<Delivery> got;
};

// Matches the bucket's asynchronous callback. user must point to a Deliveries, and a null data
// pointer is recorded as no data with an empty string.
void record(int taskId, int result, const char* data, unsigned length, void* user) {
    static_cast<Deliveries*>(user)->got.push_back({taskId, result, data != nullptr,
                                                   data != nullptr ? std::string(data, length) : "",
                                                   platform::currentThreadId()});
}

class BucketService : public ZcsdSuite {
protected:
    void TearDown() override {
        // The task server keeps the bucket as the host of what it still owes.
        EXPECT_TRUE(pumpUntil([this] { return bucket_.OutstandingCount() == 0; }));
        ZcsdSuite::TearDown();
    }
    static std::string objectName(const std::string& tag) {
        return ZcsdSuite::objectName(tag) + ".html";
    }

    TempFolder folder_{"bucket-files"};
    std::shared_ptr<zcs_sdk> client_ =
        std::make_shared<zcs_sdk>(kAccessKey, kSecretKey, zcsd_->hostPort());
    // The client factory returns the same client each time, and the null third argument leaves the
    // bucket without the fixed time source the dateless test gives it.
    CBucket bucket_{kBucketName, [this] { return client_; }, nullptr};
};

TEST_F(BucketService, SynchronousFormsRoundTrip) {
    const std::string name = objectName("page");
    const std::string page = "<html><body>长文本 page</body></html>";
    ASSERT_EQ(bucket_.PostObjectFromMem(name.c_str(), page.data(),
                                        static_cast<unsigned>(page.size()), 60, 0),
              kZcsOk);
    FreeBuffer got;
    ASSERT_EQ(bucket_.GetObjectInMem(name.c_str(), &got.buffer, 60), kZcsOk);
    EXPECT_EQ(got.text(), page);

    const fs::path file = folder_.path() / "page.html";
    ASSERT_EQ(bucket_.GetObjectInFile(name.c_str(), file.c_str(), 60), kZcsOk);
    EXPECT_EQ(readText(file), page);
    const std::string copy = objectName("copy");
    ASSERT_EQ(bucket_.PostObjectFromFile(copy.c_str(), file.c_str(), 60, 0), kZcsOk);

    ASSERT_EQ(bucket_.DeleteObject(name.c_str(), 60), kZcsOk);
    FreeBuffer untouched;
    // A failed read leaves the caller's buffer unset.
    EXPECT_EQ(bucket_.GetObjectInMem(name.c_str(), &untouched.buffer, 60), kZcsFailed);
    EXPECT_EQ(untouched.buffer.data, nullptr);
    // Deleting an object that is already gone is reported as a bad status, not as a general
    // failure.
    EXPECT_EQ(bucket_.DeleteObject(name.c_str(), 60), kZcsBadStatus);
    FreeBuffer copied;
    ASSERT_EQ(bucket_.GetObjectInMem(copy.c_str(), &copied.buffer, 60), kZcsOk);
    EXPECT_EQ(copied.text(), page);
}

TEST_F(BucketService, VisitAddressWithoutLifetimeWorksUntilDeletion) {
    const std::string name = objectName("page");
    const std::string page = "<html><body>shared</body></html>";
    ASSERT_EQ(bucket_.PostObjectFromMem(name.c_str(), page.data(),
                                        static_cast<unsigned>(page.size()), 60, kFlagUncopyable),
              kZcsOk);
    FreeBuffer url;
    // Lifetime 0 asks for an address with no expiry.
    ASSERT_EQ(bucket_.GetResourceVisitUrl(name.c_str(), &url.buffer, 0), kZcsOk);
    const std::string address = url.text();
    EXPECT_EQ(address.rfind("http://" + zcsd_->hostPort() + "/der-ador-02/" + name +
                                "?sign=MBO:" + kAccessKey + ":",
                            0),
              0u)
        << address;
    EXPECT_EQ(address.find("&time="), std::string::npos);
    // The address is signed, but the secret key itself never appears in it, and neither does a NUL
    // byte.
    EXPECT_EQ(address.find(kSecretKey), std::string::npos);
    EXPECT_EQ(address.find('\0'), std::string::npos);

    EXPECT_EQ(fetch(address, folder_.path()), std::make_pair(200, page));
    ASSERT_EQ(bucket_.DeleteObject(name.c_str(), 60), kZcsOk);
    // The address stops working once the object is deleted.
    EXPECT_EQ(fetch(address, folder_.path()).first, 404);

    // No address for an object that does not exist; the buffer stays empty.
    FreeBuffer none;
    // For an object that does not exist, the call reports a missing argument and the buffer stays
    // null with length 0.
    EXPECT_EQ(bucket_.GetResourceVisitUrl(name.c_str(), &none.buffer, 0), kZcsMissingArgument);
    EXPECT_EQ(none.buffer.data, nullptr);
    EXPECT_EQ(none.buffer.length, 0u);
}

TEST_F(BucketService, VisitAddressWithALifetimeExpiresOnTheServicesClock) {
    const std::string name = objectName("page");
    ASSERT_EQ(bucket_.PostObjectFromMem(name.c_str(), "short-lived", 11, 60, 0), kZcsOk);
    FreeBuffer url;
    ASSERT_EQ(bucket_.GetResourceVisitUrl(name.c_str(), &url.buffer, 2), kZcsOk);
    const std::string address = url.text();
    EXPECT_NE(address.find("?sign=MBOT:"), std::string::npos) << address;
    const auto timePos = address.rfind("&time=");
    ASSERT_NE(timePos, std::string::npos);
    EXPECT_EQ(fetch(address, folder_.path()), std::make_pair(200, std::string("short-lived")));

    // The expiry is the service's date plus the lifetime.
    zcs_response head;
    ASSERT_EQ(head_object(*client_, kBucketName, name, head, nullptr), kZcsOk);
    // timePos + 6 skips the six characters of "&time=". With a 2-second lifetime the expiry should
    // be the service's Date plus 2, and the head request made afterwards may see a Date up to 10
    // seconds later.
    const std::int64_t expiry = std::stoll(address.substr(timePos + 6));
    const auto headDate = detail::parse_http_date(head.headers["Date"]);
    ASSERT_TRUE(headDate.has_value());
    EXPECT_GE(*headDate, expiry - 2);
    EXPECT_LE(*headDate, expiry - 2 + 10);

    const auto deadline = std::chrono::steady_clock::now() + 60s;
    std::pair<int, std::string> answer;
    // Fetches every 200 ms until the address stops answering 200 or 60 seconds pass, and the
    // service is expected to refuse with 403 and a JSON body.
    do {
        std::this_thread::sleep_for(200ms); // waiting for time to pass, not for a thread
        answer = fetch(address, folder_.path());
    } while (answer.first == 200 && std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(answer.first, 403);
    EXPECT_NE(answer.second.find("\"Error\""), std::string::npos) << answer.second;

    // The object itself is still there: a fresh address works.
    FreeBuffer fresh;
    ASSERT_EQ(bucket_.GetResourceVisitUrl(name.c_str(), &fresh.buffer, 0), kZcsOk);
    EXPECT_EQ(fetch(fresh.text(), folder_.path()).first, 200);
}

// Answers every request with 200 and no Date header, as a service whose answers lack one.
class DatelessService {
public:
    DatelessService()
        : thread_([this] { serve(); }) {}
    ~DatelessService() {
        stop_ = true;
        thread_.join();
    }
    std::string host() const { return listener_.host(); }

private:
    void serve() {
        while (!stop_) {
            pollfd p{listener_.fd(), POLLIN, 0};
            // The 50 ms poll means stop_ is checked at least that often, which bounds how long the
            // destructor's join waits.
            if (::poll(&p, 1, 50) <= 0) {
                continue;
            }
            const int fd = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                continue;
            }
            std::string request;
            char buffer[1024];
            // Reads until the blank line that ends the headers, or until the peer closes or an
            // error occurs. Any request body is ignored.
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::read(fd, buffer, sizeof buffer);
                if (n <= 0) {
                    break;
                }
                request.append(buffer, static_cast<std::size_t>(n));
            }
            const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n"
                                       "Connection: close\r\n\r\n";
            (void)!::write(fd, answer.data(), answer.size());
            ::close(fd);
        }
    }
    StallingListener listener_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST(BucketVisitAddress, WithoutTheServicesDateTheLocalUtcClockCountsWithoutZoneOffset) {
    // A zone far from UTC makes a local-time mistake show up as a shifted expiry. tzset applies
    // the new TZ to this process.
    const ScopedEnv zone("TZ", "Asia/Shanghai");
    ::tzset();
    const ScopedEnv noProxy("http_proxy", std::nullopt);
    // Proxy settings are cleared so the request goes straight to the local service.
    set_proxy_settings(proxy_settings{});
    DatelessService service;
    auto client = std::make_shared<zcs_sdk>(kAccessKey, kSecretKey, service.host());
    CBucket bucket(
        kBucketName, [client] { return client; }, [] { return std::int64_t{1700000000}; });
    FreeBuffer url;
    ASSERT_EQ(bucket.GetResourceVisitUrl("page.html", &url.buffer, 60), kZcsOk);
    const std::string address = url.text();
    // With no Date from the service, the fixed time 1700000000 plus the 60-second lifetime gives
    // 1700000060. The last 16 characters are "&time=" and its ten digits.
    EXPECT_EQ(address.substr(address.size() - 16), "&time=1700000060") << address;
}

TEST_F(BucketService, AsynchronousRequestsReportOnTheQueueingThread) {
    const std::string first = objectName("first");
    const std::string second = objectName("second");
    const std::string firstPage = "first page";
    const std::string secondPage(200000, 'x');
    Deliveries deliveries;
    int firstId = 0;
    int secondId = 0;
    ASSERT_EQ(bucket_.PostObjectFromMem(first.c_str(), firstPage.data(),
                                        static_cast<unsigned>(firstPage.size()), 60, record,
                                        &firstId, &deliveries, 0),
              kZcsOk);
    ASSERT_EQ(bucket_.PostObjectFromMem(second.c_str(), secondPage.data(),
                                        static_cast<unsigned>(secondPage.size()), 60, record,
                                        &secondId, &deliveries, 0),
              kZcsOk);
    // Each queued request gets its own id, written through the pointer before the call returns.
    EXPECT_NE(firstId, secondId);
    EXPECT_TRUE(deliveries.got.empty()) << "nothing is delivered before the thread pumps";
    ASSERT_TRUE(pumpUntil([&] { return deliveries.got.size() == 2; }));
    for (const Delivery& d : deliveries.got) {
        EXPECT_EQ(d.result, kZcsOk);
        EXPECT_FALSE(d.hasData);
        EXPECT_EQ(d.thread, platform::currentThreadId());
    }

    // Two downloads into memory, each delivering its own bytes.
    deliveries.got.clear();
    ASSERT_EQ(bucket_.GetObjectInMem(first.c_str(), 60, record, &firstId, &deliveries), kZcsOk);
    ASSERT_EQ(bucket_.GetObjectInMem(second.c_str(), 60, record, &secondId, &deliveries), kZcsOk);
    int missingId = 0;
    // Queueing a download of a missing object succeeds, and the failure arrives later with the
    // delivery.
    ASSERT_EQ(bucket_.GetObjectInMem("absent.html", 60, record, &missingId, &deliveries), kZcsOk);
    ASSERT_TRUE(pumpUntil([&] { return deliveries.got.size() == 3; }));
    for (const Delivery& d : deliveries.got) {
        SCOPED_TRACE(d.taskId);
        EXPECT_EQ(d.thread, platform::currentThreadId());
        if (d.taskId == firstId) {
            EXPECT_EQ(d.result, kZcsOk);
            EXPECT_EQ(d.data, firstPage);
        } else if (d.taskId == secondId) {
            EXPECT_EQ(d.result, kZcsOk);
            // Compared with EXPECT_TRUE so that a mismatch does not print both 200000-byte
            // strings.
            EXPECT_TRUE(d.data == secondPage);
        } else {
            EXPECT_EQ(d.taskId, missingId);
            EXPECT_EQ(d.result, kZcsFailed);
            EXPECT_FALSE(d.hasData);
        }
    }

    // A file upload without a callback runs; its result is dropped once it arrives.
    const fs::path file = folder_.path() / "upload.html";
    writeText(file, "from a file");
    const std::string third = objectName("third");
    ASSERT_EQ(
        bucket_.PostObjectFromFile(third.c_str(), file.c_str(), 60, nullptr, nullptr, nullptr, 0),
        kZcsOk);
    // With no callback, the upload still counts as outstanding until pumping lets its result be
    // taken and dropped.
    EXPECT_EQ(bucket_.OutstandingCount(), 1u);
    ASSERT_TRUE(pumpUntil([&] { return bucket_.OutstandingCount() == 0; }));
    deliveries.got.clear();
    const fs::path download = folder_.path() / "download.html";
    int fileId = 0;
    ASSERT_EQ(
        bucket_.GetObjectInFile(third.c_str(), download.c_str(), 60, record, &fileId, &deliveries),
        kZcsOk);
    ASSERT_TRUE(pumpUntil([&] { return deliveries.got.size() == 1; }));
    EXPECT_EQ(deliveries.got[0].taskId, fileId);
    EXPECT_EQ(deliveries.got[0].result, kZcsOk);
    EXPECT_EQ(readText(download), "from a file");
}

// Sanitizers reserve their shadow memory and stop the program when an allocation fails, so the
// address-space limit below is for the plain build only (clang says so through __has_feature,
// gcc through __SANITIZE_*__).
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define GLYPHOR_SANITIZED_BUILD
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define GLYPHOR_SANITIZED_BUILD
#endif
#ifndef GLYPHOR_SANITIZED_BUILD
TEST_F(BucketService, AsynchronousFormsReportRunningOutOfMemoryOnceAsFailed) {
    // A gigabyte of zeros that costs no memory to read, and too little address space left to
    // copy it.
    constexpr std::size_t kHuge = 1u << 30;
    void* zeros =
        ::mmap(nullptr, kHuge, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(zeros, MAP_FAILED);
    std::ifstream status("/proc/self/status");
    std::string line;
    rlim_t used = 0;
    while (std::getline(status, line)) {
        if (line.starts_with("VmSize:")) {
            // VmSize is reported in kB. substr(7) skips "VmSize:", and stoull ignores the leading
            // spaces and stops at " kB".
            used = std::stoull(line.substr(7)) * 1024;
        }
    }
    ASSERT_GT(used, 0u);
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_AS, &saved), 0);
    struct rlimit tight = saved;
    // Leaves 256 MiB of address space above current use, too little for a 1 GiB copy of the
    // upload.
    tight.rlim_cur = used + (256u << 20);
    ASSERT_EQ(::setrlimit(RLIMIT_AS, &tight), 0);
    Deliveries deliveries;
    int taskId = 0;
    const int queued = bucket_.PostObjectFromMem(
        objectName("huge").c_str(), static_cast<const char*>(zeros), static_cast<unsigned>(kHuge),
        60, record, &taskId, &deliveries, 0);
    ::setrlimit(RLIMIT_AS, &saved);
    ::munmap(zeros, kHuge);
    // The copy fails while queueing, so the call returns kZcsFailed once and nothing is left
    // waiting for a callback.
    EXPECT_EQ(queued, kZcsFailed);
    EXPECT_EQ(bucket_.OutstandingCount(), 0u) << "nothing is left waiting for a result";
}
#endif

// A failed upload tells its caller what the service said, or that nobody answered.
TEST_F(BucketService, AFailedUploadCarriesTheServicesAnswer) {
    const auto otherKeys =
        std::make_shared<zcs_sdk>(kAccessKey, "not-the-secret", zcsd_->hostPort());
    // Port 1 on the loopback address is expected to have no listener, so this client gets no
    // answer.
    const auto nobody = std::make_shared<zcs_sdk>(kAccessKey, kSecretKey, "127.0.0.1:1");
    CBucket refused(
        kBucketName, [otherKeys] { return otherKeys; }, nullptr);
    CBucket unreachable(
        kBucketName, [nobody] { return nobody; }, nullptr);
    Deliveries deliveries;
    int id = 0;
    const std::string name = objectName("refused");
    // The same name and id variable serve all three uploads. Only each delivery's result tells the
    // outcomes apart.
    for (CBucket* bucket : {&refused, &unreachable, &bucket_}) {
        ASSERT_EQ(
            bucket->PostObjectFromMem(name.c_str(), "page", 4, 10, record, &id, &deliveries, 0),
            kZcsOk);
    }
    ASSERT_TRUE(pumpUntil([&] { return deliveries.got.size() == 3; }));
    ASSERT_TRUE(pumpUntil(
        [&] { return refused.OutstandingCount() == 0 && unreachable.OutstandingCount() == 0; }));
    for (const Delivery& d : deliveries.got) {
        // A delivery without data is parsed as a null pointer with length 0.
        const FailedUpload failed = ParseFailedUpload(d.hasData ? d.data.data() : nullptr,
                                                      static_cast<unsigned>(d.data.size()));
        if (d.result == kZcsOk) {
            EXPECT_FALSE(d.hasData);
        } else if (d.result == kZcsBadStatus) {
            EXPECT_EQ(failed.status, 403);
            EXPECT_NE(failed.text.find("\"code\":\"-3\""), std::string::npos) << failed.text;
        } else {
            // When nobody answers, the status is -1 and the text still explains the failure.
            EXPECT_EQ(d.result, kZcsFailed);
            EXPECT_EQ(failed.status, -1);
            EXPECT_FALSE(failed.text.empty());
        }
    }
    // The status is read from the start of the data, up to the newline. Data that does not start
    // with a number gives -1.
    EXPECT_EQ(ParseFailedUpload("507\n{}", 6).status, 507);
    EXPECT_EQ(ParseFailedUpload("no status", 9).status, -1);
}

TEST_F(BucketService, UploadFlagsShapeTheRequest) {
    const Tinyproxy proxy;
    // Requests go through a local proxy whose log records each request line.
    set_proxy_settings(loopbackProxy(proxy.port()));

    const std::string uncopyable = objectName("uncopyable");
    const std::string fastFromMemory = objectName("fast-from-memory");
    ASSERT_EQ(bucket_.PostObjectFromMem(uncopyable.c_str(), "x", 1, 60, kFlagUncopyable), kZcsOk);
    ASSERT_EQ(bucket_.PostObjectFromMem(fastFromMemory.c_str(), "x", 1, 60, kFlagFastPut), kZcsOk);
    const fs::path file = folder_.path() / "large.bin";
    writeText(file, std::string(kFastPutMinBytes, 'z'));
    const std::string fastFile = objectName("fast-file");
    ASSERT_EQ(bucket_.PostObjectFromFile(fastFile.c_str(), file.c_str(), 60,
                                         kFlagFastPut | kFlagUncopyable),
              kZcsOk);

    // The proxy saw each request line whole.
    std::vector<std::string> lines;
    std::istringstream log(proxy.log());
    for (std::string line; std::getline(log, line);) {
        if (line.find("Request (") != std::string::npos) {
            lines.push_back(line);
        }
    }
    const auto requestFor = [&lines](const std::string& name) {
        std::vector<std::string> found;
        for (const auto& line : lines) {
            // The match ends at '?', so a name is not matched inside a longer name that starts
            // with it.
            if (line.find("/der-ador-02/" + name + "?") != std::string::npos) {
                found.push_back(line);
            }
        }
        return found;
    };
    auto found = requestFor(uncopyable);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_NE(found[0].find("&uncopyable=1 HTTP/1.1"), std::string::npos) << found[0];
    found = requestFor(fastFromMemory);
    ASSERT_EQ(found.size(), 1u);
    // Fast put is applied only to the file upload, and from memory this request carries neither
    // flag.
    EXPECT_EQ(found[0].find("fast-put"), std::string::npos) << found[0];
    EXPECT_EQ(found[0].find("uncopyable"), std::string::npos) << found[0];
    found = requestFor(fastFile);
    ASSERT_EQ(found.size(), 2u) << "the offer, then the data";
    EXPECT_NE(found[0].find("&uncopyable=1&fast-put-version=1&content-md5="), std::string::npos)
        << found[0];
    // The check expects the file to be 262144 bytes, so the slice runs from byte 0 to byte 262143,
    // its last index.
    EXPECT_NE(found[0].find("&content-length=262144&start=0&end=262143&slice-md5="),
              std::string::npos)
        << found[0];
    // The second request of the file upload sends the data and repeats the uncopyable flag.
    EXPECT_NE(found[1].find("&uncopyable=1 HTTP/1.1"), std::string::npos) << found[1];
}

// The process-wide runtime, as the program uses it; only this test starts it.
TEST(StorageRuntime, ReadsDebugSettingsAndServesTheProgramsBucket) {
#ifdef ZKXLOG_STANDIN_PATH
    stats::testing::StandinLibrary logLibrary;
#endif
    const ScopedEnv noProxy("http_proxy", std::nullopt);
    set_proxy_settings(proxy_settings{});
    // This test starts its own service process instead of using the suite's fixture.
    const auto zcsdProcess = startZcsd();
    const ZcsdProcess& zcsd = *zcsdProcess;
    TempFolder home("runtime");
    // Settings and user data are pointed at a temporary folder, so the runtime reads only the
    // files written below.
    const ScopedEnv registry("GLYPHOR_REGISTRY_ROOT", (home.path() / "registry").string());
    const ScopedEnv data("XDG_DATA_HOME", (home.path() / "data").string());
    // There is no bucket before StartStorageRuntime has run.
    EXPECT_EQ(GetBucket(), nullptr) << "not before the runtime is started";

    // As the input method's tools write it: UTF-16LE with a mark; only the host.
    const fs::path userData = home.path() / "data" / "Zenku" / "ZenkuPinyin";
    fs::create_directories(userData);
    std::string ini = "\xFF\xFE";
    // A '\0' is added after each character, which gives UTF-16LE only for ASCII text such as this
    // header, key and host.
    for (char c : "[default]\r\nzcshostname=" + zcsd.hostPort() + "\r\n") {
        ini += c;
        ini += '\0';
    }
    writeText(userData / "debugset.ini", ini);

    StartStorageRuntime();
    // The second start is expected to leave the first runtime in place, so GetBucket keeps
    // returning the same bucket.
    StartStorageRuntime();
    CBucket* bucket = GetBucket();
    ASSERT_NE(bucket, nullptr);
    EXPECT_EQ(GetBucket(), bucket);
    EXPECT_EQ(bucket->Name(), "der-ador-02");
    const auto client = GetStorageClient();
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->host(), zcsd.hostPort());
    // Only the host comes from the settings file, and the keys stay at the defaults.
    EXPECT_EQ(client->access_key(), kDefaultAccessKey);
    EXPECT_EQ(client->secret_key(), kDefaultSecretKey);

    const std::string page = "<html>runtime</html>";
    Deliveries deliveries;
    int taskId = 0;
    ASSERT_EQ(bucket->PostObjectFromMem("runtime.html", page.data(),
                                        static_cast<unsigned>(page.size()), 60, record, &taskId,
                                        &deliveries, kFlagUncopyable),
              kZcsOk);
    ASSERT_TRUE(pumpUntil([&] { return deliveries.got.size() == 1; }));
    EXPECT_EQ(deliveries.got[0].result, kZcsOk);
    FreeBuffer url;
    ASSERT_EQ(bucket->GetResourceVisitUrl("runtime.html", &url.buffer, 0), kZcsOk);
    EXPECT_EQ(fetch(url.text(), home.path()), std::make_pair(200, page));
    EXPECT_EQ(bucket->DeleteObject("runtime.html", 60), kZcsOk);

#ifdef ZKXLOG_STANDIN_PATH
    const std::string logged = logLibrary.takeLines();
    EXPECT_NE(logged.find("16|zcs|zcs hostname is " + zcsd.hostPort()), std::string::npos)
        << logged;
    EXPECT_NE(logged.find("delete object succeeded. name is runtime.html"), std::string::npos);
    // The log shows the host it connected to but never contains the suite's secret key.
    EXPECT_EQ(logged.find(kSecretKey), std::string::npos);
#endif
}

} // namespace
} // namespace glyphor::cloud
