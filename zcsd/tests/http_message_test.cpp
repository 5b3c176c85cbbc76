// The request syntax zcsd reads, case by case: where heads end and when they are too large,
// what a head says, and chunked bodies. The service tests send the same kinds of bytes to the
// real binary; these pin each rule down.
#include "http_message_p.h"
#include "http_server_p.h"

#include <gtest/gtest.h>

using namespace glyphor::zcsd::detail;

namespace {

// The scanner's verdict on INPUT given one byte at a time, and how many bytes it had seen.
HeadScanner::State scanByteByByte(std::string_view input, std::size_t& seen,
                                  const HeadLimits& limits = {}) {
    // Each call gets the whole prefix seen so far, not just the new byte. On a verdict, SEEN is
    // the number of bytes that produced it; with none, the loop leaves SEEN at size + 1.
    HeadScanner scanner(limits);
    HeadScanner::State state = HeadScanner::State::Incomplete;
    for (seen = 1; seen <= input.size(); ++seen) {
        state = scanner.scan(input.substr(0, seen));
        if (state != HeadScanner::State::Incomplete) {
            return state;
        }
    }
    return state;
}

// A hundred fields of "X-Field-N: v" come to under 2 KB, so refusing the 101st comes from the
// count of fields, not the byte size. A too-long request line is refused at byte 8194, while the
// request line in the case named for 8192 bytes is accepted. A long field line, and endless empty
// lines, are refused at byte 16385. Empty lines before a head are skipped but counted in its
// bytes: head.size() + 4 for two CRLFs.
TEST(HeadScanner, FindsTheEndOfAHeadAndRefusesLargeOnesAsSoonAsTheyPassTheCap) {
    const std::string fields = [] {
        std::string text;
        for (int i = 0; i < 100; ++i) {
            text += "X-Field-" + std::to_string(i) + ": v\r\n";
        }
        return text;
    }();
    struct Case {
        const char* name;
        std::string input;
        HeadScanner::State state;
        std::size_t decidedBy; // bytes seen when the verdict came (0: the whole input)
    };
    using S = HeadScanner::State;
    const std::string head = "GET /b/o HTTP/1.1\r\nHost: x\r\n\r\n";
    const Case cases[] = {
        {"a head, then the next request", head + "GET /", S::Complete, head.size()},
        {"empty lines before it", "\r\n\r\n" + head, S::Complete, head.size() + 4},
        {"a hundred fields", "GET / HTTP/1.1\r\n" + fields + "\r\n", S::Complete, 0},
        {"a field too many", "GET / HTTP/1.1\r\n" + fields + "X: 1\r\n\r\n", S::HeadTooLarge, 0},
        {"a request line of 8192 bytes", "GET /" + std::string(8186, 'a') + "\r\n\r\n", S::Complete,
         0},
        {"a request line too long, no end in sight", "GET /" + std::string(100000, 'a'),
         S::RequestLineTooLong, 8194},
        {"a field line of 300 MB, in short", "GET / HTTP/1.1\r\nX: " + std::string(100000, 'a'),
         S::HeadTooLarge, 16385},
        {"endless small fields",
         "GET / HTTP/1.1\r\n" +
             [] {
                 std::string text;
                 for (int i = 0; i < 4000; ++i) {
                     text += "a:b\r\n";
                 }
                 return text;
             }(),
         S::HeadTooLarge, 0},
        {"endless empty lines", std::string(40000, '\n'), S::HeadTooLarge, 16385},
        {"half a head", "GET / HTTP/1.1\r\nHost:", S::Incomplete, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t seen = 0;
        EXPECT_EQ(scanByteByByte(c.input, seen), c.state);
        if (c.decidedBy > 0) {
            EXPECT_EQ(seen, c.decidedBy);
        }
        // In one piece the verdict is the same.
        HeadScanner whole{HeadLimits{}};
        // The whole input in one call must give the same verdict. For a complete head, headBytes
        // must equal the count at which the byte-by-byte scan saw its end, which excludes the next
        // request's "GET /".
        EXPECT_EQ(whole.scan(c.input), c.state);
        if (c.state == S::Complete) {
            EXPECT_EQ(whole.headBytes(), seen);
        }
    }
}

// Status 0 means accepted. Equal lengths, repeated or in a list, count once, and a length of 0
// means no body. Different lengths, a sign, hexadecimal, an empty value, or a value past 64 bits
// give 400, as does Transfer-Encoding together with Content-Length in either order. A coding other
// than chunked gives 501, an expectation other than 100-continue (in any case) gives 417, and
// "close" anywhere in the Connection list ends keep-alive.
TEST(RequestHead, ReadsTheFramingAndRefusesWhatIsAmbiguous) {
    using Body = HttpRequest::Body;
    struct Case {
        const char* name;
        std::string fields; // after "PUT /b/o HTTP/1.1\r\n" unless the line is given
        int status;
        Body body = Body::None;
        std::uint64_t length = 0;
        bool keepAlive = true;
    };
    const Case cases[] = {
        {"no body", "Host: x\r\n", 0},
        {"a length", "Host: x\r\nContent-Length: 5\r\n", 0, Body::Length, 5},
        {"a length of zero", "Host: x\r\nContent-Length: 0\r\n", 0, Body::None, 0},
        {"the same length twice", "Host: x\r\nContent-Length: 5\r\nContent-Length: 5\r\n", 0,
         Body::Length, 5},
        {"the same length in a list", "Host: x\r\nContent-Length: 5, 5\r\n", 0, Body::Length, 5},
        {"two lengths", "Host: x\r\nContent-Length: 5\r\nContent-Length: 6\r\n", 400},
        {"two lengths in a list", "Host: x\r\nContent-Length: 5,6\r\n", 400},
        {"a negative length", "Host: x\r\nContent-Length: -1\r\n", 400},
        {"a signed length", "Host: x\r\nContent-Length: +5\r\n", 400},
        {"a hexadecimal length", "Host: x\r\nContent-Length: 0x5\r\n", 400},
        {"an empty length", "Host: x\r\nContent-Length: \r\n", 400},
        {"a length past 64 bits", "Host: x\r\nContent-Length: 99999999999999999999\r\n", 400},
        {"chunked", "Host: x\r\nTransfer-Encoding: chunked\r\n", 0, Body::Chunked},
        {"chunked, any case", "Host: x\r\nTransfer-Encoding: ChUnKeD\r\n", 0, Body::Chunked},
        {"a length and chunked", "Host: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n",
         400},
        {"chunked and a length", "Host: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n",
         400},
        {"chunked twice", "Host: x\r\nTransfer-Encoding: chunked, chunked\r\n", 400},
        {"gzip", "Host: x\r\nTransfer-Encoding: gzip\r\n", 501},
        {"gzip, then chunked", "Host: x\r\nTransfer-Encoding: gzip, chunked\r\n", 501},
        {"an empty coding", "Host: x\r\nTransfer-Encoding: \r\n", 400},
        {"no Host", "", 400},
        {"two Hosts", "Host: x\r\nHost: y\r\n", 400},
        {"a blank before the colon", "Host : x\r\n", 400},
        {"a folded line", "Host: x\r\nX-A: 1\r\n 2\r\n", 400},
        {"a NUL in a value", std::string("Host: x\r\nX-A: a\0b\r\n", 20), 400},
        {"a field without a colon", "Host: x\r\nnonsense\r\n", 400},
        {"a CR inside a line", "Host: x\r\nX-A: a\rb\r\n", 400},
        {"Connection: close", "Host: x\r\nConnection: keep-alive, close\r\n", 0, Body::None, 0,
         false},
        {"Expect: 100-continue", "Host: x\r\nExpect: 100-Continue\r\n", 0},
        {"another expectation", "Host: x\r\nExpect: coffee\r\n", 417},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case's fields follow a PUT request line and end with the empty line.
        const HeadParse parsed = parseRequestHead("PUT /b/o HTTP/1.1\r\n" + c.fields + "\r\n");
        EXPECT_EQ(parsed.errorStatus, c.status) << parsed.error;
        // The framing is checked only for accepted heads.
        if (c.status == 0) {
            EXPECT_EQ(parsed.request.body, c.body);
            EXPECT_EQ(parsed.request.contentLength, c.length);
            EXPECT_EQ(parsed.request.keepAlive, c.keepAlive);
        }
    }
}

// The request line needs CRLF endings, exactly one space between its three parts, a method made of
// token characters, no byte of 0x80 or above in the target, and "HTTP/1." with a single digit;
// HTTP/2.0 gives 505. An HTTP/1.0 head without Host is accepted, unlike the 1.1 head without one
// above, and an unknown method passes the parser.
TEST(RequestHead, ReadsTheRequestLineStrictly) {
    struct Case {
        std::string head;
        int status;
    };
    const Case cases[] = {
        {"GET /b/o?sign=MBO:a:b%3D HTTP/1.1\r\nHost: x\r\n\r\n", 0},
        {"\r\nGET /b/o HTTP/1.1\r\nHost: x\r\n\r\n", 0},
        {"GET /b/o HTTP/1.0\r\n\r\n", 0},
        {"BREW /b/o HTTP/1.1\r\nHost: x\r\n\r\n", 0}, // a method of its own: the service says 405
        {"GET /b/o HTTP/1.1\nHost: x\n\n", 400},
        {"GET /b/o HTTP/1.1\r\nHost: x\n\r\n", 400},
        {"GET  /b/o HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"GET /b/o  HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"GET /b/o HTTP/1.1 \r\nHost: x\r\n\r\n", 400},
        {"GET /b/\xE9 HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"G(T /b/o HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"GET /b/o HTTP/1.10\r\nHost: x\r\n\r\n", 400},
        {"GET /b/o FTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"GET /b/o HTTP/2.0\r\nHost: x\r\n\r\n", 505},
        {"GET /b/o\r\nHost: x\r\n\r\n", 400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.head);
        const HeadParse parsed = parseRequestHead(c.head);
        EXPECT_EQ(parsed.errorStatus, c.status) << parsed.error;
    }
    // HTTP/1.0 keeps the connection only when Keep-Alive is asked for, and closes by default.
    const HeadParse old = parseRequestHead("GET /b/o HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n");
    ASSERT_TRUE(old);
    EXPECT_TRUE(old.request.keepAlive);
    EXPECT_EQ(old.request.minorVersion, 0);
    EXPECT_FALSE(parseRequestHead("GET /b/o HTTP/1.0\r\n\r\n").request.keepAlive);
    // Field names are found in any case ("HOST" as "host"), and a field with no value is kept as
    // "".
    const HeadParse expects = parseRequestHead(
        "PUT /b/o HTTP/1.1\r\nHOST: x\r\nExpect: 100-continue\r\nX-Empty:\r\n\r\n");
    ASSERT_TRUE(expects);
    EXPECT_TRUE(expects.request.expectsContinue);
    EXPECT_EQ(*expects.request.field("host"), "x");
    EXPECT_EQ(*expects.request.field("x-empty"), "");
}

// What decode saw: the final status, the data joined from every Data step, and the input bytes
// consumed.
struct Decoded {
    ChunkedDecoder::Status end = ChunkedDecoder::Status::NeedMore;
    std::string body;
    std::size_t consumed = 0;
};

// INPUT through one decoder, PIECE bytes at a time.
Decoded decode(std::string_view input, std::size_t piece) {
    // LIMIT is how much of the input is visible so far; each call gets only the bytes not yet
    // consumed, up to LIMIT. After a Data step the decoder is called again without growing LIMIT.
    // NeedMore grows LIMIT by PIECE until the whole input is visible; any other status ends the
    // run. With PIECE 3 the first call sees "5\r\n".
    ChunkedDecoder decoder;
    Decoded out;
    std::size_t limit = std::min(piece, input.size());
    for (;;) {
        const ChunkedDecoder::Step step =
            decoder.decode(input.substr(out.consumed, limit - out.consumed));
        out.consumed += step.consumed;
        if (step.status == ChunkedDecoder::Status::Data) {
            out.body += step.data;
            continue;
        }
        if (step.status != ChunkedDecoder::Status::NeedMore || limit == input.size()) {
            out.end = step.status;
            return out;
        }
        limit = std::min(limit + piece, input.size());
    }
}

// Sizes are hexadecimal in any case and may have leading zeros; extensions after ';' and trailers
// are read and dropped. "10000000000000000" is 17 hex digits, past 64 bits. In
// "7\r\nHELLO\r\n0..." the 7 data bytes are "HELLO\r\n", then "0\r" stands where a CRLF must, so
// the case ends Malformed with those 7 bytes delivered. The 16 left bytes are "GET /
// HTTP/1.1\r\n". A size line of 2000 zeros is refused although its value is zero.
TEST(ChunkedBody, DecodesChunksWithExtensionsAndTrailersAndRefusesBrokenFraming) {
    using S = ChunkedDecoder::Status;
    struct Case {
        const char* name;
        std::string input;
        S end;
        std::string body;
        std::size_t left = 0; // bytes after the body, left for the next request
    };
    const Case cases[] = {
        {"one chunk", "5\r\nHELLO\r\n0\r\n\r\n", S::Done, "HELLO"},
        {"several, any case", "5\r\nHELLO\r\nA\r\n, world!!!\r\na\r\n0123456789\r\n0\r\n\r\n",
         S::Done, "HELLO, world!!!0123456789"},
        {"extensions", "5;name=value;x\r\nHELLO\r\n0 ; last\r\n\r\n", S::Done, "HELLO"},
        {"trailers", "5\r\nHELLO\r\n0\r\nX-Digest: abc\r\nX-Other:\r\n\r\n", S::Done, "HELLO"},
        {"leading zeros", "00000000000000000005\r\nHELLO\r\n0\r\n\r\n", S::Done, "HELLO"},
        {"the next request after it", "1\r\nx\r\n0\r\n\r\nGET / HTTP/1.1\r\n", S::Done, "x", 16},
        {"empty", "0\r\n\r\n", S::Done, ""},
        {"a chunk longer than announced", "3\r\nHELLO\r\n0\r\n\r\n", S::Malformed, "HEL"},
        {"a chunk shorter than announced", "7\r\nHELLO\r\n0\r\n\r\n", S::Malformed, "HELLO\r\n"},
        {"no size", "\r\nHELLO\r\n0\r\n\r\n", S::Malformed, ""},
        {"not hexadecimal", "zz\r\nHELLO\r\n0\r\n\r\n", S::Malformed, ""},
        {"a sign", "-5\r\nHELLO\r\n0\r\n\r\n", S::Malformed, ""},
        {"a blank and a word", "5 x\r\nHELLO\r\n0\r\n\r\n", S::Malformed, ""},
        {"past 64 bits", "10000000000000000\r\n", S::Malformed, ""},
        {"a bare LF", "5\nHELLO\r\n0\r\n\r\n", S::Malformed, ""},
        {"a bare LF after the data", "5\r\nHELLO\n0\r\n\r\n", S::Malformed, "HELLO"},
        {"a control byte in an extension", "5;a\x01\r\nHELLO\r\n0\r\n\r\n", S::Malformed, ""},
        {"a trailer without a colon", "0\r\nnonsense\r\n\r\n", S::Malformed, ""},
        {"a folded trailer", "0\r\nX-A: 1\r\n 2\r\n\r\n", S::Malformed, ""},
        {"an endless size line", std::string(2000, '0'), S::Malformed, ""},
        {"endless trailers", "0\r\n" + std::string(9000, 'a'), S::Malformed, ""},
        {"cut short", "5\r\nHEL", S::NeedMore, "HEL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The whole input at once (PIECE past the size, so LIMIT is capped at it), one byte at a
        // time, and three at a time must all give the same status and body.
        for (std::size_t piece : {c.input.size() + 1, std::size_t(1), std::size_t(3)}) {
            SCOPED_TRACE("pieces of " + std::to_string(piece));
            const Decoded decoded = decode(c.input, piece);
            EXPECT_EQ(decoded.end, c.end);
            EXPECT_EQ(decoded.body, c.body);
            if (c.end == S::Done) {
                EXPECT_EQ(c.input.size() - decoded.consumed, c.left);
            }
        }
    }
}

// IPv4 addresses each form their own group; IPv6 addresses sharing the first four groups (the
// first 64 bits) fall together, and a difference in the fourth group keeps them apart.
TEST(ClientGroups, CountAnIpv6MachineByItsWholeSlash64) {
    EXPECT_EQ(clientGroupOf("127.0.0.1"), "127.0.0.1");
    EXPECT_NE(clientGroupOf("127.0.0.1"), clientGroupOf("127.0.0.2"));
    EXPECT_EQ(clientGroupOf("2001:db8:1:2::1"), clientGroupOf("2001:db8:1:2:ffff:ee:dd:cc"));
    EXPECT_NE(clientGroupOf("2001:db8:1:2::1"), clientGroupOf("2001:db8:1:3::1"));
}

} // namespace
