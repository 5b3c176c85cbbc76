/*
 * Tests the client's recognition of the service's "match object failed" error body, its
 * response-header handling and its desktop proxy text. The error-body finder is checked three
 * ways: a case table, a comparison with the regular expression it must agree with on 40000 seeded
 * random bodies, and 8 MiB bodies that a backtracking search handles badly. A loopback
 * CannedService replays fixed raw HTTP answers, so that head_object can meet interim answers,
 * repeated names and a failing status on cue.
 */
#include "glyphor/cloud/zcs_sdk.h"
#include "zcs_sdk_p.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <random>
#include <regex>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace glyphor::cloud {
namespace {

using detail::find_error_document;
using detail::is_no_match_error;

// The service's error document as the answer to a fast put it cannot serve.
constexpr const char* kNoMatchBody = R"({"Error":{"code":"-2","Message":"match object failed"}})";

// Blanks of any kind may surround the colons, but the gaps between keys may not hold a line break.
// The lazy gaps of the pattern in regexSearch do not cross line terminators, which is why the
// pretty-printed case is false and why a first Error object cut off by a newline gives way to a
// later one.
TEST(NoMatchError, RecognisesOnlyTheMatchObjectFailedDocument) {
    struct Case {
        const char* name;
        std::string body;
        bool expected;
    };
    const Case cases[] = {
        {"the document", kNoMatchBody, true},
        {"blanks and line breaks around the colons",
         "{ \"Error\" :\n {\"code\"\t:\r\n \"-2\", \"Message\" :  \"match object failed\" } }",
         true},
        {"other keys in between",
         R"(x{"Error":{"x":1,"code":"-2","y":"z","Message":"match object failed","t":2}})", true},
        {"code -2 with another message", R"({"Error":{"code":"-2","Message":"object not found"}})",
         false},
        {"the message with another code",
         R"({"Error":{"code":"-1","Message":"match object failed"}})", false},
        {"empty", "", false},
        {"a plain text answer", "match object failed", false},
        {"the keys spread over lines, as a pretty printer writes them",
         "{\"Error\": {\n  \"code\": \"-2\",\n  \"Message\": \"match object failed\"\n}}", false},
        {"the first document decides",
         R"({"Error":{"code":"-1","Message":"x"}} {"Error":{"code":"-2","Message":"match object failed"}})",
         false},
        {"a first that cannot complete gives way to a later one",
         "{\"Error\":{\"code\":\"-1\"}}\n{\"Error\":{\"code\":\"-2\",\"Message\":\"match object "
         "failed\"}}",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_no_match_error(c.body), c.expected);
    }
}

// The regular expression the answer has always been read with, run by a backtracking engine;
// only safe on short bodies.
std::optional<detail::NoMatchGroups> regexSearch(const std::string& body) {
    // In the default ECMAScript grammar '.' matches no line terminator, and each captured group
    // ends at the next quote.
    static const std::regex pattern(
        R"re("Error"[[:space:]]*:[[:space:]]*\{.*?"code"[[:space:]]*:[[:space:]]*"(.*?)".*?"Message"[[:space:]]*:[[:space:]]*"(.*?)")re");
    std::smatch match;
    if (!std::regex_search(body, match, pattern)) {
        return std::nullopt;
    }
    return detail::NoMatchGroups{match[1].str(), match[2].str()};
}

TEST(NoMatchError, FindsTheSameGroupsAsTheRegularExpression) {
    const char* tokens[] = {"\"Error\"",
                            "\"code\"",
                            "\"Message\"",
                            "\"-2\"",
                            "\"match object failed\"",
                            "\"",
                            ":",
                            " ",
                            "{",
                            "}",
                            ",",
                            "\n",
                            "\r",
                            "\t",
                            "x",
                            "-2",
                            "\"Error\":{",
                            "\"code\":\"",
                            "\"Message\":\""};
    const char* separators[] = {":", " : ", "\n:\n", "\t:", ": \r\n", ""};
    // A fixed seed makes every run see the same bodies, so a failure can be replayed.
    std::mt19937 random(20261213);
    const auto pick = [&random](const auto& list) {
        return list[std::uniform_int_distribution<std::size_t>(0, std::size(list) - 1)(random)];
    };
    const auto noise = [&](int most) {
        std::string text;
        for (int n = std::uniform_int_distribution<int>(0, most)(random); n > 0; --n) {
            text += pick(tokens);
        }
        return text;
    };
    int matched = 0;
    for (int i = 0; i < 40000; ++i) {
        // Half plain token soup, half the document's skeleton with noise in every gap.
        std::string body;
        if (i % 2 == 0) {
            body = noise(24);
        } else {
            // Odd iterations keep a matching document's key order, so many of them match; the
            // separators vary the blanks around the colon, including none at all.
            body = noise(2) + "\"Error\"" + pick(separators) + "{" + noise(2) + "\"code\"" +
                   pick(separators) + "\"" + noise(2) + "\"" + noise(2) + "\"Message\"" +
                   pick(separators) + "\"" + noise(2) + "\"" + noise(3);
        }
        SCOPED_TRACE(body);
        const auto expected = regexSearch(body);
        const auto actual = find_error_document(body);
        // ASSERT stops at the first disagreement, and the trace prints the body that caused it.
        ASSERT_EQ(actual.has_value(), expected.has_value());
        if (expected) {
            ++matched;
            ASSERT_EQ(actual->code, expected->code);
            ASSERT_EQ(actual->message, expected->message);
        }
    }
    // Keeps the comparison from passing vacuously on bodies that never match.
    EXPECT_GT(matched, 5000) << "the bodies should exercise matches too";
}

TEST(NoMatchError, LongBodiesNeedNoStackAndNoQuadraticTime) {
    // Each of these makes a backtracking search recurse per byte or revisit the rest of the
    // body at every candidate position.
    const std::size_t size = 8u << 20;
    std::string manyErrors;
    while (manyErrors.size() < size) {
        // No Message key ever follows, so every repetition is a candidate that fails.
        manyErrors += R"("Error":{"code":"x)";
    }
    std::string manyCodes = R"("Error":{)";
    while (manyCodes.size() < size) {
        // Each "Message": is followed by the next repetition's "code", so the message read is code
        // and never the expected text.
        manyCodes += R"("code":"-2" "Message":)";
    }
    std::string longGap = R"({"Error":{)" + std::string(size, 'a') + R"("code":"-2",)" +
                          std::string(size, 'b') + R"("Message":"match object failed"})";
    EXPECT_FALSE(is_no_match_error(manyErrors));
    EXPECT_FALSE(is_no_match_error(manyCodes));
    // Its gaps hold no line break, so this must match across 16 MiB of filler.
    EXPECT_TRUE(is_no_match_error(longGap));
}

// A service on a loopback port that answers each connection with the bytes it is given, after
// reading the request's header, and then closes it. For answers no real service gives on cue.
class CannedService {
public:
    // Port 0 in the zeroed address lets the system choose a free port, which getsockname then
    // reads back.
    explicit CannedService(std::vector<std::string> answers)
        : answers_(std::move(answers)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_ < 0 ||
            ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 4) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("cannot listen");
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // shutdown makes a blocked accept fail, so serve returns and the join can finish; the listener
    // is closed only after the thread has ended.
    ~CannedService() {
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    CannedService(const CannedService&) = delete;
    CannedService& operator=(const CannedService&) = delete;

    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    void serve() {
        // One connection per answer, in order; once the answers are used up, no further connection
        // is accepted.
        for (const std::string& answer : answers_) {
            const int connection = ::accept(listener_, nullptr, nullptr);
            if (connection < 0) {
                return;
            }
            std::string request;
            char chunk[4096];
            // Only the header is read, up to its blank line. End of stream or an error stops the
            // reading early, and the answer is written anyway.
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::read(connection, chunk, sizeof chunk);
                if (n <= 0) {
                    break;
                }
                request.append(chunk, static_cast<std::size_t>(n));
            }
            (void)!::write(connection, answer.data(), answer.size());
            ::close(connection);
        }
    }

    std::vector<std::string> answers_;
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
};

// The first answer opens with an interim 100 Continue whose lines must not count. The six kept
// names are date, x-twice, tight, empty, padded and content-length.
TEST(ResponseHeaders, KeepTheLastAnswersLinesTrimmedWithTheLastOfARepeatedName) {
    CannedService service({
        "HTTP/1.1 100 Continue\r\nServer: interim\r\n\r\n"
        "HTTP/1.1 200 OK\r\ndate: Tue, 05 Mar 2024 10:15:00 GMT\r\nX-Twice: one\r\n"
        "x-twice: two\r\nTight:value\r\nEmpty:\r\nPadded: \t spaced  out \t\r\n"
        "Content-Length: 0\r\n\r\n",
        "HTTP/1.1 100 Continue\r\nServer: interim\r\n\r\n"
        "HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\n",
    });
    const zcs_sdk client("access", "secret", service.host());
    zcs_response response;
    ASSERT_EQ(head_object(client, "bucket", "object", response, nullptr), kZcsOk)
        << response.message;
    EXPECT_EQ(response.headers.size(), 6u);
    // Lookups ignore case: "Date" finds the line sent as "date".
    EXPECT_EQ(response.headers["Date"], "Tue, 05 Mar 2024 10:15:00 GMT");
    // Of a repeated name, the later line's value wins.
    EXPECT_EQ(response.headers["X-TWICE"], "two");
    EXPECT_EQ(response.headers["tight"], "value");
    EXPECT_EQ(response.headers["Empty"], "");
    // Spaces and tabs are trimmed from both ends, while inner blanks stay.
    EXPECT_EQ(response.headers["Padded"], "spaced  out");
    EXPECT_EQ(response.headers.count("Server"), 0u) << "the interim answer's lines are left out";

    // A 404 fails with kZcsBadStatus but still fills status and headers, and the new headers
    // replace the earlier ones rather than merging with them.
    EXPECT_EQ(head_object(client, "bucket", "object", response, nullptr), kZcsBadStatus);
    EXPECT_EQ(response.status, 404);
    EXPECT_EQ(response.headers.count("Date"), 0u) << "an earlier request's lines are gone";
    EXPECT_EQ(response.headers["content-length"], "3");
}

TEST(DesktopProxy, TurnsHttpProxyIntoTheListFormAndReadsTheHttpEntry) {
    struct Case {
        const char* httpProxy;
        const char* text;
        const char* proxy;
    };
    // An http scheme in any case, and a trailing slash, are dropped, while other schemes stay in
    // the entry. Blanks alone, or a scheme with nothing after it, give empty text.
    const Case cases[] = {
        {"http://p1:80/", "http=p1:80", "p1:80"},
        {"HTTP://proxy.example:3128", "http=proxy.example:3128", "proxy.example:3128"},
        {"p1:8080", "http=p1:8080", "p1:8080"},
        {"http://user:secret@p1:3128/", "http=user:secret@p1:3128", "user:secret@p1:3128"},
        {"socks5://s:1080", "http=socks5://s:1080", "socks5://s:1080"},
        {"  ", "", ""},
        {"", "", ""},
        {"http://", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.httpProxy);
        EXPECT_EQ(detail::desktop_proxy_text(c.httpProxy), c.text);
        EXPECT_EQ(detail::proxy_from_list(detail::desktop_proxy_text(c.httpProxy)), c.proxy);
    }
    // The http entry is found wherever it stands in the semicolon-separated list; a list without
    // an "http=" entry gives nothing.
    EXPECT_EQ(detail::proxy_from_list("http=p1:80;https=p2:443"), "p1:80");
    EXPECT_EQ(detail::proxy_from_list("https=p2:443;http=p1:80"), "p1:80");
    EXPECT_EQ(detail::proxy_from_list("p1:80"), "");
}

} // namespace
} // namespace glyphor::cloud
