/*
 * Serves HTTP/1.1 on one listening socket with a thread per open connection. An accept thread
 * polls the listening socket and an eventfd, admits each connection under a total cap and a cap
 * per client group, and queues it for a worker; a connection that finds no room is held for a
 * moment before it gets a 503. A worker sets TCP_NODELAY and runs a Connection, which loops over
 * requests: HeadScanner finds the head in the input buffer, parseRequestHead reads it, the handler
 * answers while pulling the body through a ConnectionBody that takes bytes from that same buffer,
 * and write sends the answer inline, through the output buffer or with sendfile. TransferGuard
 * bounds each transfer by a total deadline, a stall timeout and a minimum rate. The counts, queue,
 * served descriptors, workers and stop flag are shared under mutex_; release and stop write to the
 * eventfd to wake the accept thread.
 */
#include "glyphor/platform/text.h"
#include "http_server_p.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

namespace glyphor::zcsd::detail {

using SteadyClock = std::chrono::steady_clock;

// Drops any stream, so write takes the in-memory path; contentLength follows the string's size,
// and Content-Type is replaced or added through setField.
void HttpResponse::setBody(std::string bytes, std::string_view type) {
    body = std::move(bytes);
    reader.reset();
    contentLength = body.size();
    setField("Content-Type", std::string(type));
}

void HttpResponse::setStream(std::shared_ptr<ObjectReader> from, std::uint64_t offset,
                             std::uint64_t length, std::string_view type) {
    body.clear();
    // With a length of 0 no reader is kept; readerOffset is where readAt or sendfile starts
    // reading.
    reader = length > 0 ? std::move(from) : nullptr;
    readerOffset = offset;
    contentLength = length;
    setField("Content-Type", std::string(type));
}

// Names are compared exactly, case included: the first equal name gets the new value, else the
// field is appended, so fields keep the order responseHead writes them in.
void HttpResponse::setField(std::string name, std::string value) {
    for (auto& [existing, text] : fields) {
        if (existing == name) {
            text = std::move(value);
            return;
        }
    }
    fields.emplace_back(std::move(name), std::move(value));
}

namespace {

// What a connection thread keeps between connections. The input holds a whole request head
// and then some; the output one piece of a body.
constexpr std::size_t kOutputBytes = 64 * 1024;
// Bodies larger than this go from their file to the socket without passing through the output
// buffer; smaller ones leave with the head in one write, which costs less than two calls.
constexpr std::uint64_t kSendFileFrom = 32 * 1024;
// Each sendfile call asks for at most this much, so the guard hears of progress between calls.
constexpr std::size_t kSendFilePiece = 1024 * 1024;
// How long finish keeps reading after half-closing a connection whose request body was left
// unread.
constexpr std::chrono::milliseconds kLingerTime{2000};
// Bounds sending the 100 Continue interim answer, apart from the body's own guard.
constexpr std::chrono::milliseconds kInterimTimeout{2000};
// How long acceptLoop holds a connection that found no room before it answers 503.
constexpr std::chrono::milliseconds kRoomWait{200};

// A status missing here still gets a well-formed status line, with the reason "Unknown".
std::string_view reasonFor(int status) {
    switch (status) {
    case 100:
        return "Continue";
    case 200:
        return "OK";
    case 206:
        return "Partial Content";
    case 400:
        return "Bad Request";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 408:
        return "Request Timeout";
    case 413:
        return "Content Too Large";
    case 414:
        return "URI Too Long";
    case 416:
        return "Range Not Satisfiable";
    case 417:
        return "Expectation Failed";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 503:
        return "Service Unavailable";
    case 505:
        return "HTTP Version Not Supported";
    case 507:
        return "Insufficient Storage";
    default:
        return "Unknown";
    }
}

// Writes the fields in their stored order, then Content-Length, then at most one Connection field;
// e.g. status 404 with CLOSE gives "HTTP/1.1 404 Not Found", the fields, "Content-Length: N",
// "Connection: close" and the empty line. SAYKEEPALIVE counts only when not closing.
std::string responseHead(const HttpResponse& response, bool close, bool sayKeepAlive) {
    std::string head = "HTTP/1.1 " + std::to_string(response.status) + " ";
    head += reasonFor(response.status);
    head += "\r\n";
    for (const auto& [name, value] : response.fields) {
        head += name;
        head += ": ";
        head += value;
        head += "\r\n";
    }
    // Written even when no body follows (a HEAD), so it still gives the size the body would have.
    head += "Content-Length: " + std::to_string(response.contentLength) + "\r\n";
    if (close) {
        head += "Connection: close\r\n";
    } else if (sayKeepAlive) {
        head += "Connection: keep-alive\r\n";
    }
    head += "\r\n";
    return head;
}

// Bounds one transfer: a deadline for the whole of it, one for each quiet spell, and a
// minimum rate, measured over each window, so that trickling a byte now and then does not
// keep a connection (and its thread) for minutes.
class TransferGuard {
public:
    // Every clock starts at construction. limits_ is held by reference, so the ServiceLimits must
    // outlive the guard.
    TransferGuard(const ServiceLimits& limits, std::chrono::milliseconds total)
        : limits_(limits)
        , start_(SteadyClock::now())
        , deadline_(start_ + total)
        , lastProgress_(start_)
        , windowStart_(start_) {}

    // Any progress restarts the stall timer; moved_ feeds the rate check.
    void progressed(std::size_t bytes) {
        moved_ += bytes;
        lastProgress_ = SteadyClock::now();
    }

    // True when a limit is broken at NOW; rolls the rate window on when it was met.
    bool broken(SteadyClock::time_point now) {
        // The stall is measured from the last progress, not from the start.
        if (now >= deadline_ || now >= lastProgress_ + limits_.stallTimeout) {
            return true;
        }
        // The rate is judged only once a whole window has passed; e.g. with minBytesPerSecond 1000
        // and 2500 ms since the window began, fewer than 2500 bytes moved since then is broken,
        // otherwise a new window starts now.
        if (limits_.minBytesPerSecond > 0 && now >= windowStart_ + limits_.rateWindow) {
            const auto windowMs =
                std::chrono::duration_cast<std::chrono::milliseconds>(now - windowStart_).count();
            const std::uint64_t needed =
                limits_.minBytesPerSecond * static_cast<std::uint64_t>(windowMs) / 1000;
            if (moved_ - movedAtWindow_ < needed) {
                return true;
            }
            windowStart_ = now;
            movedAtWindow_ = moved_;
        }
        return false;
    }

    // When broken() may next turn true.
    SteadyClock::time_point nextCheck() const {
        // waitToWrite and ConnectionBody poll until this time and then ask broken() again, so no
        // limit is checked late.
        SteadyClock::time_point next = std::min(deadline_, lastProgress_ + limits_.stallTimeout);
        if (limits_.minBytesPerSecond > 0) {
            next = std::min(next, windowStart_ + limits_.rateWindow);
        }
        return next;
    }

private:
    const ServiceLimits& limits_;
    SteadyClock::time_point start_;
    SteadyClock::time_point deadline_;
    SteadyClock::time_point lastProgress_;
    SteadyClock::time_point windowStart_;
    std::uint64_t moved_ = 0;
    std::uint64_t movedAtWindow_ = 0;
};

// Failed comes only from poll failing with an error other than EINTR.
enum class Wait { Ready, TimedOut, Failed };

// Waits until FD is ready for EVENTS or DEADLINE passes. A hang-up or error counts as ready:
// the next read or write reports it.
Wait waitFor(int fd, short events, SteadyClock::time_point deadline) {
    // Rounding the time left up keeps a deadline under a millisecond away from becoming a zero
    // timeout that would spin; a poll that times out at the 60 s cap simply loops with the time
    // recomputed.
    for (;;) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
        if (left <= 0) {
            return Wait::TimedOut;
        }
        pollfd pfd{fd, events, 0};
        const int n = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left, 60000)));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return Wait::Failed;
        }
        if (n > 0) {
            return Wait::Ready;
        }
    }
}

// Owned by a worker thread and reused for each connection it serves.
struct Buffers {
    std::vector<char> in;
    std::vector<char> out;
};

class Connection;

// The handler pulls the request body through next(); each Data piece points into the connection's
// input buffer and is overwritten once next() reads more, so it must be used before the following
// call.
class ConnectionBody final : public RequestBody {
public:
    ConnectionBody(Connection& connection, const HttpRequest& request);
    Piece next() override;
    // Whether the body was read to its end (so the connection may carry another request).
    bool finished() const { return done_ || kind_ == HttpRequest::Body::None; }
    std::uint64_t bytesTaken() const { return taken_; }

private:
    Connection& connection_;
    HttpRequest::Body kind_;
    bool expectsContinue_;
    std::uint64_t remaining_;
    ChunkedDecoder decoder_;
    std::optional<TransferGuard> guard_;
    bool done_ = false;
    bool failed_ = false;
    std::uint64_t taken_ = 0;
};

// Serves the requests of one socket in turn; the head and the body after it share in_, with
// in_[begin_, end_) still to be taken.
class Connection {
public:
    Connection(int fd, const std::string& address, const ServiceLimits& limits,
               HttpHandler& handler, Buffers& buffers, std::function<void()> releaseSlot)
        : fd_(fd)
        , address_(address)
        , limits_(limits)
        , handler_(handler)
        , in_(buffers.in)
        , out_(buffers.out)
        , releaseSlot_(std::move(releaseSlot)) {}

    // When the request limit is reached the last request is told to close; a limit of 0 serves
    // nothing and only finishes. finish runs exactly once, after the loop.
    void run() {
        bool drainFirst = false;
        for (std::size_t served = 0; served < limits_.maxRequestsPerConnection; ++served) {
            const Outcome outcome =
                serveOne(served == 0, served + 1 == limits_.maxRequestsPerConnection);
            if (outcome == Outcome::Again) {
                continue;
            }
            drainFirst = outcome == Outcome::CloseAfterDraining;
            break;
        }
        finish(drainFirst);
    }

private:
    friend class ConnectionBody;

    enum class Outcome { Again, Close, CloseAfterDraining };

    std::string_view pending() const { return {in_.data() + begin_, end_ - begin_}; }

    // Reads into the input buffer after what it holds; >0 bytes, 0 at the end, -1 when nothing
    // was there (EAGAIN), -2 on an error.
    ssize_t receive() {
        if (end_ == in_.size()) {
            return -2; // never happens: the head scanner stops before the buffer is full
        }
        for (;;) {
            // Appends at end_; the body reader resets begin_ and end_ to 0 first, so the buffer is
            // refilled from the front.
            const ssize_t n = ::recv(fd_, in_.data() + end_, in_.size() - end_, 0);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                // -1 means try again after waiting; anything else ends the connection.
                return errno == EAGAIN || errno == EWOULDBLOCK ? -1 : -2;
            }
            end_ += static_cast<std::size_t>(n);
            return n;
        }
    }

    // The socket is non-blocking; on EAGAIN the call waits under GUARD, and MSG_NOSIGNAL turns a
    // peer that has gone into an error return instead of SIGPIPE.
    bool sendAll(std::string_view bytes, TransferGuard& guard) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                bytes.remove_prefix(static_cast<std::size_t>(n));
                guard.progressed(static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                return false;
            }
            if (!waitToWrite(guard)) {
                return false;
            }
        }
        return true;
    }

    // The bytes of the next head arrive; false (with STATUS set when the client deserves an
    // answer) when they do not.
    bool readHead(bool first, std::size_t& headBytes, int& status, std::string_view& why) {
        // Bytes left over from the previous request (pipelined ones) move to the front, since the
        // new scanner and headBytes count from offset 0.
        if (begin_ > 0) {
            std::memmove(in_.data(), in_.data() + begin_, end_ - begin_);
            end_ -= begin_;
            begin_ = 0;
        }
        HeadScanner scanner(
            HeadLimits{limits_.maxRequestLineBytes, limits_.maxHeadBytes, limits_.maxHeaderLines});
        const auto start = SteadyClock::now();
        // While nothing of a later request has arrived, the wait is the shorter of the idle and
        // head timeouts; once a byte is in, the head timeout from START applies. E.g. idle 5 s and
        // head 30 s: a silent kept connection ends after 5 s, a started head gets 30 s.
        const auto deadline = start + limits_.headerTimeout;
        const auto idleDeadline =
            first ? deadline : start + std::min(limits_.idleTimeout, limits_.headerTimeout);
        for (;;) {
            switch (scanner.scan(std::string_view(in_.data(), end_))) {
            case HeadScanner::State::Complete:
                headBytes = scanner.headBytes();
                return true;
            case HeadScanner::State::RequestLineTooLong:
                status = 414;
                why = "request line too long";
                return false;
            case HeadScanner::State::HeadTooLarge:
                status = 431;
                why = "request header too large";
                return false;
            case HeadScanner::State::Incomplete:
                break;
            }
            const ssize_t n = receive();
            // End of stream or a read error ends the connection without an answer.
            if (n == 0 || n == -2) {
                return false;
            }
            if (n > 0) {
                continue;
            }
            const Wait wait = waitFor(fd_, POLLIN, end_ == 0 ? idleDeadline : deadline);
            if (wait == Wait::Failed) {
                return false;
            }
            if (wait == Wait::TimedOut) {
                // A connection that sent nothing is closed quietly; a partial head is answered
                // 408.
                if (end_ > 0) {
                    status = 408;
                    why = "request header incomplete";
                }
                return false;
            }
        }
    }

    // Sends HEAD, then the body straight from FILE, copied by the kernel only.
    bool sendHeadAndFile(const std::string& head, int file, const HttpResponse& response,
                         TransferGuard& guard, std::uint64_t& bodySent) {
        if (!sendAll(head, guard)) {
            return false;
        }
        // sendfile advances this offset itself, so the loop only tracks what is left.
        off_t offset = static_cast<off_t>(response.readerOffset);
        std::uint64_t left = response.contentLength;
        while (left > 0) {
            const std::size_t piece =
                static_cast<std::size_t>(std::min<std::uint64_t>(left, kSendFilePiece));
            const ssize_t n = ::sendfile(fd_, file, &offset, piece);
            if (n > 0) {
                left -= static_cast<std::uint64_t>(n);
                bodySent += static_cast<std::uint64_t>(n);
                guard.progressed(static_cast<std::size_t>(n));
                continue;
            }
            if (n == 0) {
                return false; // the file is shorter than its length promised
            }
            if (errno == EINTR) {
                continue;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                return false;
            }
            if (!waitToWrite(guard)) {
                return false;
            }
        }
        return true;
    }

    // Waits until the socket takes more, within GUARD's limits.
    bool waitToWrite(TransferGuard& guard) {
        // A quiet spell that ends at nextCheck loops back to broken(), which may have rolled the
        // rate window and so allows waiting on.
        for (;;) {
            if (guard.broken(SteadyClock::now())) {
                return false;
            }
            const Wait wait = waitFor(fd_, POLLOUT, guard.nextCheck());
            if (wait == Wait::Failed) {
                return false;
            }
            if (wait == Wait::Ready) {
                return true;
            }
        }
    }

    // Writes RESPONSE; false when it could not be written whole.
    bool write(const HttpResponse& response, bool close, bool sayKeepAlive,
               std::uint64_t& bodySent) {
        // One guard for the whole answer, head and body, bounded by responseTimeout.
        TransferGuard guard(limits_, limits_.responseTimeout);
        std::string head = responseHead(response, close, sayKeepAlive);
        // A HEAD or an empty body sends the head only.
        if (!response.sendBody || response.contentLength == 0) {
            return sendAll(head, guard);
        }
        if (!response.reader) {
            // An in-memory body rides with the head in one send; bodySent is set only once that
            // whole send succeeds.
            head += response.body;
            if (!sendAll(head, guard)) {
                return false;
            }
            bodySent = response.body.size();
            return true;
        }
        const int file = response.reader->localFile();
        // Only a reader backed by a local descriptor (negative otherwise) and a body above
        // kSendFileFrom goes through sendfile.
        if (file >= 0 && response.contentLength > kSendFileFrom) {
            return sendHeadAndFile(head, file, response, guard, bodySent);
        }
        // The head and the first piece of the body in one segment: small objects go out in
        // one write.
        std::size_t used = 0;
        // The head is copied in front of the body only while it takes at most half the buffer;
        // e.g. with 64 KiB and a 300-byte head, the first read asks for up to 65236 body bytes.
        if (head.size() <= out_.size() / 2) {
            std::memcpy(out_.data(), head.data(), head.size());
            used = head.size();
        } else if (!sendAll(head, guard)) {
            return false;
        }
        std::uint64_t left = response.contentLength;
        std::uint64_t offset = response.readerOffset;
        while (left > 0) {
            const std::size_t want =
                static_cast<std::size_t>(std::min<std::uint64_t>(left, out_.size() - used));
            Result<std::size_t> got = response.reader->readAt(offset, out_.data() + used, want);
            if (!got || *got == 0) {
                // The object cannot give what its length promised: the client must not take a
                // short body for a whole one, so the connection ends mid-body.
                return false;
            }
            // The first round sends head and body piece together; used then returns to 0, so later
            // rounds use the whole buffer.
            if (!sendAll(std::string_view(out_.data(), used + *got), guard)) {
                return false;
            }
            left -= *got;
            offset += *got;
            bodySent += *got;
            used = 0;
        }
        return true;
    }

    // The refusal always says Connection: close, so its write result does not matter; finished
    // gets no request because none was parsed.
    void answerAndClose(int status, std::string_view why) {
        HttpResponse response = handler_.refuse(status, why);
        std::uint64_t sent = 0;
        (void)write(response, true, false, sent);
        handler_.finished(nullptr, response, sent);
    }

    Outcome serveOne(bool first, bool last) {
        std::size_t headBytes = 0;
        int status = 0;
        std::string_view why;
        if (!readHead(first, headBytes, status, why)) {
            // Status 0: end of stream, a read error or a silent timeout, nothing to answer.
            if (status == 0) {
                return Outcome::Close;
            }
            answerAndClose(status, why);
            // The client may still be sending what was refused, so it is drained to let the answer
            // reach it.
            return Outcome::CloseAfterDraining;
        }
        HeadParse parsed = parseRequestHead(std::string_view(in_.data(), headBytes));
        // Body reads start after the head; whatever follows it stays in the buffer.
        begin_ = headBytes;
        if (!parsed) {
            answerAndClose(parsed.errorStatus, parsed.error);
            return Outcome::CloseAfterDraining;
        }
        const HttpRequest& request = parsed.request;
        // Borrows the request and this connection, and lives only until serveOne returns.
        ConnectionBody body(*this, request);
        HttpResponse response = handler_.handle(request, address_, body);
        // Whatever the answer, a HEAD gets its head only: body bytes would be read as the start
        // of the next answer on a kept connection.
        if (request.method == "HEAD") {
            response.sendBody = false;
        }
        // Unread body bytes would be taken as the next head, so the connection closes after this
        // answer.
        const bool unread = !body.finished();
        const bool close = response.close || unread || !request.keepAlive || last;
        std::uint64_t sent = 0;
        // Only an HTTP/1.0 client that stays connected is told keep-alive.
        const bool written = write(response, close, request.minorVersion == 0 && !close, sent);
        // Called whether or not the write succeeded, with the body bytes actually sent.
        handler_.finished(&request, response, sent);
        if (!written) {
            return Outcome::Close;
        }
        if (unread) {
            return Outcome::CloseAfterDraining;
        }
        return close ? Outcome::Close : Outcome::Again;
    }

    // Ends the connection. After an answer to a request whose body was left unread, the client
    // may still be sending it: half-closing and reading on for a moment lets it read the answer
    // instead of a reset.
    void finish(bool drainFirst) {
        // When draining, the slot stays taken through the linger and is released by work after run
        // returns.
        if (!drainFirst) {
            releaseSlot();
        }
        ::shutdown(fd_, SHUT_WR);
        if (drainFirst) {
            const auto deadline = SteadyClock::now() + kLingerTime;
            for (;;) {
                // What arrives is discarded; resetting end_ each round keeps the buffer from
                // filling.
                end_ = 0;
                const ssize_t n = receive();
                if (n == 0 || n == -2) {
                    break;
                }
                // A timeout, a failed poll or the linger deadline ends the drain.
                if (n == -1 && waitFor(fd_, POLLIN, deadline) != Wait::Ready) {
                    break;
                }
            }
        }
    }

    // May be called more than once; the callback runs only the first time.
    void releaseSlot() {
        if (!released_) {
            released_ = true;
            releaseSlot_();
        }
    }

    int fd_;
    // Refers to the Accepted record the worker holds for this connection.
    const std::string& address_;
    const ServiceLimits& limits_;
    HttpHandler& handler_;
    std::vector<char>& in_;
    std::vector<char>& out_;
    std::function<void()> releaseSlot_;
    bool released_ = false;
    std::size_t begin_ = 0; // in_[begin_, end_) is received and not yet taken
    std::size_t end_ = 0;
};

// remaining_ counts down Content-Length; it stays 0 for chunked bodies and bodies of no kind.
ConnectionBody::ConnectionBody(Connection& connection, const HttpRequest& request)
    : connection_(connection)
    , kind_(request.body)
    , expectsContinue_(request.expectsContinue)
    , remaining_(request.body == HttpRequest::Body::Length ? request.contentLength : 0) {}

RequestBody::Piece ConnectionBody::next() {
    // After End, every later call returns End; after a failure, Incomplete.
    if (kind_ == HttpRequest::Body::None || done_) {
        return {Status::End, {}};
    }
    if (failed_) {
        return {Status::Incomplete, {}};
    }
    Connection& c = connection_;
    // The first call starts the body guard and sends 100 Continue only if no body bytes have
    // arrived yet; a client that sent its body without waiting gets no interim answer.
    if (!guard_) {
        guard_.emplace(c.limits_, c.limits_.bodyTimeout);
        if (expectsContinue_ && c.begin_ == c.end_) {
            TransferGuard interim(c.limits_, kInterimTimeout);
            if (!c.sendAll("HTTP/1.1 100 Continue\r\n\r\n", interim)) {
                failed_ = true;
                return {Status::Incomplete, {}};
            }
        }
    }
    for (;;) {
        if (kind_ == HttpRequest::Body::Length) {
            if (remaining_ == 0) {
                done_ = true;
                return {Status::End, {}};
            }
            // Takes at most what the body still owes, so bytes of a following request stay in the
            // buffer.
            if (c.begin_ < c.end_) {
                const std::size_t n = static_cast<std::size_t>(
                    std::min<std::uint64_t>(remaining_, c.end_ - c.begin_));
                const std::string_view piece(c.in_.data() + c.begin_, n);
                c.begin_ += n;
                remaining_ -= n;
                taken_ += n;
                return {Status::Data, piece};
            }
        } else if (c.begin_ < c.end_) {
            // begin_ moves by what the decoder used, so a Data piece is never taken twice.
            const ChunkedDecoder::Step step = decoder_.decode(c.pending());
            c.begin_ += step.consumed;
            switch (step.status) {
            case ChunkedDecoder::Status::Data:
                taken_ += step.data.size();
                return {Status::Data, step.data};
            case ChunkedDecoder::Status::Done:
                done_ = true;
                return {Status::End, {}};
            case ChunkedDecoder::Status::Malformed:
                failed_ = true;
                return {Status::Malformed, {}};
            case ChunkedDecoder::Status::NeedMore:
                break;
            }
        }
        // Everything received is taken: read more.
        c.begin_ = 0;
        c.end_ = 0;
        const ssize_t n = c.receive();
        if (n > 0) {
            // Received bytes, not decoded ones, count as progress.
            guard_->progressed(static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0 || n == -2) {
            failed_ = true;
            return {Status::Incomplete, {}};
        }
        // The limits are checked only when a read found nothing.
        if (guard_->broken(SteadyClock::now())) {
            failed_ = true;
            return {Status::TooSlow, {}};
        }
        // A timeout loops back to reading and then to broken(), which decides whether to give up.
        if (waitFor(c.fd_, POLLIN, guard_->nextCheck()) == Wait::Failed) {
            failed_ = true;
            return {Status::Incomplete, {}};
        }
    }
}

bool isLoopbackAddress(const sockaddr* address) {
    if (address->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(address);
        return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
    }
    if (address->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
        if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) {
            return true;
        }
        return IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr) && in6->sin6_addr.s6_addr[12] == 127;
    }
    return false;
}

// An IPv4-mapped address is written in dotted IPv4 form, so one client gets the same text
// whichever socket family accepted it; any other family gives an empty text.
std::string textOf(const sockaddr_storage& address) {
    std::array<char, INET6_ADDRSTRLEN> text{};
    if (address.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(address);
        ::inet_ntop(AF_INET, &in.sin_addr, text.data(), text.size());
    } else if (address.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
        if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
            ::inet_ntop(AF_INET, &in6.sin6_addr.s6_addr[12], text.data(), text.size());
        } else {
            ::inet_ntop(AF_INET6, &in6.sin6_addr, text.data(), text.size());
        }
    }
    return text.data();
}

// Frees the getaddrinfo list when it goes out of scope, on every return path.
struct AddressList {
    addrinfo* list = nullptr;
    ~AddressList() {
        if (list != nullptr) {
            ::freeaddrinfo(list);
        }
    }
};

// AI_PASSIVE asks for addresses to bind to, and AI_NUMERICSERV matches the service given as the
// port's decimal text.
Result<void> resolve(const std::string& host, int port, AddressList& out) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    const std::string service = std::to_string(port);
    const int failed = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &out.list);
    if (failed != 0) {
        return makeError("cannot resolve " + host + ": " + ::gai_strerror(failed));
    }
    return {};
}
} // namespace

// An IPv6 address becomes its first 8 bytes in hex plus "::/64", so every address of one /64
// shares one group and one per-address cap; IPv4 or unparsable text is its own group.
std::string clientGroupOf(std::string_view address) {
    in6_addr in6{};
    const std::string text(address);
    if (address.find(':') == std::string_view::npos ||
        ::inet_pton(AF_INET6, text.c_str(), &in6) != 1) {
        return text;
    }
    return platform::hexLower(in6.s6_addr, 8) + "::/64";
}

HttpServer::HttpServer(const ServiceLimits& limits, HttpHandler& handler)
    : limits_(limits)
    , handler_(handler) {}

// stop runs first, so every thread has ended before the descriptors they poll are closed.
HttpServer::~HttpServer() {
    stop();
    if (listenFd_ >= 0) {
        ::close(listenFd_);
    }
    if (wakeFd_ >= 0) {
        ::close(wakeFd_);
    }
}

// Tries each resolved address until one binds and listens; err keeps the last failure for the
// message.
Result<void> HttpServer::start(const std::string& host, int port) {
    AddressList addresses;
    if (Result<void> resolved = resolve(host, port, addresses); !resolved) {
        return resolved.error();
    }
    int err = EADDRNOTAVAIL;
    for (const addrinfo* a = addresses.list; a != nullptr && listenFd_ < 0; a = a->ai_next) {
        const int fd =
            ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) {
            err = errno;
            continue;
        }
        // The address alone may be reused (a restart within TIME_WAIT); never the port by a
        // second process (SO_REUSEPORT), which would take half of the requests.
        const int yes = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
            err = errno;
            ::close(fd);
            continue;
        }
        listenFd_ = fd;
    }
    if (listenFd_ < 0) {
        return makeError("cannot listen on " + host + ":" + std::to_string(port) + ": " +
                         std::strerror(err));
    }
    // The bound port is read back, which gives the port the kernel chose when PORT was 0.
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&bound), &length);
    port_ =
        ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(bound).sin6_port
                                          : reinterpret_cast<const sockaddr_in&>(bound).sin_port);
    // The accept thread polls this descriptor besides the listening socket; stop and release write
    // to it to wake that thread.
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) {
        return makeError(std::string("cannot make an event descriptor: ") + std::strerror(errno));
    }
    acceptor_ = std::thread([this] { acceptLoop(); });
    return {};
}

// A second call returns at once. Shutting down served sockets makes the workers' reads and polls
// return; the workers are taken out under the lock and joined without it, since they need the
// mutex to end.
void HttpServer::stop() {
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(mutex_);
        if (stopping_) {
            return;
        }
        stopping_ = true;
        for (int fd : serving_) {
            ::shutdown(fd, SHUT_RDWR);
        }
        workers.swap(workers_);
    }
    ready_.notify_all();
    if (wakeFd_ >= 0) {
        const std::uint64_t one = 1;
        (void)!::write(wakeFd_, &one, sizeof one);
    }
    if (acceptor_.joinable()) {
        acceptor_.join();
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    // Workers end without taking what still waits: it is closed here.
    std::lock_guard lock(mutex_);
    for (const Accepted& waiting : queue_) {
        ::close(waiting.fd);
    }
    queue_.clear();
}

// Best effort throughout: at most four non-blocking reads of 16 KiB each, one non-blocking send,
// and the answer's body size reported as sent.
void HttpServer::refuseBusy(int fd) {
    // What the client already sent is read first: closing on unread bytes would send a reset
    // that can overtake the answer.
    std::array<char, 16384> sink{};
    for (int i = 0; i < 4 && ::recv(fd, sink.data(), sink.size(), MSG_DONTWAIT) > 0; ++i) {
    }
    HttpResponse response = handler_.refuse(503, "too many connections");
    const std::string bytes = responseHead(response, true, false) + response.body;
    (void)::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    handler_.finished(nullptr, response, response.body.size());
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
}

// On refusal CONNECTION is left untouched, so the caller can hold it and try again. A worker is
// started only when there are fewer workers than open connections, so the thread count reaches the
// peak of open connections and stays there.
bool HttpServer::admit(Accepted& connection) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_ || open_ >= limits_.maxConnections) {
            return false;
        }
        std::size_t& ofGroup = perGroup_[connection.group];
        if (ofGroup >= limits_.maxConnectionsPerAddress) {
            return false;
        }
        ++open_;
        ++ofGroup;
        queue_.push_back(std::move(connection));
        if (workers_.size() < open_) {
            workers_.emplace_back([this] { work(); });
        }
    }
    ready_.notify_one();
    return true;
}

void HttpServer::acceptLoop() {
    // Connections that found no room wait a moment for one before they are refused: a client
    // that closes one connection and opens the next at once must not be refused because the
    // thread serving the first has not yet seen it end.
    struct Waiting {
        Accepted connection;
        SteadyClock::time_point until;
    };
    std::vector<Waiting> waiting;
    for (;;) {
        // -1 blocks until an event; with connections waiting, poll returns by the earliest expiry.
        int timeoutMs = -1;
        if (!waiting.empty()) {
            const auto first = std::min_element(
                waiting.begin(), waiting.end(),
                [](const Waiting& a, const Waiting& b) { return a.until < b.until; });
            timeoutMs = static_cast<int>(std::max<long long>(
                0, std::chrono::ceil<std::chrono::milliseconds>(first->until - SteadyClock::now())
                       .count()));
        }
        std::array<pollfd, 2> fds{{{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}}};
        const int n = ::poll(fds.data(), fds.size(), timeoutMs);
        if (n < 0 && errno != EINTR) {
            break;
        }
        // Reading empties the eventfd's counter, so the next poll blocks until a new write.
        if (n > 0 && (fds[1].revents & POLLIN) != 0) {
            std::uint64_t ignored = 0;
            (void)!::read(wakeFd_, &ignored, sizeof ignored);
        }
        {
            std::lock_guard lock(mutex_);
            if (stopping_) {
                break;
            }
        }
        const auto now = SteadyClock::now();
        // Every wake retries the waiting connections, oldest first; those whose time has passed
        // are refused.
        for (auto it = waiting.begin(); it != waiting.end();) {
            if (admit(it->connection)) {
                it = waiting.erase(it);
            } else if (now >= it->until) {
                refuseBusy(it->connection.fd);
                it = waiting.erase(it);
            } else {
                ++it;
            }
        }
        // Accepts only when the listening socket is readable; a wake or timeout alone just
        // rechecks the waiting list.
        if (n <= 0 || (fds[0].revents & POLLIN) == 0) {
            continue;
        }
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        const int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &length,
                                 SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors: give the connections being served a moment to end.
                ::poll(nullptr, 0, 100);
            }
            continue;
        }
        // The group is derived from the peer's text, so the same client always maps to the same
        // group.
        Accepted accepted{fd, textOf(peer), {}};
        accepted.group = clientGroupOf(accepted.address);
        if (admit(accepted)) {
            continue;
        }
        // Bounded like the connections themselves, and only for a moment.
        if (waiting.size() < limits_.maxConnections) {
            waiting.push_back({std::move(accepted), now + kRoomWait});
        } else {
            refuseBusy(fd);
        }
    }
    // On stop, held connections are closed without an answer.
    for (const Waiting& w : waiting) {
        ::close(w.connection.fd);
    }
}

// Gives back the slot taken in admit; a group whose count reaches 0 is removed.
void HttpServer::release(const Accepted& connection) {
    {
        std::lock_guard lock(mutex_);
        --open_;
        auto found = perGroup_.find(connection.group);
        if (found != perGroup_.end() && --found->second == 0) {
            perGroup_.erase(found);
        }
    }
    // A connection waiting for room may have it now.
    const std::uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
}

// Waits for queued connections and serves them one at a time until stop.
void HttpServer::work() {
    // Allocated once per thread and kept: a flood leaves no freed memory behind to fragment.
    Buffers buffers;
    // The input buffer exceeds maxHeadBytes by at least 4096, so the head scanner refuses an
    // oversized head before the buffer fills; e.g. maxHeadBytes 16384 gives 32 KiB.
    buffers.in.resize(std::max<std::size_t>(32 * 1024, limits_.maxHeadBytes + 4096));
    buffers.out.resize(kOutputBytes);
    for (;;) {
        Accepted connection;
        {
            std::unique_lock lock(mutex_);
            // Stopping wins over queued connections, which stop closes.
            ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (stopping_) {
                return;
            }
            connection = std::move(queue_.front());
            queue_.erase(queue_.begin());
            // Recorded so stop can shut this socket down while it is served.
            serving_.insert(connection.fd);
        }
        const int yes = 1;
        // Head and body may leave in separate writes; without this each answer would wait for
        // the client's delayed acknowledgement.
        ::setsockopt(connection.fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        bool released = false;
        // The callback releases the slot early, from finish; when finish drained instead, the slot
        // is released here after run.
        Connection(connection.fd, connection.address, limits_, handler_, buffers, [&] {
            release(connection);
            released = true;
        }).run();
        if (!released) {
            release(connection);
        }
        // The descriptor leaves serving_ under the lock before it is closed, so stop cannot shut
        // down a reused descriptor number.
        std::lock_guard lock(mutex_);
        serving_.erase(connection.fd);
        ::close(connection.fd);
    }
}

} // namespace glyphor::zcsd::detail

namespace glyphor::zcsd {

// True only when the host resolves to at least one address and every address is loopback; a
// resolution failure is returned as an error.
Result<bool> isLoopbackHost(const std::string& host) {
    detail::AddressList addresses;
    if (Result<void> resolved = detail::resolve(host, 0, addresses); !resolved) {
        return resolved.error();
    }
    for (const addrinfo* a = addresses.list; a != nullptr; a = a->ai_next) {
        if (!detail::isLoopbackAddress(a->ai_addr)) {
            return false;
        }
    }
    return addresses.list != nullptr;
}

} // namespace glyphor::zcsd
