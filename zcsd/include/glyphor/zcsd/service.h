#pragma once

#include "glyphor/base/result.h"
#include "glyphor/zcsd/keys.h"
#include "glyphor/zcsd/object_store.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// zcsd's HTTP service: signed PUT, GET (with byte ranges), HEAD and DELETE of objects in
// buckets, over an ObjectStore.
namespace glyphor::zcsd {

// What the service and each client may hold. A request's head must arrive whole within
// headerTimeout (idleTimeout for the first byte of a later request on a kept connection) and
// within the byte and line caps (414 for a longer request line, 431 for a larger head, answered
// as soon as the cap is passed). A body must arrive within bodyTimeout, an answer be taken
// within responseTimeout; either way no read or write may stall for stallTimeout, and a body
// must move at least minBytesPerSecond over each rateWindow (408 for a body too slow). At most
// maxConnections connections are served at once, and at most maxConnectionsPerAddress of them
// from one client address (an IPv6 client's whole /64); more are answered 503 and closed.
struct ServiceLimits {
    std::chrono::milliseconds headerTimeout{10000};
    std::chrono::milliseconds idleTimeout{5000}; // between requests on one connection
    std::chrono::milliseconds bodyTimeout{60000};
    std::chrono::milliseconds responseTimeout{60000}; // to write one whole response
    std::chrono::milliseconds stallTimeout{10000};
    std::uint64_t minBytesPerSecond = 8192; // 0: no minimum rate
    std::chrono::milliseconds rateWindow{5000};
    std::size_t maxConnections = 64;
    std::size_t maxConnectionsPerAddress = 16; // at most maxConnections
    std::size_t maxRequestsPerConnection = 100;
    std::size_t maxRequestLineBytes = 8192;
    std::size_t maxHeadBytes = 16384; // request line, header lines and the empty line
    std::size_t maxHeaderLines = 100;
    std::uint64_t maxObjectBytes = 16u << 20; // larger uploads get 413
    // The quota: the bytes all objects may hold together. An upload that would pass it gets
    // 507 and stores nothing; what is stored already stays as it is.
    std::uint64_t maxStoredBytes = 1ull << 30;
};

struct ServiceOptions {
    std::string host = "127.0.0.1";
    int port = 0; // 0: any free port (see Service::port)
    KeyRing keys;
    // Objects older than this are no longer served and are swept away; none when empty.
    std::optional<std::chrono::seconds> maxAge;
    ServiceLimits limits;
    // The service's clock (for "time" expiry, Date headers and ages); the system clock when empty.
    std::function<std::chrono::system_clock::time_point()> clock;
    // Receives one line per request (no line feed); standard error when empty. Called from
    // connection threads, one call at a time.
    std::function<void(std::string_view line)> log;
};

// Whether HOST (an address or a name, as --listen takes it) reaches this machine only: every
// address it resolves to is a loopback address (127.0.0.0/8, ::1).
[[nodiscard]] Result<bool> isLoopbackHost(const std::string& host);

class Service {
public:
    // Binds the address and starts serving on threads of its own.
    [[nodiscard]] static Result<std::unique_ptr<Service>> start(ServiceOptions options,
                                                                std::unique_ptr<ObjectStore> store);
    ~Service(); // stops

    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    int port() const;
    // Stops accepting, cuts open connections short and returns once every thread has ended.
    void stop();
    class Impl;

private:
    explicit Service(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace glyphor::zcsd
