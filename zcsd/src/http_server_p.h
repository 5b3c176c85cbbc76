#pragma once

#include "glyphor/base/result.h"
#include "glyphor/zcsd/object_store.h"
#include "glyphor/zcsd/service.h"
#include "http_message_p.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

// zcsd's HTTP/1.1 front: it accepts connections, reads requests within the limits of
// ServiceLimits, hands each to a handler and writes the answer. A thread per connection, from a
// pool that grows up to the connection cap and keeps its threads (and their buffers) afterwards,
// so memory stays where the busiest moment left it and never beyond.
namespace glyphor::zcsd::detail {

struct HttpResponse {
    int status = 200;
    // Sent as they are; Content-Length and Connection are the front's.
    std::vector<std::pair<std::string, std::string>> fields;
    std::string body;                     // the body, unless a reader is set
    std::shared_ptr<ObjectReader> reader; // else contentLength bytes of it from readerOffset
    std::uint64_t readerOffset = 0;
    std::uint64_t contentLength = 0;
    bool sendBody = true; // false for HEAD: Content-Length still names the length
    bool close = false;   // no further request on this connection

    // What the log line names besides method and status.
    std::string logBucket;
    std::string logObject;
    std::uint64_t bytesReceived = 0;

    void setBody(std::string bytes, std::string_view type);
    void setStream(std::shared_ptr<ObjectReader> from, std::uint64_t offset, std::uint64_t length,
                   std::string_view type);
    void setField(std::string name, std::string value);
};

// A request's body as it arrives, decoded (chunked) and bounded in time and rate.
class RequestBody {
public:
    enum class Status {
        Data,       // piece() holds the next bytes
        End,        // the whole body has arrived
        Malformed,  // broken chunked framing: answer 400
        TooSlow,    // the time or rate limit was broken: answer 408
        Incomplete, // the client stopped sending (closed, or the service is stopping)
    };
    struct Piece {
        Status status = Status::End;
        std::string_view data; // valid until the next call
    };
    virtual ~RequestBody() = default;
    // The next piece. The first call tells a client waiting for "100 Continue" to send.
    virtual Piece next() = 0;
};

class HttpHandler {
public:
    virtual ~HttpHandler() = default;
    // Answers REQUEST from CLIENT_ADDRESS, reading its body (if any) from BODY. Called from many
    // connection threads at once. A body left unread closes the connection after the answer.
    virtual HttpResponse handle(const HttpRequest& request, const std::string& clientAddress,
                                RequestBody& body) = 0;
    // The answer to a request that could not be taken: a bad head (400, 414, 417, 431, 501,
    // 505), a head that did not arrive in time (408), no room (503). Called from any thread.
    virtual HttpResponse refuse(int status, std::string_view why) = 0;
    // Once the answer went out, or failed to: for the log. REQUEST is null when the head could
    // not be read; BYTES_SENT counts body bytes.
    virtual void finished(const HttpRequest* request, const HttpResponse& response,
                          std::uint64_t bytesSent) = 0;
};

// Where a client's connections are counted: its IPv4 address, or the /64 prefix of an IPv6
// address (one machine usually holds a whole /64). An IPv4-mapped IPv6 address counts as IPv4.
std::string clientGroupOf(std::string_view address);

class HttpServer {
public:
    HttpServer(const ServiceLimits& limits, HttpHandler& handler);
    ~HttpServer(); // stops

    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds HOST:PORT (port 0: any free one) and starts accepting on a thread of its own.
    [[nodiscard]] Result<void> start(const std::string& host, int port);
    int port() const { return port_; }
    // Stops accepting, cuts open connections short and returns once every thread has ended.
    void stop();

private:
    struct Accepted {
        int fd = -1;
        std::string address;
        std::string group;
    };

    // Queues CONNECTION for a thread when the caps leave room; false (CONNECTION untouched)
    // when they do not.
    bool admit(Accepted& connection);
    void acceptLoop();
    void work();
    void serve(const Accepted& connection);
    void release(const Accepted& connection);
    void refuseBusy(int fd);

    ServiceLimits limits_;
    HttpHandler& handler_;
    int listenFd_ = -1;
    int wakeFd_ = -1; // an eventfd that wakes the accepting thread for stop()
    int port_ = 0;
    std::thread acceptor_;

    std::mutex mutex_;
    std::condition_variable ready_;
    std::vector<Accepted> queue_;
    std::vector<std::thread> workers_;
    std::size_t open_ = 0; // accepted and not yet released: queued or being served
    std::map<std::string, std::size_t> perGroup_;
    std::set<int> serving_; // shut down by stop()
    bool stopping_ = false;
};

} // namespace glyphor::zcsd::detail
