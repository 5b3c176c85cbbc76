// One table of storage behaviour run against both stores: the real zcsd over a data folder, and
// over a bucket of the shared Ceph cluster's RADOS Gateway (skipped without root). Each test
// starts zcsd afresh on a store of its own.
#include "support/ceph_cluster.h"
#include "support/s3_requests.h"
#include "zcsd_client.h"
#include "zcsd_process.h"

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using glyphor::zcsd::testing::ZcsdProcess;
using namespace zcsd_test;

namespace {

// The same 16 << 20 = 16777216-byte limit as in the service test.
constexpr std::uint64_t kMaxObjectBytes = 16u << 20;

// zcsd is built as this test is: under a sanitizer its memory is no measure of ours.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// Clang reports sanitizers through __has_feature, GCC through the __SANITIZE_ADDRESS__ and
// __SANITIZE_THREAD__ macros checked first.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Which store one instance of the parameterized suite runs against: a data folder on disk, or a
// bucket behind the Ceph RADOS Gateway's S3 interface.
enum class StoreKind { Folder, Gateway };

const char* nameOf(StoreKind kind) {
    return kind == StoreKind::Folder ? "Folder" : "Gateway";
}

// Suffix for each instantiated test's name, so a report shows /Folder or /Gateway after the test.
std::string kindName(const ::testing::TestParamInfo<StoreKind>& info) {
    return nameOf(info.param);
}

// For test names in reports.
[[maybe_unused]] void PrintTo(StoreKind kind, std::ostream* out) {
    *out << nameOf(kind);
}

// Gives each test its own zcsd and store. SetUp finds the gateway and picks a new bucket, starts
// the first zcsd and connects; TearDown undoes this in reverse. start() makes any further instance
// over the same store, and the helpers sign every request with the one shared oracle_.
class Stores : public ::testing::TestWithParam<StoreKind> {
protected:
    void SetUp() override {
        if (GetParam() == StoreKind::Gateway) {
            lookup_ = glyphor::testing::findCephS3();
            // GTEST_SKIP in SetUp skips the test body, but TearDown still runs, which is why
            // TearDown checks zcsd_ and lookup_.s3 before using them.
            if (lookup_.skip) {
                GTEST_SKIP() << lookup_.reason;
            }
            ASSERT_TRUE(lookup_.s3) << lookup_.reason;
            // The process id and a counter shared across tests make each bucket name distinct; for
            // example, zcsd-table-4242-3 is the third gateway test in process 4242.
            static std::atomic<int> count{0};
            s3Bucket_ = "zcsd-table-" + std::to_string(::getpid()) + "-" + std::to_string(++count);
        }
        // zcsd_ is still null here, so start() treats this as the first instance.
        zcsd_ = start();
        ASSERT_TRUE(zcsd_->started()) << zcsd_->error();
        http_ = std::make_unique<Http>(zcsd_->port());
    }

    void TearDown() override {
        // The connection is closed before the process is stopped, and the process is stopped
        // before its bucket is removed.
        http_.reset();
        // zcsd_ is null when SetUp skipped or failed before start().
        if (zcsd_) {
            EXPECT_EQ(zcsd_->stop(), 0) << zcsd_->log();
        }
        // lookup_.s3 is set only for the gateway, and only when the lookup found it.
        if (lookup_.s3) {
            glyphor::testing::s3RemoveBucket(*lookup_.s3, s3Bucket_);
        }
    }

    // Another zcsd over this test's store; the gateway's keys come from the environment for
    // the first, from the cluster's env file (mode 0600) for any other.
    std::unique_ptr<ZcsdProcess> start(int maxAgeSeconds = 0) {
        ZcsdProcess::Options options;
        options.maxAgeSeconds = maxAgeSeconds;
        // The gateway instance always gets the endpoint and this test's bucket; only the way its
        // credentials arrive differs between the first and later instances.
        if (GetParam() == StoreKind::Gateway) {
            const glyphor::testing::CephS3& s3 = *lookup_.s3;
            options.storeArguments = {"--s3-endpoint", s3.endpoint, "--s3-bucket", s3Bucket_};
            if (!zcsd_) {
                options.environment = {"AWS_ACCESS_KEY_ID=" + s3.accessKey,
                                       "AWS_SECRET_ACCESS_KEY=" + s3.secretKey,
                                       "AWS_REGION=" + s3.region};
            } else {
                options.storeArguments.push_back("--s3-credentials");
                options.storeArguments.push_back(std::getenv("GLYPHOR_CEPH_ENV"));
            }
        } else if (zcsd_) {
            // A later folder instance points --data at the first one's data folder, so both serve
            // the same objects. The first folder instance gets no store arguments.
            options.storeArguments = {"--data", zcsd_->dataFolder().string()};
        }
        return std::make_unique<ZcsdProcess>(options);
    }

    // Restarts this test's zcsd with --max-age.
    void restartWithMaxAge(int seconds) {
        http_.reset();
        ASSERT_EQ(zcsd_->stop(), 0) << zcsd_->log();
        // Because zcsd_ is reset before start(), the new process counts as a first instance. On
        // the gateway it takes its keys from the environment again, and for the folder store it
        // gets no --data naming the old data folder.
        zcsd_.reset();
        zcsd_ = start(seconds);
        ASSERT_TRUE(zcsd_->started()) << zcsd_->error();
        http_ = std::make_unique<Http>(zcsd_->port());
    }

    // What the store holds for the service's bucket kBucket: files, or keys of the S3 bucket.
    std::vector<std::string> stored() {
        std::vector<std::string> out;
        if (GetParam() == StoreKind::Folder) {
            const fs::path folder = zcsd_->dataFolder() / kBucket;
            // The error_code form yields no entries instead of throwing when the bucket folder
            // does not exist yet.
            std::error_code ec;
            for (const auto& entry : fs::directory_iterator(folder, ec)) {
                out.push_back(entry.path().filename().string());
            }
            return out;
        }
        const auto keys = glyphor::testing::s3ListKeys(*lookup_.s3, s3Bucket_);
        // A failed listing is recorded as a test failure but then read as an empty list.
        EXPECT_TRUE(keys);
        for (const auto& key : keys.value_or(std::vector<glyphor::testing::S3ListedKey>{})) {
            // Only keys under kBucket + "/" count; keys with any other prefix are left out.
            if (key.key.starts_with(std::string(kBucket) + "/")) {
                out.push_back(key.key);
            }
        }
        return out;
    }

    static std::string target(const std::string& method, const std::string& object,
                              std::optional<std::int64_t> time = std::nullopt) {
        return signedTarget(oracle_, request(method, kBucket, object, time));
    }
    Reply put(const std::string& object, const std::string& body) {
        return http_->send("PUT", target("PUT", object), body);
    }
    Reply get(const std::string& object, const std::vector<std::string>& headers = {}) {
        return http_->send("GET", target("GET", object), std::nullopt, headers);
    }
    // HEAD has no body, so tests read only its status and headers.
    Reply head(const std::string& object) { return http_->send("HEAD", target("HEAD", object)); }

    static Oracle oracle_;
    glyphor::testing::CephS3Lookup lookup_;
    std::string s3Bucket_;
    std::unique_ptr<ZcsdProcess> zcsd_;
    std::unique_ptr<Http> http_;
};

Oracle Stores::oracle_;

// Walks one page through its life. It is stored, then read with its body and security headers,
// then described by HEAD with length and dates. Then it is overwritten and deleted, after which it
// must be 404 everywhere and nothing may be left in the store.
TEST_P(Stores, StoresServesDescribesAndDeletesAPage) {
    // Non-ASCII text in the page checks that bodies pass through byte for byte.
    const std::string page =
        "<!DOCTYPE html><html><body><pre>长文本 " + std::string(5000, 'x') + "</pre></body></html>";
    const std::string object = "/Zenku_obj_20140305101500.html";
    Reply reply = put(object, page);
    ASSERT_EQ(reply.status, 200) << reply.error << reply.body;

    reply = get(object);
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, page);
    EXPECT_EQ(reply.header("content-type"), "text/html; charset=utf-8");
    // The policy must forbid everything by default, forbid framing, and grant no script-src.
    const std::string policy = reply.header("content-security-policy");
    EXPECT_NE(policy.find("default-src 'none'"), std::string::npos) << policy;
    EXPECT_NE(policy.find("frame-ancestors 'none'"), std::string::npos) << policy;
    EXPECT_EQ(policy.find("script-src"), std::string::npos) << policy;
    EXPECT_EQ(reply.header("x-content-type-options"), "nosniff");
    EXPECT_EQ(reply.header("x-frame-options"), "DENY");

    reply = head(object);
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("content-length"), std::to_string(page.size()));
    // The service's own Date, whatever the store answered.
    EXPECT_LT(std::llabs(parseHttpDate(reply.header("date")) - nowSeconds()), 120)
        << reply.header("date");
    // Last-Modified must also be within 120 seconds of now, as the object was just written.
    EXPECT_LT(std::llabs(parseHttpDate(reply.header("last-modified")) - nowSeconds()), 120)
        << reply.header("last-modified");

    // A second PUT replaces the body under the same name.
    ASSERT_EQ(put(object, "replaced").status, 200);
    EXPECT_EQ(get(object).body, "replaced");

    ASSERT_EQ(http_->send("DELETE", target("DELETE", object)).status, 200);
    reply = get(object);
    EXPECT_EQ(reply.status, 404);
    // Error bodies carry a negative code and a message; -4 goes with no such object.
    EXPECT_EQ(reply.body, errorBody("-4", "no such object"));
    EXPECT_EQ(head(object).status, 404);
    // Deleting what is already gone gives 404, not 200.
    EXPECT_EQ(http_->send("DELETE", target("DELETE", object)).status, 404);
    // Nothing may remain in the store after the delete.
    EXPECT_TRUE(stored().empty());
}

// The object is the ten bytes 0123456789, so each expected body and Content-Range can be read
// straight off its case.
TEST_P(Stores, AnswersByteRangesWith206) {
    ASSERT_EQ(put("/ranges.txt", "0123456789").status, 200);
    struct Case {
        const char* range;
        long status;
        const char* body;
        const char* contentRange;
    };
    const Case cases[] = {
        {"bytes=0-0", 206, "0", "bytes 0-0/10"},
        {"bytes=2-4", 206, "234", "bytes 2-4/10"},
        {"bytes=7-", 206, "789", "bytes 7-9/10"},
        {"bytes=-3", 206, "789", "bytes 7-9/10"},
        {"bytes=5-100", 206, "56789", "bytes 5-9/10"},
        {"bytes=1-2,5-6", 200, "0123456789", ""},
        {"bytes=10-", 416, nullptr, "bytes */10"},
        {"bytes=20-30", 416, nullptr, "bytes */10"},
        // Ranges HTTP says to ignore: another unit, a last byte before the first, no numbers.
        {"items=0-1", 200, "0123456789", ""},
        {"bytes=2-1", 200, "0123456789", ""},
        {"bytes=abc", 200, "0123456789", ""},
        {"bytes=-", 200, "0123456789", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.range);
        const Reply reply = get("/ranges.txt", {std::string("Range: ") + c.range});
        EXPECT_EQ(reply.status, c.status);
        // A null body marks a 416 case, whose body is the JSON error with code -7.
        if (c.body != nullptr) {
            EXPECT_EQ(reply.body, c.body);
        } else {
            EXPECT_EQ(reply.body, errorBody("-7", "range not satisfiable"));
        }
        // Answers without a Content-Range must leave that header empty.
        EXPECT_EQ(reply.header("content-range"), c.contentRange);
    }
}

// Puts signatures onto requests they were not made for and checks that each is refused with 403
// and a -3 error naming why. The stored object must stay unchanged throughout.
TEST_P(Stores, RefusesEveryRequestWithoutAValidSignature) {
    const std::string object = "/guarded.html";
    ASSERT_EQ(put(object, "original").status, 200);
    // The bare path with no query, as the unsigned cases send it.
    const std::string path = "/" + std::string(kBucket) + "/guarded.html";
    const std::string getTarget = target("GET", object);
    // Everything from the '?' of a valid GET signature, reused on other methods and objects.
    const std::string query = getTarget.substr(getTarget.find('?'));
    const std::string otherObject = target("GET", "/other.html");
    // A signature that expires in an hour, used by the expiry-tampering cases and by the final
    // check.
    const std::string expiring = target("GET", object, nowSeconds() + 3600);
    struct Case {
        const char* name;
        std::string method;
        std::string target;
        const char* message;
    };
    // The expiry moved case relies on the expiry being the value after the last '=', and the
    // expiry dropped case on it following the last '&'.
    const Case cases[] = {
        {"no signature", "GET", path, "signature missing"},
        {"no signature, delete", "DELETE", path, "signature missing"},
        {"other secret", "GET",
         signedTarget(oracle_, request("GET", kBucket, object, std::nullopt, "wrong secret")),
         "signature does not match"},
        {"other object", "GET", path + otherObject.substr(otherObject.find('?')),
         "signature does not match"},
        {"other method: delete", "DELETE", path + query, "signature does not match"},
        {"other method: put", "PUT", path + query, "signature does not match"},
        {"unknown access key", "GET",
         signedTarget(oracle_, request("GET", kBucket, object, std::nullopt, kSecretKey, "who")),
         "unknown access key"},
        {"expired", "GET", target("GET", object, nowSeconds() - 5), "signature expired"},
        {"expiry moved", "DELETE",
         expiring.substr(0, expiring.rfind('=') + 1) + std::to_string(nowSeconds() + 99999),
         "signature does not match"},
        {"expiry dropped", "GET", expiring.substr(0, expiring.rfind('&')), "signature malformed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The PUT case carries a body, so a forged upload would replace the object if it were
        // accepted.
        const Reply reply =
            http_->send(c.method, c.target,
                        c.method == "PUT" ? std::optional<std::string>("forged") : std::nullopt);
        EXPECT_EQ(reply.status, 403);
        EXPECT_EQ(reply.body, errorBody("-3", c.message));
        EXPECT_EQ(reply.header("content-type"), "application/json; charset=utf-8");
    }
    // The forged PUT left the object as it was.
    EXPECT_EQ(get(object).body, "original");
    // A signature that expires later is good until then.
    EXPECT_EQ(http_->send("GET", expiring).body, "original");
}

// Restarts with a maximum age of 1 s, stores two objects, and waits up to 30 s, polling every 100
// ms, for the store to empty and the sweep to log. Then both names must be gone to GET and HEAD.
TEST_P(Stores, RefusesAndSweepsAwayObjectsOlderThanTheMaximumAge) {
    restartWithMaxAge(1);
    ASSERT_EQ(put("/short-lived.html", "gone soon").status, 200);
    ASSERT_EQ(put("/short-lived-too.html", "gone soon too").status, 200);
    // The sweep logs once it is over, a moment after the objects went. On the gateway the
    // bucket's lifecycle rule (a day lasts 2 s there) may take them first, leaving the sweep
    // nothing to log; the sweep by listing alone is shown by the store's own tests.
    const auto swept = [this] {
        return GetParam() == StoreKind::Gateway ||
               zcsd_->log().find("objects older than 1 s") != std::string::npos;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Loops until both conditions hold or the deadline passes; the checks after the loop report
    // which one did not.
    while ((!stored().empty() || !swept()) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(stored().empty());
    EXPECT_EQ(get("/short-lived.html").status, 404);
    EXPECT_EQ(head("/short-lived-too.html").status, 404);
    EXPECT_TRUE(swept()) << zcsd_->log();
}

// Stores one body under each hostile bucket and object name and reads each back, so no two names
// can share a stored object. Then it checks that nothing was written outside the store.
TEST_P(Stores, KeepsEveryObjectNameApartAndInsideTheStore) {
    // Dot segments, escaped slashes, a NUL byte, CR and LF, 700-character names and non-ASCII
    // text, in the object and in the bucket: 14 names in all.
    const std::vector<std::pair<std::string, std::string>> names = {
        {kBucket, "/.."},
        {kBucket, "/../../escaped"},
        {kBucket, "//"},
        {kBucket, "/a/../../b"},
        {kBucket, "/%2F..%2F..%2Fetc"},
        {kBucket, std::string("/nul\0byte", 9)},
        {kBucket, "/line\r\nbreak.html"},
        {kBucket, "/\r"},
        {kBucket, "/" + std::string(700, 'n')},
        {kBucket, "/" + std::string(700, '/')},
        {"..", "/up"},
        {"../..", "/up"},
        {".content", "/index"},
        {"长文本", "/页面.html"},
    };
    for (const auto& [bucket, object] : names) {
        // urlEscape keeps names with control bytes printable in traces and bodies.
        SCOPED_TRACE(urlEscape(bucket) + urlEscape(object));
        const std::string body = "body of " + urlEscape(bucket) + urlEscape(object);
        Reply reply =
            http_->send("PUT", signedTarget(oracle_, request("PUT", bucket, object)), body);
        ASSERT_EQ(reply.status, 200) << reply.body;
    }
    for (const auto& [bucket, object] : names) {
        SCOPED_TRACE(urlEscape(bucket) + urlEscape(object));
        const Reply reply =
            http_->send("GET", signedTarget(oracle_, request("GET", bucket, object)));
        EXPECT_EQ(reply.body, "body of " + urlEscape(bucket) + urlEscape(object));
    }
    // Unescaped dot segments, as a client that does not escape them would send them.
    const std::string dotted = "/../../plain";
    // The signature is computed for the unescaped name, and only its query part is reused on the
    // raw request line.
    const std::string signedDotted = target("PUT", dotted);
    RawConnection raw(zcsd_->port());
    ASSERT_TRUE(raw.connected());
    // Connection: close lets receiveAll end once the service closes after answering.
    ASSERT_TRUE(raw.send("PUT /" + std::string(kBucket) + dotted +
                         signedDotted.substr(signedDotted.find('?')) +
                         " HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nConnection: close\r\n\r\n"
                         "dots!"));
    EXPECT_EQ(raw.receiveAll().substr(0, 12), "HTTP/1.1 200");
    // Read back through the normal signed path, the dotted name holds the same object.
    EXPECT_EQ(get(dotted).body, "dots!");
    RawConnection probe(zcsd_->port());
    // An unsigned traversal to a system file must be refused with 403, and that file's contents
    // must never be served.
    ASSERT_TRUE(probe.send("GET /../../../../etc/passwd HTTP/1.1\r\nHost: x\r\n"
                           "Connection: close\r\n\r\n"));
    const std::string answer = probe.receiveAll();
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 403");
    EXPECT_EQ(answer.find("root:"), std::string::npos);

    if (GetParam() == StoreKind::Folder) {
        for (const auto& entry : fs::recursive_directory_iterator(zcsd_->folder())) {
            const fs::path file = fs::relative(entry.path(), zcsd_->folder());
            SCOPED_TRACE(file.string());
            const std::string top = file.begin()->string();
            EXPECT_TRUE(top == "data" || file == "keys" || file == "zcsd.log");
            EXPECT_LE(std::distance(file.begin(), file.end()), 3);
        }
        return;
    }
    const auto keys = glyphor::testing::s3ListKeys(*lookup_.s3, s3Bucket_);
    ASSERT_TRUE(keys);
    std::size_t objects = 0;
    for (const auto& key : *keys) {
        SCOPED_TRACE(key.key);
        // Each key may use only letters, digits and -._~/, so any other byte of a name must reach
        // the gateway escaped.
        EXPECT_EQ(key.key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                            "0123456789-._~/"),
                  std::string::npos);
        // Keys under .content/ are left out of the count. Every other key is one object, written
        // as bucket/name with exactly one '/'.
        if (!key.key.starts_with(".content/")) {
            EXPECT_EQ(std::count(key.key.begin(), key.key.end(), '/'), 1);
            ++objects;
        }
    }
    // The 14 names give 15 objects.
    EXPECT_EQ(objects, names.size() + 1); // and the dotted one
}

// Fast put stores an object with an empty body by naming content the store already holds. Without
// a holder it answers 404 with -2, telling the client to upload.
TEST_P(Stores, FastPutStoresHeldContentAndOtherwiseAnswersMatchObjectFailed) {
    // 262144 + 1000 = 263144 bytes of letters. The slice from start 0 to end 262143 is the first
    // 262144 bytes, and sliceMd5 is its digest.
    std::string content(262144 + 1000, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) {
        content[i] = static_cast<char>('a' + (i * 7919 % 26));
    }
    const std::string md5 = oracle_.md5Hex(content);
    const std::string sliceMd5 = oracle_.md5Hex(content.substr(0, 262144));
    // Appends the fast-put parameters after the signed query: the version, the digest under test,
    // the content's length, the slice and its digest, and the checksum.
    auto fastTarget = [&](const std::string& object, const std::string& digest) {
        return target("PUT", object) + "&fast-put-version=1&content-md5=" + digest +
               "&content-length=" + std::to_string(content.size()) +
               "&start=0&end=262143&slice-md5=" + sliceMd5 +
               "&content-crc32=" + oracle_.checksum(content);
    };
    const std::string noMatch = errorBody("-2", "match object failed");

    // Nothing holds it yet: the client is told to send the data.
    Reply reply = http_->send("PUT", fastTarget("/fast-a.html", md5), std::string());
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.body, noMatch);
    EXPECT_EQ(head("/fast-a.html").status, 404);
    // After a normal upload, the content is held.
    ASSERT_EQ(put("/fast-a.html", content).status, 200);

    // A different name can now be filled from the held content without sending it.
    reply = http_->send("PUT", fastTarget("/fast-b.html", md5), std::string());
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(get("/fast-b.html").body, content);

    // A digest of other content, a one-character digest and 32 non-hex characters must each fail
    // to match.
    for (const std::string& digest :
         {oracle_.md5Hex(content + "x"), std::string("S"), std::string(32, 'g')}) {
        SCOPED_TRACE(digest);
        reply = http_->send("PUT", fastTarget("/fast-c.html", digest), std::string());
        EXPECT_EQ(reply.status, 404);
        EXPECT_EQ(reply.body, noMatch);
    }
    // None of the failed fast puts created the object.
    EXPECT_EQ(head("/fast-c.html").status, 404);

    // Once no object holds the content, it is not held any more.
    ASSERT_EQ(http_->send("DELETE", target("DELETE", "/fast-a.html")).status, 200);
    ASSERT_EQ(http_->send("DELETE", target("DELETE", "/fast-b.html")).status, 200);
    reply = http_->send("PUT", fastTarget("/fast-d.html", md5), std::string());
    EXPECT_EQ(reply.body, noMatch);
    EXPECT_EQ(head("/fast-d.html").status, 404);
}

// Checks that one byte over the limit is refused, both announced and chunked. Then exactly the
// limit must be stored, reported, read back whole and served by range.
TEST_P(Stores, TakesObjectsUpToTheSizeLimitWhole) {
    std::string largest(kMaxObjectBytes, '\0');
    for (std::size_t i = 0; i < largest.size(); ++i) {
        largest[i] = static_cast<char>(i * 2654435761u >> 13);
    }
    Reply reply = put("/huge.bin", largest + "x");
    EXPECT_EQ(reply.status, 413) << reply.error;
    EXPECT_EQ(reply.body, errorBody("-5", "object too large"));
    Http chunked(zcsd_->port());
    reply = chunked.send("PUT", target("PUT", "/huge.bin"), largest + "x", {}, true);
    EXPECT_EQ(reply.status, 413) << reply.error;
    EXPECT_EQ(head("/huge.bin").status, 404);

    reply = put("/huge.bin", largest);
    ASSERT_EQ(reply.status, 200) << reply.error << reply.body;
    EXPECT_EQ(head("/huge.bin").header("content-length"), std::to_string(kMaxObjectBytes));
    reply = get("/huge.bin");
    EXPECT_EQ(reply.status, 200);
    // Digests are compared instead of 16 MiB strings, so a failure prints two short values.
    EXPECT_EQ(oracle_.md5Hex(reply.body), oracle_.md5Hex(largest));
    // bytes=-100 is the last 100 bytes, from offset 16777216 - 100 = 16777116.
    reply = get("/huge.bin", {"Range: bytes=-100"});
    EXPECT_EQ(reply.status, 206);
    EXPECT_TRUE(reply.body == largest.substr(largest.size() - 100));
}

// zcsd's peak resident memory (VmHWM) in bytes; 0 when it cannot be read.
std::uint64_t peakResidentBytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmHWM:")) {
            // The value follows spaces and ends in " kB"; stoull skips the spaces and stops at the
            // unit. So "VmHWM:   20480 kB" gives 20480 * 1024 = 20971520.
            return std::stoull(line.substr(6)) * 1024;
        }
    }
    return 0;
}

// Bodies stream through: the folder store writes as it reads, the S3 store holds at most one
// part (8 MiB) of an upload and reads ahead 256 KiB of a download.
TEST_P(Stores, HoldsNoLargePageWholeInMemory) {
    if (kSanitized) {
        GTEST_SKIP() << "a sanitizer's shadow memory blurs resident memory";
    }
    std::string largest(kMaxObjectBytes, '\0');
    for (std::size_t i = 0; i < largest.size(); ++i) {
        largest[i] = static_cast<char>(i * 2654435761u >> 11);
    }
    // A first PUT and GET before measuring, so the memory any request needs is already in the
    // baseline peak.
    ASSERT_EQ(put("/warm.html", "a first request, so the threads are up").status, 200);
    ASSERT_EQ(get("/warm.html").status, 200);
    // The peak only rises, so its difference after the transfers is the most the large PUT and GET
    // added.
    const std::uint64_t before = peakResidentBytes(zcsd_->pid());
    ASSERT_GT(before, 0u);
    ASSERT_EQ(put("/large.bin", largest).status, 200);
    const Reply reply = get("/large.bin");
    ASSERT_EQ(reply.status, 200);
    EXPECT_TRUE(reply.body == largest);
    const std::uint64_t grown = peakResidentBytes(zcsd_->pid()) - before;
    // 13 << 20 = 13631488 bytes, below the 16777216-byte body, so holding the whole body at once
    // would fail the check.
    EXPECT_LT(grown, 13u << 20) << "the peak grew by " << (grown >> 10) << " KiB";
}

TEST_P(Stores, EveryInstanceOverTheSameStoreServesWhatAnotherStored) {
    // start() gives this instance the first one's data folder, or the same bucket with credentials
    // from the env file, so both serve one store.
    std::unique_ptr<ZcsdProcess> other = start();
    ASSERT_TRUE(other->started()) << other->error();
    Http there(other->port());
    const std::string page = "stored through one, read through the other";
    ASSERT_EQ(put("/shared.html", page).status, 200);
    EXPECT_EQ(there.send("GET", target("GET", "/shared.html")).body, page);
    // This fast put names the content by digest, length and checksum only, with no slice
    // parameters. It must be served from what the first instance stored.
    const std::string fast = target("PUT", "/shared-copy.html") +
                             "&fast-put-version=1&content-md5=" + oracle_.md5Hex(page) +
                             "&content-length=" + std::to_string(page.size()) +
                             "&content-crc32=" + oracle_.checksum(page);
    EXPECT_EQ(there.send("PUT", fast, std::string()).status, 200);
    EXPECT_EQ(get("/shared-copy.html").body, page);
    // A delete through one instance must be seen by the other.
    EXPECT_EQ(there.send("DELETE", target("DELETE", "/shared.html")).status, 200);
    EXPECT_EQ(get("/shared.html").status, 404);
    EXPECT_EQ(other->stop(), 0) << other->log();
}

// Runs every TEST_P once per store, with the names from kindName.
INSTANTIATE_TEST_SUITE_P(BothStores, Stores,
                         ::testing::Values(StoreKind::Folder, StoreKind::Gateway), kindName);

} // namespace
