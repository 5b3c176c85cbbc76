#pragma once

#include "glyphor/zcsd/service.h"

#include <httplib.h>
#include <mutex>
#include <set>
#include <string>

// cpp-httplib reads a request with a time-out per read only, so a client sending one byte a
// second holds a worker forever, and its pool queues connections without limit. This server
// runs httplib's request parsing and routing over a stream of its own that bounds the whole
// time of each phase, and a pool that closes connections beyond the cap.
namespace glyphor::zcsd::detail {

// What the request on this thread has done, for its log line and for the connection loop.
struct RequestScope {
    std::string bucket;
    std::string object;
    std::uint64_t bytes = 0; // body bytes taken in or sent out
    bool closeAfter = false; // the connection cannot carry another request (body left unread)
};

// The scope of the request being served on the calling thread; null outside one.
RequestScope* currentRequest();

class BoundedServer final : public httplib::Server {
public:
    explicit BoundedServer(const ServiceLimits& limits);
    ~BoundedServer() override;

    // Stops accepting and cuts every open connection short.
    void shutdownAll();
    // Lets connections queue beyond httplib's built-in backlog of 5 until they are accepted;
    // call after binding. A burst of clients otherwise waits for SYN retransmissions (1 s+).
    void widenBacklog();

private:
    bool process_and_close_socket(socket_t sock) override;
    void serveConnection(int sock);

    ServiceLimits limits_;
    std::mutex mutex_;
    std::set<int> open_; // sockets being served; shut down by shutdownAll
    bool stopping_ = false;
};

} // namespace glyphor::zcsd::detail
