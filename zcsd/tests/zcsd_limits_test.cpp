// zcsd against clients nobody vetted: the real binary on loopback, driven with raw sockets the
// way a hostile neighbour would, with a second loopback address (127.0.0.2 and on) standing in
// for other machines on the network. Floods, slow clients, ambiguous framing, kills in the
// middle of uploads, a full quota, and what the files zcsd writes may be read by.
#include "byte_files.h"
#include "glyphor/platform/file_io.h"
#include "run_command.h"
#include "temp_folder.h"
#include "zcsd_client.h"
#include "zcsd_process.h"

#include <chrono>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

namespace fs = std::filesystem;
using glyphor::zcsd::testing::ZcsdProcess;
using namespace zcsd_test;
using namespace std::chrono_literals;

namespace {

// Resident memory means little under a sanitizer (shadow memory, quarantined frees); the
// behaviour is still checked there, the figures only in plain builds.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMemoryIsMeasurable = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kMemoryIsMeasurable = false;
#else
constexpr bool kMemoryIsMeasurable = true;
#endif
#else
constexpr bool kMemoryIsMeasurable = true;
#endif

// Builds the exact JSON error body the service is expected to send. Code and message are pasted in
// unescaped, so they must hold no quotes or backslashes. For example, errorBody("-10", "too many
// connections") gives {"Error":{"code":"-10","Message":"too many connections"}}.
std::string errorBody(const char* code, const char* message) {
    return std::string("{\"Error\":{\"code\":\"") + code + "\",\"Message\":\"" + message + "\"}}";
}

// Signs a request for METHOD on OBJECT in kBucket and returns the target that follows the method
// on the request line. Each target here is used only with the method it was signed for.
std::string signedPath(Oracle& oracle, const std::string& method, const std::string& object) {
    return signedTarget(oracle, request(method, kBucket, object));
}

// Files in FOLDER (not below it) whose names are those of unfinished uploads.
std::size_t temporaryFilesIn(const fs::path& folder) {
    std::size_t count = 0;
    // With the error_code overload, a folder that is missing or unreadable yields an iterator
    // equal to end. The count is then 0 and nothing is thrown, so callers may poll a folder before
    // the service has made it.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        // Only direct entries are looked at, and only names that isAtomicTempName accepts are
        // counted. Finished objects and subfolders add nothing.
        count += glyphor::platform::isAtomicTempName(entry.path().filename().string()) ? 1 : 0;
    }
    return count;
}

// What one flood saw. answer holds everything received: what arrived during the flood and what
// arrived in the final wait.
struct FloodOutcome {
    std::string answer;
    std::uint64_t sentBeforeAnswer = 0; // bytes that had gone when the answer was first seen
    // Total bytes the socket accepted. It is never more than the limit plus one chunk, because the
    // loop checks the limit only before each send.
    std::uint64_t sent = 0;
};

// Sends PREFIX, then FILLER over and over, from SOURCE, until the service answers or closes
// or LIMIT bytes have gone; then collects the answer.
FloodOutcome flood(int port, const char* source, const std::string& prefix,
                   const std::string& filler, std::uint64_t limit) {
    FloodOutcome out;
    // SOURCE picks the local address the connection comes from, which is how other machines are
    // imitated. If connecting or sending the prefix fails, an empty outcome is returned and the
    // caller's status checks then fail.
    RawConnection c(port, source);
    if (!c.connected() || !c.send(prefix)) {
        return out;
    }
    std::string chunk;
    // Repeats FILLER until the chunk reaches at least 64 KiB. FILLER must not be empty, or this
    // never ends. With a 4096-byte filler it takes 16 copies, exactly 65536 bytes.
    while (chunk.size() < 64 * 1024) {
        chunk += filler;
    }
    bool gone = false;
    while (out.sent < limit && !gone) {
        // A negative count means the connection is gone. Zero means the send buffer is full, which
        // is handled by the poll below.
        const ssize_t n = c.sendNow(chunk);
        gone = n < 0;
        out.sent += n > 0 ? static_cast<std::uint64_t>(n) : 0;
        // Whatever has already arrived is collected after every chunk. The first non-empty answer
        // stops the flood, so the service's early refusal is seen as soon as it lands.
        out.answer += c.receiveNow();
        if (!out.answer.empty()) {
            break;
        }
        // With the socket full, this waits up to 1000 ms for room or for an answer instead of
        // spinning on sends that move nothing.
        if (n == 0) {
            pollfd pfd{c.fd(), POLLIN | POLLOUT, 0};
            ::poll(&pfd, 1, 1000);
        }
    }
    // Recorded before the final wait, so it is the number of bytes that had gone when the answer
    // was first seen or the limit was hit. Tests compare it with a cap to prove the refusal came
    // early.
    out.sentBeforeAnswer = out.sent;
    // Collects the rest of the answer, such as the body after the status line, with a timeout of
    // 5000.
    out.answer += c.receiveAll(5000);
    return out;
}

// Samples the resident memory of PID until DONE is ready; returns the largest value in KiB.
template <typename Future> long peakWhile(pid_t pid, std::vector<Future>& done) {
    // Takes one sample before waiting, so even a flood that ends at once leaves a peak.
    long peak = residentKiB(pid);
    for (;;) {
        peak = std::max(peak, residentKiB(pid));
        bool ready = true;
        for (Future& f : done) {
            // Each future gets up to 10 ms. The && stops at the first one not ready, so a pass
            // lasts from about 10 ms up to one wait per future. The function returns only when
            // every future is ready in the same pass.
            ready = ready && f.wait_for(10ms) == std::future_status::ready;
        }
        if (ready) {
            return peak;
        }
    }
}

// A few ordinary requests, so that the memory measured afterwards is that of a service in use.
void warmUp(int port, Oracle& oracle) {
    // One 100000-byte PUT and 20 GETs on one kept connection. Buffers and caches of ordinary use
    // are then in place before any baseline is taken.
    Http http(port);
    ASSERT_EQ(
        http.send("PUT", signedPath(oracle, "PUT", "/warm.html"), std::string(100000, 'w')).status,
        200);
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(http.send("GET", signedPath(oracle, "GET", "/warm.html")).status, 200);
    }
}

// Two header floods run at once while memory is sampled. Then come one endless header line and one
// endless request target. Each must be refused within 8 MiB of input, and the service must go on
// serving near its former memory.
TEST(ZcsdBoundedRequests, HeaderFloodsAreAnsweredEarlyAndMemoryStaysFlat) {
    ZcsdProcess zcsd;
    ASSERT_TRUE(zcsd.started()) << zcsd.error();
    Oracle oracle;
    warmUp(zcsd.port(), oracle);
    // Taken after warming up, so that growth from ordinary use is not blamed on the floods.
    const long baseline = residentKiB(zcsd.pid());

    // Two clients, each offering 80 MB of small header lines with no signature.
    const std::string prefix = "GET /der-ador-02/page.html HTTP/1.1\r\nHost: x\r\n";
    const std::string lines = "X-Flood: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\r\n";
    std::vector<std::future<FloodOutcome>> floods;
    // One flood comes from each of two source addresses, so the two run side by side as different
    // clients.
    for (const char* source : {"127.0.0.1", kOtherMachine}) {
        // std::launch::async puts each flood on its own thread, so both are in flight together. 80
        // << 20 is 83886080 bytes per client.
        floods.push_back(std::async(std::launch::async, flood, zcsd.port(), source, prefix, lines,
                                    std::uint64_t(80) << 20));
    }
    // Samples the service's resident memory every few milliseconds until both floods have
    // finished.
    const long peak = peakWhile(zcsd.pid(), floods);
    for (auto& f : floods) {
        const FloodOutcome outcome = f.get();
        // Both the status line and the JSON body must match exactly, for each client.
        EXPECT_EQ(statusLine(outcome.answer), "HTTP/1.1 431 Request Header Fields Too Large");
        EXPECT_EQ(bodyOf(outcome.answer), errorBody("-1", "request header too large"));
        // Answered as soon as the head passed its cap, not once the client was done.
        EXPECT_LT(outcome.sentBeforeAnswer, std::uint64_t(8) << 20);
    }

    // Lines of 300 MB and a request line of 373 MB, in short: refused after their cap.
    const FloodOutcome longLine =
        flood(zcsd.port(), nullptr, prefix + "X-Long: ", std::string(4096, 'a'),
              std::uint64_t(300) << 20);
    EXPECT_EQ(statusLine(longLine.answer), "HTTP/1.1 431 Request Header Fields Too Large");
    EXPECT_LT(longLine.sentBeforeAnswer, std::uint64_t(8) << 20);
    // Here the request target never ends, so the request line itself is the thing that grows.
    const FloodOutcome longTarget = flood(zcsd.port(), kOtherMachine, "GET /der-ador-02/",
                                          std::string(4096, 'a'), std::uint64_t(373) << 20);
    // An endless target is answered 414, not the 431 used for oversized headers.
    EXPECT_EQ(statusLine(longTarget.answer), "HTTP/1.1 414 URI Too Long");
    EXPECT_LT(longTarget.sentBeforeAnswer, std::uint64_t(8) << 20);

    // Still serving, and back where it was.
    Http http(zcsd.port());
    // A signed GET on a fresh connection shows the service still answers after the floods.
    EXPECT_EQ(http.send("GET", signedPath(oracle, "GET", "/warm.html")).status, 200);
    const long after = residentKiB(zcsd.pid());
    if (kMemoryIsMeasurable) {
        // Peak growth must stay under 16 * 1024 KiB, which is 16 MiB. What is left afterwards must
        // stay under 8 MiB. Both are checked only in builds without a sanitizer.
        EXPECT_LT(peak - baseline, 16 * 1024) << "baseline " << baseline << " KiB, peak " << peak;
        EXPECT_LT(after - baseline, 8 * 1024) << "baseline " << baseline << " KiB, after " << after;
    }
    // Only the first 4000 characters of the log are printed if the exit status is not 0.
    EXPECT_EQ(zcsd.stop(), 0) << zcsd.log().substr(0, 4000);
}

// 32 stalled heads come from one address. Exactly 16 of them must be turned away with 503, and a
// further request from that address too. Meanwhile 60 fresh connections from another address must
// all be served.
TEST(ZcsdFairness, OneAddressCannotTakeTheService) {
    ZcsdProcess zcsd;
    ASSERT_TRUE(zcsd.started()) << zcsd.error();
    Oracle oracle;
    // One signed GET target is reused by every request in this test.
    const std::string get = signedPath(oracle, "GET", "/fair.html");
    // Its connection is closed by the service, so that no slot of this address is taken.
    ASSERT_EQ(Http(zcsd.port())
                  .send("PUT", signedPath(oracle, "PUT", "/fair.html"), std::string("for everyone"),
                        {"Connection: close"})
                  .status,
              200);

    // 32 connections from one address, each holding a head that never ends.
    std::vector<std::unique_ptr<RawConnection>> greedy;
    for (int i = 0; i < 32; ++i) {
        greedy.push_back(std::make_unique<RawConnection>(zcsd.port()));
        ASSERT_TRUE(greedy.back()->connected());
        // The head stops inside a header value and has no terminating blank line, so each
        // connection stays mid-request and keeps its slot.
        ASSERT_TRUE(greedy.back()->send("GET " + get + " HTTP/1.1\r\nHost: x\r\nX-Slow: "));
    }
    // Gives the service time to accept all 32 and send its refusals before anything is read.
    std::this_thread::sleep_for(500ms);
    int refused = 0;
    for (auto& c : greedy) {
        // receiveNow returns only what has already arrived. Connections still being held read as
        // empty and are not counted.
        const std::string answer = c->receiveNow();
        if (!answer.empty()) {
            EXPECT_EQ(statusLine(answer), "HTTP/1.1 503 Service Unavailable");
            EXPECT_EQ(bodyOf(answer), errorBody("-10", "too many connections"));
            ++refused;
        }
    }
    EXPECT_EQ(refused, 16) << "16 connections an address";
    // While the 16 held connections remain open, a new connection from the same address is also
    // refused.
    EXPECT_EQ(Http(zcsd.port()).send("GET", get).status, 503);

    // Another machine is served meanwhile, every time.
    int served = 0;
    for (int i = 0; i < 60; ++i) {
        // Each pass opens and closes its own connection from kOtherMachine. All 60 must get a slot
        // while the 32 greedy connections are still open.
        Http other(zcsd.port(), kOtherMachine); // a new connection each time
        const Reply reply = other.send("GET", get);
        served += reply.status == 200 && reply.body == "for everyone" ? 1 : 0;
    }
    EXPECT_EQ(served, 60);
    EXPECT_EQ(zcsd.stop(), 0);
}

// Sixteen kept-alive connections bring one address to its cap. Each is then closed and replaced at
// once, and each replacement must be served rather than refused.
TEST(ZcsdFairness, AClientAtItsCapMayReplaceAConnectionAtOnce) {
    ZcsdProcess zcsd;
    ASSERT_TRUE(zcsd.started()) << zcsd.error();
    Oracle oracle;
    const std::string get = signedPath(oracle, "GET", "/replaced.html");
    ASSERT_EQ(Http(zcsd.port())
                  .send("PUT", signedPath(oracle, "PUT", "/replaced.html"), std::string("again"),
                        {"Connection: close"})
                  .status,
              200);
    // Sixteen kept connections, each served once (they stay for 5 s of silence).
    std::vector<std::unique_ptr<RawConnection>> open;
    for (int i = 0; i < 16; ++i) {
        open.push_back(std::make_unique<RawConnection>(zcsd.port()));
        // A complete request without Connection: close, so the service answers and keeps the
        // connection open.
        ASSERT_TRUE(open.back()->send("GET " + get + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    }
    // Lets all sixteen answers arrive before they are read without waiting.
    std::this_thread::sleep_for(300ms);
    for (auto& connection : open) {
        ASSERT_EQ(statusLine(connection->receiveNow()), "HTTP/1.1 200 OK");
    }
    // At 16 open connections, a 17th from the same address is refused.
    EXPECT_EQ(Http(zcsd.port()).send("GET", get).status, 503);
    // Closing one and opening the next straight away, as browsers and load generators do: the
    // new one waits the moment it takes the service to see the old one go.
    for (auto& connection : open) {
        // Resetting the pointer drops the RawConnection, which is the old connection the
        // replacement is meant to take the place of.
        connection.reset();
        RawConnection next(zcsd.port());
        // The replacement asks for Connection: close, so the service ends it after answering.
        // receiveAll then returns the whole answer.
        ASSERT_TRUE(next.send("GET " + get + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
        EXPECT_EQ(statusLine(next.receiveAll()), "HTTP/1.1 200 OK");
    }
    EXPECT_EQ(zcsd.stop(), 0);
}

// Four addresses of 16 idle connections each fill the whole service. A fifth address is then
// refused with the same 503 body. Once the 64 close, that client must be served again within 30 s.
TEST(ZcsdFairness, TheServiceAsAWholeIsCappedAndRecovers) {
    ZcsdProcess zcsd;
    ASSERT_TRUE(zcsd.started()) << zcsd.error();
    Oracle oracle;
    const std::string get = signedPath(oracle, "GET", "/capped.html");
    ASSERT_EQ(Http(zcsd.port())
                  .send("PUT", signedPath(oracle, "PUT", "/capped.html"), std::string("served"),
                        {"Connection: close"})
                  .status,
              200);
    // Four machines of 16 connections each fill the 64 the service serves at once.
    std::vector<std::unique_ptr<RawConnection>> idle;
    for (const char* source : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
        for (int i = 0; i < 16; ++i) {
            // These connections never send a byte, yet each one holds one of the service's slots.
            idle.push_back(std::make_unique<RawConnection>(zcsd.port(), source));
            ASSERT_TRUE(idle.back()->connected());
        }
    }
    // Gives the service time to accept all 64 before the fifth address tries.
    std::this_thread::sleep_for(300ms);
    Http fifth(zcsd.port(), "127.0.0.6");
    Reply reply = fifth.send("GET", get);
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(reply.body, errorBody("-10", "too many connections"));
    // Destroying the RawConnections closes all 64 at once.
    idle.clear();
    // The freed connections are noticed by their threads a moment later.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // Retries on the same client until it gets a 200 or 30 s have passed.
    do {
        reply = fifth.send("GET", get);
    } while (reply.status != 200 && std::chrono::steady_clock::now() < deadline);
    // Checked outside the loop, so reaching the deadline without a 200 shows up here as a wrong
    // body.
    EXPECT_EQ(reply.body, "served");
    EXPECT_EQ(zcsd.stop(), 0);
}

// 32 uploads from one address each announce 100000 bytes and trickle single bytes. Exactly 16 must
// be cut off with 408 within 20 s, and 16 refused with 503. Another machine must be served
// meanwhile, and nothing, temporary or final, may be stored.
TEST(ZcsdFairness, SlowUploadsAreCutOffAndStoreNothing) {
    ZcsdProcess zcsd;
    ASSERT_TRUE(zcsd.started()) << zcsd.error();
    Oracle oracle;
    // 32 uploads from one address announcing 100 kB and sending a byte at a time.
    struct Slow {
        std::string object;
        std::unique_ptr<RawConnection> connection;
        std::string answer;
        // Time from the common start until an answer was first seen, not from this upload's own
        // start.
        std::chrono::steady_clock::duration took{};
    };
    std::vector<Slow> slow;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 32; ++i) {
        Slow s;
        s.object = "/slow-" + std::to_string(i) + ".html";
        s.connection = std::make_unique<RawConnection>(zcsd.port());
        // Content-Length promises 100000 bytes, but only one 'x' of the body is sent.
        ASSERT_TRUE(s.connection->send("PUT " + signedPath(oracle, "PUT", s.object) +
                                       " HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\nx"));
        slow.push_back(std::move(s));
    }
    // Another machine stores and reads meanwhile.
    Http other(zcsd.port(), kOtherMachine);
    // A 50000-byte PUT and GET from kOtherMachine must succeed while the 32 slow uploads hold the
    // first address.
    EXPECT_EQ(
        other.send("PUT", signedPath(oracle, "PUT", "/quick.html"), std::string(50000, 'q')).status,
        200);
    EXPECT_EQ(other.send("GET", signedPath(oracle, "GET", "/quick.html")).body.size(), 50000u);

    std::size_t answered = 0;
    // Each 500 ms pass sends one more byte on every unanswered upload, about 2 bytes a second, and
    // checks for an answer. It stops once every upload is answered or 40 s have passed.
    while (answered < slow.size() && std::chrono::steady_clock::now() - start < 40s) {
        std::this_thread::sleep_for(500ms);
        for (Slow& s : slow) {
            if (!s.answer.empty()) {
                continue;
            }
            (void)s.connection->sendNow("x");
            s.answer = s.connection->receiveNow();
            if (!s.answer.empty()) {
                s.took = std::chrono::steady_clock::now() - start;
                ++answered;
            }
        }
    }
    int cutOff = 0;
    int refused = 0;
    for (const Slow& s : slow) {
        SCOPED_TRACE(s.object);
        const std::string line = statusLine(s.answer);
        // An upload that was let in and then starved gets 408. Anything else must be the 503 of an
        // upload refused at the door.
        if (line == "HTTP/1.1 408 Request Timeout") {
            ++cutOff;
            EXPECT_EQ(bodyOf(s.answer), errorBody("-8", "request body too slow"));
            // Cut off within a few seconds, long before a minute.
            EXPECT_LT(s.took, 20s);
        } else {
            EXPECT_EQ(line, "HTTP/1.1 503 Service Unavailable");
            ++refused;
        }
        // Whether cut off or refused, no object may exist under the upload's name.
        EXPECT_EQ(other.send("HEAD", signedPath(oracle, "HEAD", s.object)).status, 404);
    }
    // Sixteen let in plus sixteen refused matches the per-address cap of 16 out of 32.
    EXPECT_EQ(cutOff, 16);
    EXPECT_EQ(refused, 16);
    // No temporary file of a cut-off upload may remain in the bucket folder.
    EXPECT_EQ(temporaryFilesIn(zcsd.dataFolder() / kBucket), 0u);
    EXPECT_EQ(zcsd.stop(), 0);
}

// One zcsd process serves every test in this suite. It is made in SetUpTestSuite and stopped and
// freed in TearDownTestSuite. Each test checks that it started and gets its own kept HTTP
// connection in http_.
class ZcsdFraming : public ::testing::Test {
protected:
    // Creating the process here means a failed start is reported by SetUp in every test, through
    // started() and error().
    static void SetUpTestSuite() { zcsd_ = new ZcsdProcess(); }
    static void TearDownTestSuite() {
        // The service must exit with status 0 after all tests have run, or its whole log is
        // printed.
        EXPECT_EQ(zcsd_->stop(), 0) << zcsd_->log();
        delete zcsd_;
        zcsd_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(zcsd_->started()) << zcsd_->error(); }

    // The answer to a PUT of OBJECT with FRAMING (header lines) and BODY, sent as they are.
    std::string rawPut(const std::string& object, const std::string& framing,
                       const std::string& body) {
        RawConnection raw(zcsd_->port());
        // Connection: close makes the service end the connection after answering, so receiveAll
        // returns the complete answer.
        EXPECT_TRUE(raw.send("PUT " + signedPath(oracle_, "PUT", object) +
                             " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + framing + "\r\n" +
                             body));
        return raw.receiveAll();
    }
    Reply get(const std::string& object) {
        return http_.send("GET", signedPath(oracle_, "GET", object));
    }

    static ZcsdProcess* zcsd_;
    static Oracle oracle_;
    // The initialiser reads zcsd_->port(). That works because gtest builds each test's fixture
    // only after SetUpTestSuite has run.
    Http http_{zcsd_->port()};
};

ZcsdProcess* ZcsdFraming::zcsd_ = nullptr;
Oracle ZcsdFraming::oracle_;

// Each malformed or ambiguous body is sent raw. The status line and JSON body must match exactly,
// no object may appear, and no temporary file may remain.
TEST_F(ZcsdFraming, AmbiguousOrBrokenBodiesAreRefusedAndStoreNothing) {
    struct Case {
        const char* name;
        std::string framing;
        std::string body;
        const char* statusLine;
        std::string errorBody;
    };
    // Both conflicting Content-Length headers and other length errors share this body. Chunk
    // errors share badChunks.
    const std::string badRequest = errorBody("-1", "malformed or conflicting Content-Length");
    const std::string badChunks = errorBody("-1", "malformed chunked body");
    const Case cases[] = {
        {"a chunk announcing 3 bytes and sending 5", "Transfer-Encoding: chunked\r\n",
         "3\r\nHELLO\r\n0\r\n\r\n", "HTTP/1.1 400 Bad Request", badChunks},
        {"two different lengths", "Content-Length: 3\r\nContent-Length: 5\r\n", "HELLO",
         "HTTP/1.1 400 Bad Request", badRequest},
        {"a length and chunked", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n",
         "5\r\nHELLO\r\n0\r\n\r\n", "HTTP/1.1 400 Bad Request",
         errorBody("-1", "both Content-Length and Transfer-Encoding")},
        {"a chunk size that is no number", "Transfer-Encoding: chunked\r\n",
         "zz\r\nHELLO\r\n0\r\n\r\n", "HTTP/1.1 400 Bad Request", badChunks},
        {"a negative chunk size", "Transfer-Encoding: chunked\r\n", "-5\r\nHELLO\r\n0\r\n\r\n",
         "HTTP/1.1 400 Bad Request", badChunks},
        {"a chunk size past 64 bits", "Transfer-Encoding: chunked\r\n",
         "fffffffffffffffff\r\nHELLO\r\n0\r\n\r\n", "HTTP/1.1 400 Bad Request", badChunks},
        {"a trailer that is no field", "Transfer-Encoding: chunked\r\n",
         "5\r\nHELLO\r\n0\r\nnot a field\r\n\r\n", "HTTP/1.1 400 Bad Request", badChunks},
        {"an unknown transfer coding", "Transfer-Encoding: gzip\r\n", "HELLO",
         "HTTP/1.1 501 Not Implemented", errorBody("-1", "transfer coding not implemented")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the first 12 characters of the name are used. The two "a chunk size" cases
        // therefore share an object name, which the test allows because no case may store
        // anything.
        const std::string object = "/framing-" + std::string(c.name).substr(0, 12) + ".txt";
        const std::string answer = rawPut(object, c.framing, c.body);
        EXPECT_EQ(statusLine(answer), c.statusLine);
        EXPECT_EQ(bodyOf(answer), c.errorBody);
        // HEAD on the shared connection must find nothing after each refused PUT.
        EXPECT_EQ(http_.send("HEAD", signedPath(oracle_, "HEAD", object)).status, 404);
    }
    EXPECT_EQ(temporaryFilesIn(zcsd_->dataFolder() / kBucket), 0u);
}

// Well-formed chunked and repeated-length bodies must be stored with the exact bytes the framing
// describes.
TEST_F(ZcsdFraming, SoundBodiesAreStoredWhole) {
    struct Case {
        const char* name;
        std::string framing;
        std::string body;
        std::string stored;
    };
    const Case cases[] = {
        {"chunks with extensions and trailers", "Transfer-Encoding: chunked\r\n",
         "5;note=first\r\nHELLO\r\n7\r\n, world\r\n0\r\nX-Checksum: 1234\r\nX-More: yes\r\n\r\n",
         "HELLO, world"},
        {"the same length twice", "Content-Length: 5\r\nContent-Length: 5\r\n", "HELLO", "HELLO"},
        {"an empty chunked body", "Transfer-Encoding: chunked\r\n", "0\r\n\r\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The first 8 characters of each name ("chunks w", "the same", "an empty") give three
        // distinct objects.
        const std::string object = "/sound-" + std::string(c.name).substr(0, 8) + ".txt";
        EXPECT_EQ(statusLine(rawPut(object, c.framing, c.body)), "HTTP/1.1 200 OK");
        const Reply reply = get(object);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, c.stored);
    }
}

// A PUT with Expect: 100-continue must get exactly the interim 100 line before its body is sent,
// then a 200. An unsigned one must get 403 straight away, without the 100 line.
TEST_F(ZcsdFraming, AClientWaitingToContinueIsToldToSendOnceTheRequestIsGood) {
    RawConnection raw(zcsd_->port());
    ASSERT_TRUE(raw.send("PUT " + signedPath(oracle_, "PUT", "/continued.txt") +
                         " HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n"
                         "Expect: 100-continue\r\n\r\n"));
    // The interim answer must be these bytes and nothing more, before any body has been sent.
    EXPECT_EQ(raw.receiveAll(2000), "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(raw.send("HELLO"));
    EXPECT_EQ(statusLine(raw.receiveAll(2000)), "HTTP/1.1 200 OK");
    // A refused one hears the refusal instead, and never "continue".
    RawConnection refused(zcsd_->port());
    ASSERT_TRUE(refused.send("PUT /der-ador-02/unsigned.txt HTTP/1.1\r\nHost: x\r\n"
                             "Content-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
    // statusLine takes the first line, so an interim 100 line sent before the refusal would make
    // this fail.
    EXPECT_EQ(statusLine(refused.receiveAll(5000)), "HTTP/1.1 403 Forbidden");
    // The body sent after the 100 line was stored as the object.
    EXPECT_EQ(get("/continued.txt").body, "HELLO");
}

// Two GETs are sent in a single write. The answers must come back in the same order, each ending
// in its own body, and the connection must close after the one marked close.
TEST_F(ZcsdFraming, KeptConnectionsCarryPipelinedRequestsInOrder) {
    ASSERT_EQ(http_.send("PUT", signedPath(oracle_, "PUT", "/one.txt"), std::string("1")).status,
              200);
    ASSERT_EQ(http_.send("PUT", signedPath(oracle_, "PUT", "/two.txt"), std::string("22")).status,
              200);
    RawConnection raw(zcsd_->port());
    ASSERT_TRUE(raw.send("GET " + signedPath(oracle_, "GET", "/one.txt") +
                         " HTTP/1.1\r\nHost: x\r\n\r\nGET " +
                         signedPath(oracle_, "GET", "/two.txt") +
                         " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    const std::string answers = raw.receiveAll();
    // The search starts at offset 1 to skip the first status line and find the second answer's
    // start.
    const std::size_t second = answers.find("HTTP/1.1 200 OK", 1);
    ASSERT_NE(second, std::string::npos) << answers;
    EXPECT_TRUE(answers.starts_with("HTTP/1.1 200 OK"));
    // The first answer ends with the one-byte body "1" of /one.txt, and the second below with "22"
    // of /two.txt.
    EXPECT_TRUE(answers.substr(0, second).ends_with("\r\n\r\n1"));
    EXPECT_TRUE(answers.ends_with("\r\n\r\n22"));
    // The close-marked second request has already made the service close the connection.
    EXPECT_TRUE(raw.closedWithin(0));
}

// Three HEADs (found, unsigned in another bucket, missing) are followed by a GET. Only the GET may
// carry a body, so each HEAD answer's head must end exactly where the next status line begins.
TEST_F(ZcsdFraming, AHeadIsAnsweredWithoutABodyWhateverTheAnswer) {
    ASSERT_EQ(http_.send("PUT", signedPath(oracle_, "PUT", "/head.txt"), std::string("333")).status,
              200);
    RawConnection raw(zcsd_->port());
    ASSERT_TRUE(raw.send("HEAD " + signedPath(oracle_, "HEAD", "/head.txt") +
                         " HTTP/1.1\r\nHost: x\r\n\r\n"
                         "HEAD /b/unsigned.txt HTTP/1.1\r\nHost: x\r\n\r\n"
                         "HEAD " +
                         signedPath(oracle_, "HEAD", "/missing.txt") +
                         " HTTP/1.1\r\nHost: x\r\n\r\n"
                         "GET " +
                         signedPath(oracle_, "GET", "/head.txt") +
                         " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    const std::string answers = raw.receiveAll();
    // Each answer's head ends right where the next answer begins.
    std::vector<std::string> heads;
    // Walks from head to head by finding each blank line. If a HEAD answer carried any body bytes,
    // the next 12 characters taken would not be a status line.
    for (std::size_t at = 0; at < answers.size();) {
        const std::size_t end = answers.find("\r\n\r\n", at);
        ASSERT_NE(end, std::string::npos) << answers;
        // Keeps only the first 12 characters, protocol and code, of each answer.
        heads.push_back(answers.substr(at, 12));
        at = end + 4;
        if (heads.size() == 4) {
            // After the fourth head, only the GET's 3-byte body "333" may remain.
            EXPECT_EQ(answers.substr(at), "333");
            break;
        }
    }
    // 200 for the stored object, 403 for the unsigned request, 404 for the missing object, then
    // 200 for the GET.
    EXPECT_EQ(heads, (std::vector<std::string>{"HTTP/1.1 200", "HTTP/1.1 403", "HTTP/1.1 404",
                                               "HTTP/1.1 200"}))
        << answers;
}

// The exact startup log line for one round's leftovers: the six killed uploads and the index entry
// of the one deleted object.
constexpr const char* kTidied = "zcsd: tidied the data folder: 6 temporary files of uploads cut "
                                "short, 1 index entries of objects that are gone\n";

// In each of two rounds on one data folder, an object is kept and one is deleted, then six uploads
// are killed half sent. Each start after a kill must report and remove exactly those leftovers, so
// that in the end only the kept object's content is indexed.
TEST(ZcsdLeftovers, ARestartClearsWhatKilledUploadsLeftBehind) {
    glyphor::platform::testing::TempFolder folder("zcsd-kill");
    const fs::path data = folder / "data";
    Oracle oracle;
    ZcsdProcess::Options options;
    options.dataFolder = data;
    const std::string kept(300000, 'k');
    std::size_t killedUploads = 0;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Each round starts a new process on the same data folder, so round 1's start meets round
        // 0's leftovers.
        ZcsdProcess zcsd(options);
        ASSERT_TRUE(zcsd.started()) << zcsd.error();
        Http http(zcsd.port());
        ASSERT_EQ(http.send("PUT", signedPath(oracle, "PUT", "/kept.html"), kept).status, 200);
        // A deleted object leaves its content's index entry behind.
        const std::string doomed = "/doomed-" + std::to_string(round) + ".html";
        ASSERT_EQ(http.send("PUT", signedPath(oracle, "PUT", doomed), doomed + " content").status,
                  200);
        ASSERT_EQ(http.send("DELETE", signedPath(oracle, "DELETE", doomed)).status, 200);
        if (round > 0) {
            // From round 1 on, the start log must report round 0's six temporary files and one
            // stale entry.
            EXPECT_NE(zcsd.log().find(kTidied), std::string::npos) << zcsd.log();
        }
        // Six uploads half sent, then zcsd is killed.
        std::vector<std::unique_ptr<RawConnection>> uploads;
        for (int i = 0; i < 6; ++i) {
            uploads.push_back(std::make_unique<RawConnection>(zcsd.port()));
            // 400000 of the announced 1000000 bytes are sent, so each upload is left unfinished
            // with its temporary file open.
            ASSERT_TRUE(uploads.back()->send(
                "PUT " + signedPath(oracle, "PUT", "/cut-" + std::to_string(i) + ".html") +
                " HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n" +
                std::string(400000, 'c')));
        }
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        // Waits up to 20 s for all six temporary files to appear, so the kill lands while they are
        // on disk.
        while (temporaryFilesIn(data / kBucket) < 6 &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
        }
        ASSERT_EQ(temporaryFilesIn(data / kBucket), 6u);
        // A kill rather than a stop, so the service gets no chance to clean up.
        zcsd.kill();
        killedUploads += 6;
    }
    // Before the restart, the index still holds entries, including the stale one.
    ASSERT_FALSE(fs::is_empty(data / ".content"));

    ZcsdProcess restarted(options);
    ASSERT_TRUE(restarted.started()) << restarted.error();
    // The last round's six temporary files are gone once the restarted service is up.
    EXPECT_EQ(temporaryFilesIn(data / kBucket), 0u);
    EXPECT_NE(restarted.log().find(kTidied), std::string::npos) << restarted.log();
    // Only the kept object's content is indexed now, and the object is whole.
    std::size_t entries = 0;
    for (const auto& entry : fs::directory_iterator(data / ".content")) {
        (void)entry;
        ++entries;
    }
    // One entry remains: the deleted objects' entries have been removed and the kept object's
    // content is still indexed.
    EXPECT_EQ(entries, 1u);
    Http http(restarted.port());
    EXPECT_EQ(http.send("GET", signedPath(oracle, "GET", "/kept.html")).body, kept);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(
            http.send("HEAD", signedPath(oracle, "HEAD", "/cut-" + std::to_string(i) + ".html"))
                .status,
            404);
    }
    EXPECT_EQ(restarted.stop(), 0);
    EXPECT_EQ(killedUploads, 12u);
}

// With a 1M quota, a 600000-byte object fits but a second one does not. This holds for announced
// and chunked bodies alike, and for a too-large replacement. Deleting makes room, and the stored
// total still counts after a restart.
TEST(ZcsdQuota, AFullServiceRefusesNewBytesAndKeepsWhatItHolds) {
    glyphor::platform::testing::TempFolder folder("zcsd-quota");
    ZcsdProcess::Options options;
    options.dataFolder = folder / "data";
    options.extraArguments = {"--quota", "1M"};
    Oracle oracle;
    const std::string full = errorBody("-11", "storage quota reached");
    const std::string first(600000, 'a');
    const std::string second(600000, 'b');
    {
        ZcsdProcess zcsd(options);
        ASSERT_TRUE(zcsd.started()) << zcsd.error();
        Http http(zcsd.port());
        ASSERT_EQ(http.send("PUT", signedPath(oracle, "PUT", "/first.html"), first).status, 200);
        // Announced or chunked, a body that would pass the quota stores nothing.
        Reply reply = http.send("PUT", signedPath(oracle, "PUT", "/second.html"), second);
        EXPECT_EQ(reply.status, 507);
        EXPECT_EQ(reply.body, full);
        Http chunked(zcsd.port());
        // The same body sent chunked, so its size is not announced up front. It must still be
        // refused and store nothing.
        reply = chunked.send("PUT", signedPath(oracle, "PUT", "/second.html"), second, {}, true);
        EXPECT_EQ(reply.status, 507);
        EXPECT_EQ(reply.body, full);
        EXPECT_EQ(http.send("HEAD", signedPath(oracle, "HEAD", "/second.html")).status, 404);
        // Replacing an object with more than there is room for leaves it as it was.
        reply =
            http.send("PUT", signedPath(oracle, "PUT", "/first.html"), std::string(1100000, 'c'));
        EXPECT_EQ(reply.status, 507);
        EXPECT_EQ(http.send("GET", signedPath(oracle, "GET", "/first.html")).body, first);
        // Deleting makes room.
        ASSERT_EQ(http.send("DELETE", signedPath(oracle, "DELETE", "/first.html")).status, 200);
        // After the delete, only the new 600000 bytes count, so /second.html fits.
        EXPECT_EQ(http.send("PUT", signedPath(oracle, "PUT", "/second.html"), second).status, 200);
        EXPECT_EQ(zcsd.stop(), 0);
    }
    // What is stored counts after a restart too.
    ZcsdProcess zcsd(options);
    ASSERT_TRUE(zcsd.started()) << zcsd.error();
    Http http(zcsd.port());
    // /second.html's 600000 bytes are counted again after the restart, so another 600000 would
    // exceed the quota.
    const Reply reply = http.send("PUT", signedPath(oracle, "PUT", "/third.html"), first);
    EXPECT_EQ(reply.status, 507);
    EXPECT_EQ(reply.body, full);
    EXPECT_EQ(http.send("GET", signedPath(oracle, "GET", "/second.html")).body, second);
    EXPECT_EQ(zcsd.stop(), 0);
}

// lstat reports a link's own mode, not its target's. Masking with 07777 keeps the permission and
// special bits, and a missing path gives 0, which matches no expected mode.
mode_t modeOf(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// zcsd is started twice, first with a log that does not exist and then with a readable one, under
// umask 0. Its log, folders, objects and index entries must all come out owner-only.
TEST(ZcsdFiles, EverythingItMakesIsPrivate) {
    glyphor::platform::testing::TempFolder folder("zcsd-modes");
    // Both "new" and "data" are absent at first, so zcsd must create the folders itself.
    const fs::path data = folder / "new" / "data";
    const fs::path log = folder / "zcsd.log";
    // A log someone else could read is made private; one that is not there is made so.
    const fs::path oldLog = folder / "old.log";
    { std::ofstream(oldLog) << "earlier\n"; }
    // 0644 lets anyone read the old log. zcsd must tighten it to 0600.
    ASSERT_EQ(::chmod(oldLog.c_str(), 0644), 0);
    Oracle oracle;
    for (const fs::path& logFile : {log, oldLog}) {
        SCOPED_TRACE(logFile.string());
        // With umask 0, nothing masks zcsd's requested modes, so any private mode seen must come
        // from zcsd itself. The old mask is restored once the process has been started.
        const mode_t mask = ::umask(0); // nothing of ours may rely on the caller's umask
        ZcsdProcess::Options options;
        options.dataFolder = data;
        options.extraArguments = {"--log", logFile.string()};
        ZcsdProcess zcsd(options);
        ::umask(mask);
        ASSERT_TRUE(zcsd.started()) << zcsd.error();
        Http http(zcsd.port());
        ASSERT_EQ(
            http.send("PUT", signedPath(oracle, "PUT", "/private.html"), std::string("p")).status,
            200);
        EXPECT_EQ(zcsd.stop(), 0);
        EXPECT_EQ(modeOf(logFile), 0600u);
        const std::string text = glyphor::platform::testing::readText(logFile);
        // The request line goes to the log file with method, bucket, object, status and the body
        // size of 1 byte.
        EXPECT_NE(text.find(" PUT der-ador-02 /private.html 200 1\n"), std::string::npos) << text;
        // The same request must not appear in the process's own captured output once --log is
        // given.
        EXPECT_EQ(zcsd.log().find("/private.html"), std::string::npos);
    }
    // Every level zcsd created, including the parent "new", must be 0700.
    EXPECT_EQ(modeOf(folder / "new"), 0700u);
    EXPECT_EQ(modeOf(data), 0700u);
    EXPECT_EQ(modeOf(data / ".content"), 0700u);
    EXPECT_EQ(modeOf(data / kBucket), 0700u);
    EXPECT_EQ(modeOf(data / kBucket / "private.html"), 0600u);
    // Each index entry must be 0600.
    for (const auto& entry : fs::directory_iterator(data / ".content")) {
        EXPECT_EQ(modeOf(entry.path()), 0600u) << entry.path();
    }
}

TEST(ZcsdKeys, TheShippedKeysServeLoopbackOnly) {
    // Every 127.x address is this machine: the shipped keys are fine there.
    ZcsdProcess::Options onLoopback;
    // Port 0 lets the system choose a free port, and hostPort reports which one.
    onLoopback.listen = "127.0.0.2:0";
    ZcsdProcess local(onLoopback);
    ASSERT_TRUE(local.started()) << local.error();
    EXPECT_TRUE(local.hostPort().starts_with("127.0.0.2:"));
    EXPECT_EQ(local.stop(), 0);

    // Beyond loopback they are refused, even beside a pair of the user's own.
    const fs::path keys = local.folder() / "mixed-keys";
    { std::ofstream(keys) << "mine:Wq1Xe2Rc3Tv4Yb5Un6Im7\nother:" << kSecretKey << "\n"; }
    ::chmod(keys.c_str(), 0600);
    // 2>&1 brings the error output into run.out so the refusal message can be checked.
    const auto run = glyphor::platform::testing::runCommand(
        std::string(GLYPHOR_ZCSD) + " --listen 0.0.0.0:0 --data " +
        (local.folder() / "data").string() + " --keys " + keys.string() + " 2>&1");
    // The service exits with status 1, its message names the address it refused, the secret never
    // appears, and it never says it is listening.
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.out.find("refusing to serve on 0.0.0.0:0"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find(kSecretKey), std::string::npos);
    EXPECT_EQ(run.out.find("listening"), std::string::npos);
}

} // namespace
