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

// What one client may hold. A connection that has not sent a request's whole header within
// headerTimeout of the service starting to wait for it, or its whole body within bodyTimeout of
// the header, or that stalls a read or write for stallTimeout, is cut off. Connections beyond
// maxConnections are closed at once.
struct ServiceLimits {
    std::chrono::milliseconds headerTimeout{10000};
    std::chrono::milliseconds idleTimeout{5000}; // between requests on one connection
    std::chrono::milliseconds bodyTimeout{60000};
    std::chrono::milliseconds responseTimeout{60000}; // to write one whole response
    std::chrono::milliseconds stallTimeout{10000};
    std::size_t maxConnections = 32;
    std::size_t maxRequestsPerConnection = 100;
    std::uint64_t maxObjectBytes = 16u << 20; // larger uploads get 413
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
