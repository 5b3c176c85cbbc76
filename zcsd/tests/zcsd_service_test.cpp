// zcsd from outside: the real binary on a free loopback port, driven over HTTP. What every
// store must do (pages, ranges, signatures, names, fast put, age) is in zcsd_stores_ceph_test.
#include "run_command.h"
#include "zcsd_client.h"
#include "zcsd_process.h"

#include <chrono>
#include <ctime>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

namespace fs = std::filesystem;
using glyphor::zcsd::testing::ZcsdProcess;
using namespace zcsd_test;

namespace {

// The service's upload limit as these tests assume it: 16 << 20 = 16777216 bytes. One byte more
// must be refused with 413, and exactly this many must be accepted.
constexpr std::uint64_t kMaxObjectBytes = 16u << 20;

// Shares one zcsd process among all tests of the suite. It is created in SetUpTestSuite before any
// fixture object exists, which http_'s initializer needs because it reads zcsd_->port(). Each test
// then gets its own Http connection and signs its requests with the shared oracle_.
class Zcsd : public ::testing::Test {
protected:
    // Whether the process came up is checked in SetUp, not here, so a failed start fails every
    // test with zcsd_->error() as its message.
    static void SetUpTestSuite() { zcsd_ = new ZcsdProcess(); }
    static void TearDownTestSuite() {
        // A sanitizer report or a crash in the service shows up as its exit status.
        EXPECT_EQ(zcsd_->stop(), 0) << zcsd_->log();
        // Deleted only after stop() has reported the exit status; zcsd_ is then cleared so nothing
        // later reaches a freed process.
        delete zcsd_;
        zcsd_ = nullptr;
    }
    // An ASSERT that fails in SetUp ends the test before its body runs.
    void SetUp() override { ASSERT_TRUE(zcsd_->started()) << zcsd_->error(); }

    // Signs a request for METHOD on OBJECT in kBucket with the shared oracle. TIME, when given, is
    // passed on to request, which the stores test uses for signatures that expire at a set time.
    static std::string target(const std::string& method, const std::string& object,
                              std::optional<std::int64_t> time = std::nullopt) {
        return signedTarget(oracle_, request(method, kBucket, object, time));
    }
    Reply put(const std::string& object, const std::string& body) {
        return http_.send("PUT", target("PUT", object), body);
    }
    // Sends no body and adds HEADERS as whole header lines, such as "Range: bytes=5-20".
    Reply get(const std::string& object, const std::vector<std::string>& headers = {}) {
        return http_.send("GET", target("GET", object), std::nullopt, headers);
    }
    // Every regular file zcsd's folder holds, relative to it.
    static std::vector<fs::path> filesOfTheService() {
        std::vector<fs::path> files;
        for (const auto& entry : fs::recursive_directory_iterator(zcsd_->folder())) {
            if (!entry.is_directory()) {
                files.push_back(fs::relative(entry.path(), zcsd_->folder()));
            }
        }
        return files;
    }

    // Owned by the fixture class: made with new in SetUpTestSuite and deleted in
    // TearDownTestSuite.
    static ZcsdProcess* zcsd_;
    static Oracle oracle_;
    // Initialized per test from the shared process's port, so each test opens a connection of its
    // own.
    Http http_{zcsd_->port()};
};

ZcsdProcess* Zcsd::zcsd_ = nullptr;
Oracle Zcsd::oracle_;

// Stores one object of 3 * 1024 * 1024 + 17 = 3145745 bytes, then reads it whole and through
// several Range headers. Each answer is compared with the matching substring.
TEST_F(Zcsd, LargeObjectsAndTheirRangesComeBackExactly) {
    std::string content(3 * 1024 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) {
        // A multiply and shift of the index makes the bytes vary with position, so a range served
        // from the wrong offset differs from content.substr.
        content[i] = static_cast<char>(i * 2654435761u >> 13);
    }
    ASSERT_EQ(put("/large.bin", content).status, 200);
    struct Case {
        std::string range;
        std::size_t first;
        std::size_t length;
    };
    // Ranges are inclusive. bytes=1000-2000999 is 2000000 bytes from offset 1000, bytes=-40000 is
    // the last 40000 bytes starting at 3145745 - 40000 = 3105745, and bytes=5-20 is 16 bytes.
    const Case cases[] = {
        {"", 0, content.size()},
        {"bytes=100000-", 100000, content.size() - 100000},
        {"bytes=1000-2000999", 1000, 2000000},
        {"bytes=-40000", content.size() - 40000, 40000},
        {"bytes=5-20", 5, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.range);
        // An empty range sends no Range header at all, and the whole object must come back with
        // 200 instead of 206.
        const Reply reply =
            get("/large.bin", c.range.empty() ? std::vector<std::string>()
                                              : std::vector<std::string>{"Range: " + c.range});
        EXPECT_EQ(reply.status, c.range.empty() ? 200 : 206);
        // Compared inside EXPECT_TRUE so that a failure prints only the received size, not
        // megabytes of both strings.
        EXPECT_TRUE(reply.body == content.substr(c.first, c.length)) << reply.body.size();
    }
}

// Each case writes one raw request the service must refuse. It checks the status line, the JSON
// error body, its content type, and whether the service closes the connection afterwards.
TEST_F(Zcsd, AnswersRequestsItCannotServeInTheErrorForm) {
    struct Case {
        std::string request;
        const char* statusLine;
        std::string body;
        bool closes; // what followed cannot be trusted to start a new request
    };
    // The 9000-character target overflows the request line and the 20000-byte header line
    // overflows the header. BREW without a body and the bad %zz escape leave the connection open.
    // Every case that comes with a body, or with a line the service cannot parse, closes it.
    const Case cases[] = {
        {"GET /" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n",
         "HTTP/1.1 414 URI Too Long", errorBody("-1", "request line too long"), true},
        {"GET /b/o HTTP/1.1\r\n" + std::string(20000, 'h') + "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large",
         errorBody("-1", "request header too large"), true},
        {"GET /b/o HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request",
         errorBody("-1", "HTTP/1.1 needs exactly one Host"), true},
        {"GET /b/o HTTP/1.1\nHost: x\n\n", "HTTP/1.1 400 Bad Request",
         errorBody("-1", "malformed request line"), true},
        {"GET /b/o HTTP/3.0\r\nHost: x\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported",
         errorBody("-1", "HTTP version not supported"), true},
        {"BREW /b/o HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 405 Method Not Allowed",
         errorBody("-6", "method not allowed"), false},
        {"PATCH /b/o HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc",
         "HTTP/1.1 405 Method Not Allowed", errorBody("-6", "method not allowed"), true},
        {"GET /b/o HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", "HTTP/1.1 400 Bad Request",
         errorBody("-1", "only PUT takes a request body"), true},
        {"GET /b/%zz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request",
         errorBody("-1", "bad request"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.statusLine);
        // A fresh connection per case, so a close or leftover bytes from one case cannot affect
        // the next.
        RawConnection raw(zcsd_->port());
        ASSERT_TRUE(raw.send(c.request));
        // The read is given up to 20000 when a close is expected and only 1000 when the connection
        // should stay open.
        const std::string answer = raw.receiveAll(c.closes ? 20000 : 1000);
        EXPECT_EQ(statusLine(answer), c.statusLine);
        EXPECT_EQ(bodyOf(answer), c.body);
        EXPECT_NE(answer.find("Content-Type: application/json; charset=utf-8\r\n"),
                  std::string::npos);
        // Checked with no further wait, right after the whole answer has been read.
        EXPECT_EQ(raw.closedWithin(0), c.closes);
    }
}

// Sends one byte over the limit twice, once with its length announced and once chunked. Both must
// be refused and leave no object behind; then exactly the limit must be stored.
TEST_F(Zcsd, RefusesUploadsOverTheSizeLimitWith413) {
    const std::string tooLarge(kMaxObjectBytes + 1, 'x');
    // Announced by its length: refused before the body is sent (libcurl asks to continue).
    Reply reply = put("/huge.bin", tooLarge);
    EXPECT_EQ(reply.status, 413) << reply.error;
    EXPECT_EQ(reply.body, errorBody("-5", "object too large"));
    // Chunked: refused once the limit is passed.
    Http chunked(zcsd_->port());
    // The trailing true makes this separate connection send the body chunked, with no length given
    // in advance; the empty braces are the extra headers.
    reply = chunked.send("PUT", target("PUT", "/huge.bin"), tooLarge, {}, true);
    EXPECT_EQ(reply.status, 413) << reply.error;
    // HEAD 404 shows that neither refused upload left a partial object under the name.
    EXPECT_EQ(http_.send("HEAD", target("HEAD", "/huge.bin")).status, 404);
    // The limit itself is allowed.
    reply = put("/huge.bin", tooLarge.substr(1));
    EXPECT_EQ(reply.status, 200) << reply.error;
    // substr(1) left exactly 16777216 bytes, which HEAD must report as the stored length.
    EXPECT_EQ(http_.send("HEAD", target("HEAD", "/huge.bin")).header("content-length"),
              std::to_string(kMaxObjectBytes));
}

// Sends a GET header one byte per step and never its closing blank line. After each byte it waits
// up to 1000 for a close, so the header trickles in at about a byte a second until the service
// drops the connection.
TEST_F(Zcsd, CutsOffAClientThatSendsItsHeaderOneByteASecond) {
    ASSERT_EQ(put("/while-slow.txt", "still served").status, 200);
    RawConnection slow(zcsd_->port());
    ASSERT_TRUE(slow.connected());
    // The 200-byte X-Pad value makes the header hundreds of bytes long. At a byte a second, the
    // whole of it can only go out if the service never cuts the connection off.
    const std::string header = "GET " + target("GET", "/while-slow.txt") +
                               " HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(200, 'p');
    const auto start = std::chrono::steady_clock::now();
    bool cutOff = false;
    std::size_t sent = 0;
    // The loop stops when a send fails or the connection is seen closed; sent then counts the
    // bytes that went out.
    for (; sent < header.size() && !cutOff; ++sent) {
        if (!slow.send(header.substr(sent, 1))) {
            cutOff = true;
            break;
        }
        // After the third byte, a normal request on another connection must still be answered.
        if (sent == 2) {
            // The slow client holds one connection, not the service.
            EXPECT_EQ(get("/while-slow.txt").body, "still served");
        }
        cutOff = slow.closedWithin(1000);
    }
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
            .count();
    // On failure, the message says how long the connection stayed open.
    EXPECT_TRUE(cutOff) << "still connected after " << seconds << " s";
    // Cut off by the header deadline (10 s), not at once and not after the whole header.
    EXPECT_GE(seconds, 5);
    EXPECT_LT(sent, header.size());
}

// Uses a process of its own, so its log holds only these three requests, and reads the log only
// after stop().
TEST(ZcsdLog, OneLinePerRequestAndNeverAKeyOrSignature) {
    ZcsdProcess zcsd;
    ASSERT_TRUE(zcsd.started()) << zcsd.error();
    Oracle oracle;
    Http http(zcsd.port());
    const std::string put = signedTarget(oracle, request("PUT", kBucket, "/log me.html"));
    const std::string get = signedTarget(oracle, request("GET", kBucket, "/log me.html"));
    ASSERT_EQ(http.send("PUT", put, std::string("12345")).status, 200);
    ASSERT_EQ(http.send("GET", get).status, 200);
    // DELETE carrying the GET signature is refused with 403, which gives a refused request to find
    // in the log as well.
    ASSERT_EQ(http.send("DELETE", get).status, 403);
    EXPECT_EQ(zcsd.stop(), 0);

    const std::string log = zcsd.log();
    // Each request must appear as a line ending in method, bucket, the object name escaped (the
    // space as %20), status and body bytes. The byte count is 5 for the PUT and GET and 0 for the
    // refused DELETE.
    for (const char* line :
         {" PUT der-ador-02 /log%20me.html 200 5\n", " GET der-ador-02 /log%20me.html 200 5\n",
          " DELETE der-ador-02 /log%20me.html 403 0\n"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "in:\n" << log;
    }
    // The signature is taken as the text after the last ':' of the signed PUT target. It, both
    // keys and the literal sign= must appear nowhere in the log.
    const std::string signature = put.substr(put.rfind(':') + 1);
    for (const std::string& secret :
         {std::string(kSecretKey), std::string(kAccessKey), signature, std::string("sign=")}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    }
}

using ToolRun = glyphor::platform::testing::CommandOutcome;

// zcsd with ARGUMENTS, what it says on standard output and error together.
ToolRun runZcsd(const std::string& arguments) {
    // GLYPHOR_ZCSD gives the zcsd binary's path. 2>&1 makes out hold both streams, so messages
    // written to standard error are found too.
    return glyphor::platform::testing::runCommand(std::string(GLYPHOR_ZCSD) + " " + arguments +
                                                  " 2>&1");
}

// Checks --help, then the exit status and message for each bad command line. Options that do not
// parse or do not combine give 2; ones that parse but cannot be acted on give 1, such as a missing
// keys file, a taken address, a log that cannot be opened, or a non-loopback address.
TEST(ZcsdCommandLine, ExplainsItselfAndRefusesWhatItCannotServe) {
    ToolRun help = runZcsd("--help");
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("--listen HOST:PORT --data DIR --keys FILE [--max-age SECONDS]"),
              std::string::npos);

    // A running zcsd supplies a real keys file and data folder. Its hostPort is already taken,
    // which makes the cannot listen case.
    ZcsdProcess running;
    ASSERT_TRUE(running.started()) << running.error();
    const std::string keys = (running.folder() / "keys").string();
    const std::string data = running.dataFolder().string();
    const std::string common = " --data " + data + " --keys " + keys;
    const fs::path fifo = running.folder() / "fifo";
    // A FIFO is not a regular file, so --log pointing at it must be refused.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string arguments;
        int status;
        const char* says;
    };
    const Case cases[] = {
        {"", 2, "required"},
        {"--listen 127.0.0.1:0 --data " + data, 2, "required"},
        {"--listen 127.0.0.1 --data " + data + " --keys " + keys, 2, "HOST:PORT"},
        {"--listen 127.0.0.1:0 --data " + data + " --keys " + keys + " --max-age 0", 2,
         "--max-age"},
        {"--listen 127.0.0.1:0 --data " + data + " --keys " + keys + " --color", 2, "unknown"},
        {"--listen 127.0.0.1:0 --data " + data + " --keys /nonexistent", 1, "/nonexistent"},
        {"--listen 127.0.0.1:0 --data " + data + " --keys " + data, 1, "keys"},
        {"--listen " + running.hostPort() + " --data " + data + " --keys " + keys, 1,
         "cannot listen"},
        {"--listen no-such-host.invalid:0" + common, 1, "cannot listen"},
        {"--listen=127.0.0.1:0" + common + " --quota", 2, "--quota needs a value"},
        {"--listen 127.0.0.1:0" + common + " --quota 0", 2, "--quota takes a size"},
        {"--listen 127.0.0.1:0" + common + " --quota 5X", 2, "--quota takes a size"},
        {"--listen 127.0.0.1:0" + common + " --max-connections 8 --max-connections-per-address 9",
         2, "cannot exceed"},
        {"--listen 127.0.0.1:0" + common + " --max-connections 0", 2, "from 1 to 4096"},
        {"--listen 127.0.0.1:0" + common + " stray", 2, "unexpected stray"},
        {"--listen 127.0.0.1:0" + common + " --log /nonexistent/zcsd.log", 1,
         "cannot open the log"},
        {"--listen 127.0.0.1:0" + common + " --log " + fifo.string(), 1, "not a regular file"},
        // The shipped keys are public: beyond loopback anyone could use them.
        {"--listen 0.0.0.0:0" + common, 1, "refusing to serve on 0.0.0.0:0"},
        {"--listen [::]:0" + common, 1, "holds the key pair shipped with Glyphor"},
        {"--listen 192.0.2.1:8471" + common, 1, "refusing to serve"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        const ToolRun run = runZcsd(c.arguments);
        EXPECT_EQ(run.status, c.status) << run.out;
        EXPECT_NE(run.out.find(c.says), std::string::npos) << run.out;
        // No message may contain the secret key, whatever failed.
        EXPECT_EQ(run.out.find(kSecretKey), std::string::npos);
    }
    // The running instance must still exit with 0 after all the failed starts beside it.
    EXPECT_EQ(running.stop(), 0);
}

} // namespace
