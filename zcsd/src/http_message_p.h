#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// HTTP/1.1 request syntax, as zcsd reads it: where a request head ends (watched while it
// arrives, so that a head breaking a bound is refused after at most that many bytes), what the
// head says, and chunked bodies. Pure code, no I/O: the connection code and the fuzzer drive it.
// Anything the syntax does not allow is refused rather than guessed at: a service that frames a
// message differently from the client stores what nobody sent.
namespace glyphor::zcsd::detail {

struct HeadLimits {
    std::size_t maxRequestLineBytes = 8192; // beyond: 414
    std::size_t maxHeadBytes = 16384; // request line, field lines, the empty line; beyond: 431
    std::size_t maxFieldLines = 100;  // beyond: 431
};

// Finds the end of a request head in bytes that arrive piece by piece.
class HeadScanner {
public:
    enum class State {
        Incomplete,         // more bytes are needed
        Complete,           // headBytes() bytes are the head, up to and with its empty line
        RequestLineTooLong, // answer 414
        HeadTooLarge,       // answer 431
    };

    explicit HeadScanner(const HeadLimits& limits)
        : limits_(limits) {}

    // BUFFER holds every byte received for this request so far: what the last call saw, and
    // more. Each byte is examined once. After a final state, further calls repeat it.
    State scan(std::string_view buffer);
    std::size_t headBytes() const { return headBytes_; }

private:
    HeadLimits limits_;
    State state_ = State::Incomplete;
    std::size_t scanned_ = 0;
    std::size_t lineStart_ = 0;
    std::size_t lines_ = 0; // lines ended so far, the request line and empty lines before it too
    bool requestLineSeen_ = false;
    std::size_t headBytes_ = 0;
};

struct HeaderField {
    std::string name;  // lower case
    std::string value; // without the blanks around it
};

struct HttpRequest {
    enum class Body { None, Length, Chunked };

    std::string method; // as sent; methods are case-sensitive
    std::string target; // as sent (visible ASCII, no blanks)
    int minorVersion = 1;
    std::vector<HeaderField> fields;

    Body body = Body::None;
    std::uint64_t contentLength = 0; // Body::Length
    bool keepAlive = true;           // the client lets the connection carry another request
    bool expectsContinue = false;    // "Expect: 100-continue" on HTTP/1.1

    // The first field named NAME (lower case), or null.
    const std::string* field(std::string_view name) const;
    std::size_t fieldCount(std::string_view name) const;
};

// What parseRequestHead found: a request, or the status to refuse it with and why.
struct HeadParse {
    HttpRequest request;
    int errorStatus = 0; // 0: the request is good; else 400, 417, 501 or 505
    std::string_view error;

    explicit operator bool() const { return errorStatus == 0; }
};

// Reads a whole head (as HeadScanner delimits it): the request line, field lines ending in
// CR LF (no bare LF or CR, no folded lines, no blank before a colon), and the framing they
// announce. Content-Length and Transfer-Encoding together, lengths that disagree, a malformed
// length, a transfer coding on HTTP/1.0 and a missing or repeated Host on HTTP/1.1 are 400; a
// transfer coding other than chunked is 501; a version other than HTTP/1.x is 505; an
// expectation other than 100-continue is 417.
[[nodiscard]] HeadParse parseRequestHead(std::string_view head);

// Decodes a chunked body as it arrives: chunk sizes in hexadecimal (extensions allowed and
// ignored), each chunk's data followed by CR LF, a last chunk of size 0, then trailer fields
// (checked and ignored) and an empty line.
class ChunkedDecoder {
public:
    enum class Status {
        NeedMore,  // every byte of the input was taken; give more
        Data,      // data() holds body bytes (taken from the input)
        Done,      // the body ended; what follows in the input belongs to the next request
        Malformed, // answer 400; the connection cannot be read further
    };
    struct Step {
        Status status = Status::NeedMore;
        std::size_t consumed = 0; // input bytes used, body bytes among them
        std::string_view data;    // Status::Data: a part of the input
    };

    static constexpr std::size_t kMaxSizeLineBytes = 1024;
    static constexpr std::size_t kMaxTrailerBytes = 8192;

    // Takes bytes from the front of INPUT; call again with the rest (and more) until Done or
    // Malformed. Each call either consumes something or needs more input.
    Step decode(std::string_view input);

private:
    enum class State { SizeLine, Data, DataEnd, TrailerLine, Done, Malformed };

    Step fail();
    bool endSizeLine();

    State state_ = State::SizeLine;
    std::string line_;            // the size line or trailer line so far (bounded)
    std::uint64_t chunkLeft_ = 0; // data bytes of the current chunk still to come
    std::size_t dataEndSeen_ = 0; // of the CR LF after a chunk's data
    std::size_t trailerBytes_ = 0;
};

} // namespace glyphor::zcsd::detail
