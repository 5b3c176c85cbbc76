/*
 * Exercises the storage client's put, get, head and delete calls, in memory and file form, against
 * a zcsd service on the loopback interface, checking bodies, status codes and result codes. The
 * Storage fixture gives each test a temporary folder and a client bound to the suite's zcsd. Two
 * helpers read zcsd's log back so tests can count the requests made for one object and see the
 * bytes each carried. The proxy tests change process-wide state through set_proxy_settings and
 * ScopedEnv, and the load test clears both before it starts its own zcsd.
 */
#include "glyphor/cloud/zcs_sdk.h"
#include "scoped_env.h"
#include "services.h"
#include "zcsd_suite.h"

#include <algorithm>
#include <atomic>
#include <fcntl.h>
#include <future>
#include <gtest/gtest.h>
#include <random>
#include <sys/stat.h>
#include <thread>

namespace glyphor::cloud {
namespace {

using namespace testing;
using platform::testing::ScopedEnv;

// Every test writes into this one bucket, so object names from objectName keep the tests apart.
constexpr const char* kBucket = "der-ador-02";

// Builds bytes from a seeded mt19937, so a given size and seed always give the same content.
std::string randomBytes(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) {
        // Keeps the low eight bits of each draw, so any byte from 0 to 255 can appear, NUL
        // included, which tests that bodies are handled as binary.
        c = static_cast<char>(random() & 0xFF);
    }
    return bytes;
}

// One request as zcsd logged it.
struct LoggedRequest {
    std::string method;
    std::string object;
    int status = 0;
    std::uint64_t bytes = 0;
};

// Rereads the whole log on every call and returns, in log order, each request whose object field
// is exactly "/" + object, so "first" does not also match "first-x".
std::vector<LoggedRequest> loggedRequests(const ZcsdProcess& zcsd, const std::string& object) {
    std::vector<LoggedRequest> found;
    std::istringstream lines(zcsd.log());
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> fields;
        std::istringstream words(line);
        for (std::string word; words >> word;) {
            fields.push_back(word);
        }
        // Lines with fewer than five words cannot hold a request record and are skipped.
        if (fields.size() < 5) {
            continue;
        }
        // Counts from the end, so any words ahead of the last five on a line are ignored.
        const auto f = fields.end() - 5; // method, bucket, object, status, bytes
        if (f[2] == "/" + object) {
            // std::stoi and std::stoull throw if a matched line's status or byte field is not
            // numeric.
            found.push_back({f[0], f[2], std::stoi(f[3]), std::stoull(f[4])});
        }
    }
    return found;
}

// zcsd logs a request once it has answered it, so the line may trail the client's return.
std::vector<LoggedRequest> waitForRequests(const ZcsdProcess& zcsd, const std::string& object,
                                           std::size_t count) {
    // Polls every 10 ms for at most 20 s and returns whatever it has, possibly fewer than count,
    // so the caller's size assertion reports the shortfall.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    auto found = loggedRequests(zcsd, object);
    while (found.size() < count && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
        found = loggedRequests(zcsd, object);
    }
    return found;
}

// folder_ is declared before client_, and both are built after the ZcsdSuite base, so zcsd_
// already exists when client_ takes its host and port.
class Storage : public ZcsdSuite {
protected:
    TempFolder folder_{"cloud-files"};
    // The program's keys.
    zcs_sdk client_{kAccessKey, kSecretKey, zcsd_->hostPort()};
};

TEST_F(Storage, EveryOperationRoundTrips) {
    const std::string name = objectName("memory");
    // The four-argument string constructor keeps the embedded NUL, so the body is 70004 bytes and
    // ends in a NUL and "end".
    const std::string content = randomBytes(70000, 1) + std::string("\0end", 4);
    zcs_response response;
    ASSERT_EQ(put_object_from_mem(client_, kBucket, name, nullptr, content, response, nullptr),
              kZcsOk)
        << response.message;
    EXPECT_EQ(response.status, 200);

    ASSERT_EQ(get_object_to_mem(client_, kBucket, name, response, nullptr), kZcsOk);
    EXPECT_EQ(response.status, 200);
    // EXPECT_TRUE on == avoids printing two 70 KB binary strings when the check fails.
    EXPECT_TRUE(response.message == content);

    ASSERT_EQ(head_object(client_, kBucket, name, response, nullptr), kZcsOk);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.message, "");
    // Expected to be "70004", the full length, even though HEAD returns no body.
    EXPECT_EQ(response.headers["content-length"], std::to_string(content.size()));
    EXPECT_NE(response.headers["Date"], "");

    // Ranges are answered with 206, which counts as success.
    const zcs_options range{{"range", "2-5"}};
    // The range is inclusive, so "2-5" asks for offsets 2, 3, 4 and 5, which is substr(2, 4).
    ASSERT_EQ(get_object_to_mem(client_, kBucket, name, response, &range), kZcsOk);
    EXPECT_EQ(response.status, 206);
    EXPECT_TRUE(response.message == content.substr(2, 4));
    // The open range starts at 69998 of 70004, so six bytes come back: two random bytes and then
    // the NUL and "end".
    const zcs_options tail{{"range", "69998-"}};
    const fs::path part = folder_.path() / "part.bin";
    ASSERT_EQ(get_object_to_file(client_, kBucket, name, part, response, &tail), kZcsOk);
    EXPECT_EQ(response.status, 206);
    EXPECT_TRUE(readText(part) == content.substr(69998));

    const std::string fileName = objectName("file");
    const fs::path upload = folder_.path() / "upload.bin";
    const fs::path download = folder_.path() / "download.bin";
    writeText(upload, randomBytes(300000, 2));
    ASSERT_EQ(put_object_from_file(client_, kBucket, fileName, upload, response, nullptr), kZcsOk);
    ASSERT_EQ(get_object_to_file(client_, kBucket, fileName, download, response, nullptr), kZcsOk);
    EXPECT_EQ(response.status, 200);
    EXPECT_TRUE(readText(download) == readText(upload));

    // After the delete, get and head see the same 404 but report different result codes,
    // kZcsFailed and kZcsBadStatus, and both are pinned here.
    ASSERT_EQ(delete_object(client_, kBucket, name, response, nullptr), kZcsOk);
    EXPECT_EQ(get_object_to_mem(client_, kBucket, name, response, nullptr), kZcsFailed);
    EXPECT_EQ(response.status, 404);
    EXPECT_EQ(head_object(client_, kBucket, name, response, nullptr), kZcsBadStatus);
    EXPECT_EQ(response.status, 404);
}

TEST_F(Storage, FailedDownloadLeavesFilesAsTheyWere) {
    const std::string missing = objectName("missing");
    zcs_response response;

    const fs::path fresh = folder_.path() / "fresh.html";
    EXPECT_EQ(get_object_to_file(client_, kBucket, missing, fresh, response, nullptr), kZcsFailed);
    EXPECT_EQ(response.status, 404);
    EXPECT_NE(response.message.find("no such object"), std::string::npos) << response.message;
    // A 404 must not leave an empty or partial file at the target path.
    EXPECT_FALSE(fs::exists(fresh));

    const fs::path kept = folder_.path() / "kept.html";
    writeText(kept, "the user's own file");
    EXPECT_EQ(get_object_to_file(client_, kBucket, missing, kept, response, nullptr), kZcsFailed);
    EXPECT_EQ(readText(kept), "the user's own file");

    // Nothing at all answering: the transfer fails and the file is still untouched.
    const zcs_sdk nowhere(kAccessKey, kSecretKey,
                          "127.0.0.1:" + std::to_string(freeLoopbackPort()));
    EXPECT_EQ(get_object_to_file(nowhere, kBucket, missing, kept, response, nullptr), kZcsFailed);
    // rfind with position 0 is a starts-with check on the message.
    EXPECT_EQ(response.message.rfind("curl perform error, error msg:", 0), 0u) << response.message;
    EXPECT_EQ(readText(kept), "the user's own file");

    const fs::path fifo = folder_.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The three targets are a path under a folder that does not exist, a FIFO and the folder
    // itself; none can be created as a regular file, and all give the same message.
    for (const fs::path& bad : {folder_.path() / "no-folder" / "x.html", fifo, folder_.path()}) {
        SCOPED_TRACE(bad.string());
        EXPECT_EQ(get_object_to_file(client_, kBucket, missing, bad, response, nullptr),
                  kZcsFailed);
        EXPECT_EQ(response.message, "create file failed");
    }
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder_.path())) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    // Sorting makes the comparison independent of directory order; only the FIFO and the kept file
    // may remain, so no failed attempt may leave a temporary file behind.
    EXPECT_EQ(names, (std::vector<std::string>{"fifo", "kept.html"})) << "no temporary left";
}

TEST_F(Storage, ResultCodesNameWhatWentWrong) {
    const std::string name = objectName("object");
    zcs_response response;
    ASSERT_EQ(put_object_from_mem(client_, kBucket, name, nullptr, "x", response, nullptr), kZcsOk);

    // 1: nothing listens.
    const zcs_sdk nowhere(kAccessKey, kSecretKey,
                          "127.0.0.1:" + std::to_string(freeLoopbackPort()));
    EXPECT_EQ(put_object_from_mem(nowhere, kBucket, name, nullptr, "x", response, nullptr),
              kZcsFailed);
    EXPECT_EQ(response.message.rfind("curl perform error ,error msg:", 0), 0u) << response.message;
    // With no HTTP answer at all, status is -1 rather than an HTTP code.
    EXPECT_EQ(response.status, -1);

    // -2: the service refuses a signature made with another secret, and knows no such object.
    const zcs_options wrongSecret{{"sk", "not-the-secret"}};
    // The "sk" option replaces the secret for this one call, so the signature no longer matches
    // the key zcsd holds.
    EXPECT_EQ(put_object_from_mem(client_, kBucket, name, nullptr, "y", response, &wrongSecret),
              kZcsBadStatus);
    EXPECT_EQ(response.status, 403);
    EXPECT_NE(response.message.find("\"Error\""), std::string::npos) << response.message;
    EXPECT_EQ(delete_object(client_, kBucket, name + "-absent", response, nullptr), kZcsBadStatus);
    EXPECT_EQ(response.status, 404);
    // Reading the object back proves the 403 upload left the earlier "x" in place.
    ASSERT_EQ(get_object_to_mem(client_, kBucket, name, response, nullptr), kZcsOk);
    EXPECT_EQ(response.message, "x") << "the refused upload changed nothing";

    // -3: a service that accepts the connection and never answers.
    const StallingListener stalled;
    const zcs_sdk stalling(kAccessKey, kSecretKey, stalled.host());
    // Only this per-call timeout bounds each call against the stalling listener.
    const zcs_options oneSecond{{"timeout", "1"}};
    EXPECT_EQ(put_object_from_mem(stalling, kBucket, name, nullptr, "x", response, &oneSecond),
              kZcsTimeout);
    EXPECT_EQ(head_object(stalling, kBucket, name, response, &oneSecond), kZcsTimeout);
    EXPECT_EQ(delete_object(stalling, kBucket, name, response, &oneSecond), kZcsTimeout);
    // Unlike put, head and delete, a download that times out reports kZcsFailed.
    EXPECT_EQ(get_object_to_mem(stalling, kBucket, name, response, &oneSecond), kZcsFailed)
        << "downloads report a time-out as a failure";

    // -4: a fast put of content the service does not hold.
    const zcs_options unknownContent{
        {"querystring_opt", "fast-put-version=1&content-md5=0123456789abcdef0123456789abcdef"
                            "&content-length=262144&start=0&end=262143"
                            "&slice-md5=0123456789abcdef0123456789abcdef&content-crc32=1"}};
    // The query claims a 262144-byte object, slice 0 to 262143, with digests zcsd holds no content
    // for; the body is empty, and the 404 comes back as kZcsNoMatch.
    EXPECT_EQ(put_object_from_mem(client_, kBucket, name, nullptr, "", response, &unknownContent),
              kZcsNoMatch);
    EXPECT_EQ(response.status, 404);

    // A missing file, a folder and a FIFO are refused at once (a FIFO would block a reader).
    const fs::path fifo = folder_.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const fs::path& bad : {folder_.path() / "absent", folder_.path(), fifo}) {
        SCOPED_TRACE(bad.string());
        // Presetting the message shows that a refused local file leaves response.message
        // unchanged.
        response.message = "before";
        EXPECT_EQ(put_object_from_file(client_, kBucket, name, bad, response, nullptr), kZcsFailed);
        EXPECT_EQ(response.message, "before");
    }

    // A name too long to sign fails before anything is sent.
    EXPECT_EQ(put_object_from_mem(client_, kBucket, std::string(700, '~'), nullptr, "x", response,
                                  nullptr),
              kZcsFailed);
    EXPECT_EQ(response.message, "generate url error, please check parameters");
    // Head fails the same way for the same 700-character name, with its own message text, which is
    // pinned exactly.
    EXPECT_EQ(head_object(client_, kBucket, std::string(700, '~'), response, nullptr), kZcsFailed);
    EXPECT_EQ(response.message, "generage url error, please check parameters");
}

TEST_F(Storage, FastPutOffersDigestsFromTheThresholdAndFallsBackOnAMiss) {
    // The option's presence turns fast put on; its value is empty.
    const zcs_options fastPut{{"fast_put", ""}};
    zcs_response response;

    // One byte short of the threshold: a plain upload only.
    const fs::path small = folder_.path() / "small.bin";
    writeText(small, randomBytes(kFastPutMinBytes - 1, 3));
    const std::string smallName = objectName("small");
    ASSERT_EQ(put_object_from_file(client_, kBucket, smallName, small, response, &fastPut), kZcsOk);
    // Exactly one logged request carrying every byte shows that no digest offer was made below
    // kFastPutMinBytes.
    auto requests = waitForRequests(*zcsd_, smallName, 1);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].status, 200);
    EXPECT_EQ(requests[0].bytes, kFastPutMinBytes - 1);

    // At the threshold, new content: the offer misses, then the data goes.
    const fs::path large = folder_.path() / "large.bin";
    writeText(large, randomBytes(kFastPutMinBytes, 4));
    const std::string first = objectName("first");
    ASSERT_EQ(put_object_from_file(client_, kBucket, first, large, response, &fastPut), kZcsOk);
    // Two requests are expected: the offer, refused with 404 and no body, then the full upload of
    // kFastPutMinBytes bytes.
    requests = waitForRequests(*zcsd_, first, 2);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].status, 404);
    EXPECT_EQ(requests[0].bytes, 0u);
    EXPECT_EQ(requests[1].status, 200);
    EXPECT_EQ(requests[1].bytes, kFastPutMinBytes);

    // The same content again: the service holds it, so no data is sent.
    const std::string second = objectName("second");
    ASSERT_EQ(put_object_from_file(client_, kBucket, second, large, response, &fastPut), kZcsOk);
    // The file is the same as for "first", so zcsd already holds the content and the single offer
    // succeeds with 0 bytes sent.
    requests = waitForRequests(*zcsd_, second, 1);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].status, 200);
    EXPECT_EQ(requests[0].bytes, 0u);
    // Downloading shows the object made from the accepted offer really holds the file's content.
    ASSERT_EQ(get_object_to_mem(client_, kBucket, second, response, nullptr), kZcsOk);
    EXPECT_TRUE(response.message == readText(large));

    // Without the option a large file goes plainly, and a memory upload never offers.
    const std::string plain = objectName("plain");
    ASSERT_EQ(put_object_from_file(client_, kBucket, plain, large, response, nullptr), kZcsOk);
    const std::string memory = objectName("memory");
    ASSERT_EQ(
        put_object_from_mem(client_, kBucket, memory, nullptr, readText(large), response, &fastPut),
        kZcsOk);
    // Both uploads must log a single request with the whole body, proving neither made an offer.
    for (const std::string& name : {plain, memory}) {
        SCOPED_TRACE(name);
        requests = waitForRequests(*zcsd_, name, 1);
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].bytes, kFastPutMinBytes);
    }
}

TEST_F(Storage, ConfiguredProxyCarriesEveryRequest) {
    const Tinyproxy proxy;
    // set_proxy_settings takes no client, so it changes the proxy used by the other requests of
    // this process as well.
    set_proxy_settings(loopbackProxy(proxy.port()));
    // The configured proxy wins over whatever the session names.
    const ScopedEnv deadProxy("http_proxy",
                              "http://127.0.0.1:" + std::to_string(freeLoopbackPort()));
    // no_proxy lists the loopback address, yet the requests below must still pass through the
    // configured proxy.
    const ScopedEnv bypass("no_proxy", "127.0.0.1,localhost");

    const std::string name = objectName("page");
    zcs_response response;
    ASSERT_EQ(put_object_from_mem(client_, kBucket, name, nullptr, "via proxy", response, nullptr),
              kZcsOk)
        << response.message;
    ASSERT_EQ(get_object_to_mem(client_, kBucket, name, response, nullptr), kZcsOk);
    EXPECT_EQ(response.message, "via proxy");
    const std::string log = proxy.log();
    const std::string prefix =
        "http://" + zcsd_->hostPort() + "/" + kBucket + "/" + name + "?sign=";
    EXPECT_NE(log.find("PUT " + prefix), std::string::npos) << log;
    EXPECT_NE(log.find("GET " + prefix), std::string::npos) << log;
    // Only the signature travels; the secret key itself must never reach the proxy.
    EXPECT_EQ(log.find(kSecretKey), std::string::npos);
}

TEST_F(Storage, ProxyCredentialsAreSentOnlyWhenAskedAndAWrongOneFails) {
    const Tinyproxy proxy(std::make_pair(std::string("glyphor"), std::string("Pr0xy-Pass")));
    // authenticate chooses whether the credentials are sent; expected is the result code
    // put_object_from_mem must return.
    struct Case {
        const char* name;
        int authenticate;
        std::u16string password;
        int expected;
    };
    const Case cases[] = {
        {"right password", 1, u"Pr0xy-Pass", kZcsOk},
        {"wrong password", 1, u"wrong", kZcsBadStatus},
        {"credentials not asked for", 0, u"Pr0xy-Pass", kZcsBadStatus},
    };
    // Each case installs fresh settings, so no earlier case's credentials carry over.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        proxy_settings settings = loopbackProxy(proxy.port());
        settings.authenticate = c.authenticate;
        settings.user = u"glyphor";
        settings.password = c.password;
        set_proxy_settings(settings);
        zcs_response response;
        EXPECT_EQ(put_object_from_mem(client_, kBucket, objectName(c.name), nullptr, "x", response,
                                      nullptr),
                  c.expected)
            << response.message;
        // A rejection may come back as 401 or 407, and either is accepted.
        if (c.expected != kZcsOk) {
            EXPECT_TRUE(response.status == 401 || response.status == 407) << response.status;
        }
    }
}

TEST_F(Storage, DesktopProxyComesFromHttpProxy) {
    const Tinyproxy proxy;
    proxy_settings settings;
    settings.mode = kProxyDesktop;
    set_proxy_settings(settings);
    const std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxy.port()) + "/";
    zcs_response response;
    // Desktop mode must honour both the lower-case and the upper-case spelling of the variable.
    for (const char* variable : {"http_proxy", "HTTP_PROXY"}) {
        SCOPED_TRACE(variable);
        const ScopedEnv env(variable, proxyUrl);
        const std::string name = objectName(variable);
        ASSERT_EQ(put_object_from_mem(client_, kBucket, name, nullptr, "x", response, nullptr),
                  kZcsOk)
            << response.message;
        // Finding the absolute PUT URL in the proxy log shows the request went through the proxy
        // named by the environment.
        EXPECT_NE(proxy.log().find("PUT http://" + zcsd_->hostPort() + "/" + kBucket + "/" + name),
                  std::string::npos);
    }

    // The desktop's proxy is really used: one that does not answer fails the request ...
    const std::string dead = "http://127.0.0.1:" + std::to_string(freeLoopbackPort());
    {
        // The variable points at a port with nothing listening, so a request that fails proves the
        // environment's proxy was used.
        const ScopedEnv env("http_proxy", dead);
        EXPECT_EQ(put_object_from_mem(client_, kBucket, objectName("dead"), nullptr, "x", response,
                                      nullptr),
                  kZcsFailed);
    }
    // ... while with no proxy at all the environment is ignored.
    set_proxy_settings(proxy_settings{});
    // The same dead proxy stays in the environment, but with default settings the request goes
    // straight to zcsd and succeeds.
    const ScopedEnv env("http_proxy", dead);
    EXPECT_EQ(put_object_from_mem(client_, kBucket, objectName("direct"), nullptr, "x", response,
                                  nullptr),
              kZcsOk);
}

TEST(StorageLoad, EightClientsRoundTripEveryBody) {
    // Not a Storage fixture: it clears http_proxy and any proxy settings earlier tests left, then
    // starts its own zcsd.
    const ScopedEnv noProxy("http_proxy", std::nullopt);
    set_proxy_settings(proxy_settings{});
    const auto zcsdProcess = startZcsd();
    const ZcsdProcess& zcsd = *zcsdProcess;
    // All eight threads share this one client by reference, so 2400 put and get pairs run against
    // it concurrently.
    const zcs_sdk client(kAccessKey, kSecretKey, zcsd.hostPort());
    constexpr int kClients = 8;
    constexpr int kRounds = 300;
    std::vector<std::future<std::string>> clients;
    for (int c = 0; c < kClients; ++c) {
        // client is declared before clients, and futures from std::async block in their
        // destructors, so the threads finish before client is destroyed, even when an assertion
        // returns early.
        clients.push_back(std::async(std::launch::async, [&client, c] {
            for (int round = 0; round < kRounds; ++round) {
                const std::string name = "load-" + std::to_string(c) + "-" + std::to_string(round);
                const std::string body =
                    randomBytes(1 + static_cast<std::size_t>((c * 7919 + round * 104729) % 20000),
                                static_cast<unsigned>(c * kRounds + round));
                const zcs_options options{{"timeout", "60"}};
                zcs_response response;
                if (put_object_from_mem(client, kBucket, name, nullptr, body, response, &options) !=
                    kZcsOk) {
                    // Each thread returns its first error as text instead of asserting, and the
                    // main thread reports it.
                    return name + ": upload failed: " + response.message;
                }
                if (get_object_to_mem(client, kBucket, name, response, &options) != kZcsOk) {
                    return name + ": download failed: " + response.message;
                }
                if (response.message != body) {
                    return name + ": the body came back changed";
                }
            }
            return std::string();
        }));
    }
    for (auto& result : clients) {
        // Each client gets up to ten minutes; if one is not ready, ASSERT ends the test at once.
        ASSERT_EQ(result.wait_for(10min), std::future_status::ready);
        // An empty string means all 300 rounds of that client came back unchanged.
        EXPECT_EQ(result.get(), "");
    }
}

} // namespace
} // namespace glyphor::cloud
