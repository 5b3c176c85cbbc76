#include "http_server_p.h"

#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace glyphor::zcsd::detail {
namespace {

using SteadyClock = std::chrono::steady_clock;

thread_local RequestScope* t_request = nullptr;
// Set while the accepting thread runs a connection the pool has no room for.
thread_local bool t_refusing = false;

constexpr std::chrono::milliseconds kLingerTime{2000};

// Waits until SOCK is ready for EVENTS or DEADLINE passes; false on time-out or error.
bool waitFor(int sock, short events, SteadyClock::time_point deadline) {
    for (;;) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
        if (left <= 0) {
            return false;
        }
        pollfd pfd{sock, events, 0};
        const int n = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left, 60000)));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return false;
        }
        if (n > 0) {
            // A hang-up or error is "ready" too: the next read or write reports it.
            return true;
        }
    }
}

void addressOf(const sockaddr_storage& addr, std::string& ip, int& port) {
    std::array<char, INET6_ADDRSTRLEN> text{};
    if (addr.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(addr);
        ::inet_ntop(AF_INET, &in.sin_addr, text.data(), text.size());
        port = ntohs(in.sin_port);
    } else if (addr.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(addr);
        ::inet_ntop(AF_INET6, &in6.sin6_addr, text.data(), text.size());
        port = ntohs(in6.sin6_port);
    }
    ip = text.data();
}

// A socket stream whose reads and writes give up at the deadline of the phase they are in, not
// only after a quiet spell: the request header, the request body, the response.
class DeadlineStream final : public httplib::Stream {
public:
    DeadlineStream(int sock, const ServiceLimits& limits)
        : sock_(sock)
        , limits_(limits) {}

    void startRequest(SteadyClock::time_point headerDeadline) {
        readDeadline_ = headerDeadline;
        writing_ = false;
    }
    void startBody() {
        readDeadline_ = SteadyClock::now() + limits_.bodyTimeout;
        writing_ = false;
    }
    // True when request bytes are waiting (or the peer hung up) before DEADLINE.
    bool waitForData(SteadyClock::time_point deadline) {
        return begin_ < end_ || waitFor(sock_, POLLIN, deadline);
    }
    // Reads and drops what the client still sends, until it closes or DEADLINE passes.
    void drain(SteadyClock::time_point deadline) {
        std::array<char, 16384> sink{};
        while (waitFor(sock_, POLLIN, deadline)) {
            const ssize_t n = ::recv(sock_, sink.data(), sink.size(), 0);
            if (n <= 0 && !(n < 0 && errno == EINTR)) {
                return;
            }
        }
    }

    bool is_readable() const override {
        return begin_ < end_ || waitFor(sock_, POLLIN, readStop());
    }
    bool is_writable() const override { return waitFor(sock_, POLLOUT, writeStop()); }

    ssize_t read(char* ptr, size_t size) override {
        writing_ = false;
        if (begin_ == end_) {
            if (!waitFor(sock_, POLLIN, readStop())) {
                return -1;
            }
            if (size >= buffer_.size()) {
                return receive(ptr, size);
            }
            const ssize_t n = receive(buffer_.data(), buffer_.size());
            if (n <= 0) {
                return n;
            }
            begin_ = 0;
            end_ = static_cast<std::size_t>(n);
        }
        const std::size_t n = std::min(size, end_ - begin_);
        std::memcpy(ptr, buffer_.data() + begin_, n);
        begin_ += n;
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char* ptr, size_t size) override {
        if (!writing_) {
            writing_ = true;
            writeDeadline_ = SteadyClock::now() + limits_.responseTimeout;
        }
        if (!waitFor(sock_, POLLOUT, writeStop())) {
            return -1;
        }
        for (;;) {
            const ssize_t n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            return n;
        }
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage addr{};
        socklen_t length = sizeof addr;
        if (::getpeername(sock_, reinterpret_cast<sockaddr*>(&addr), &length) == 0) {
            addressOf(addr, ip, port);
        }
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage addr{};
        socklen_t length = sizeof addr;
        if (::getsockname(sock_, reinterpret_cast<sockaddr*>(&addr), &length) == 0) {
            addressOf(addr, ip, port);
        }
    }
    socket_t socket() const override { return sock_; }

private:
    SteadyClock::time_point readStop() const {
        return std::min(readDeadline_, SteadyClock::now() + limits_.stallTimeout);
    }
    SteadyClock::time_point writeStop() const {
        return std::min(writeDeadline_, SteadyClock::now() + limits_.stallTimeout);
    }
    ssize_t receive(char* ptr, std::size_t size) {
        for (;;) {
            const ssize_t n = ::recv(sock_, ptr, size, 0);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            return n;
        }
    }

    int sock_;
    ServiceLimits limits_;
    SteadyClock::time_point readDeadline_ = SteadyClock::now();
    SteadyClock::time_point writeDeadline_ = SteadyClock::now();
    bool writing_ = false;
    std::array<char, 16384> buffer_{};
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

// One thread per connection up to the cap. A connection beyond it is still handed to its job
// (that is the only way to its socket), but on the accepting thread and flagged, so the job
// closes it at once.
class ConnectionPool final : public httplib::TaskQueue {
public:
    explicit ConnectionPool(std::size_t threads) {
        threads_.reserve(threads);
        for (std::size_t i = 0; i < threads; ++i) {
            threads_.emplace_back([this] { work(); });
        }
    }
    ~ConnectionPool() override { shutdown(); }

    void enqueue(std::function<void()> fn) override {
        {
            std::lock_guard lock(mutex_);
            if (!stopping_ && jobs_.size() + busy_ < threads_.size()) {
                jobs_.push_back(std::move(fn));
                ready_.notify_one();
                return;
            }
        }
        t_refusing = true;
        fn();
        t_refusing = false;
    }

    void shutdown() override {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        ready_.notify_all();
        for (std::thread& thread : threads_) {
            if (thread.joinable()) {
                thread.join();
            }
        }
    }

private:
    void work() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
                if (jobs_.empty()) {
                    return;
                }
                job = std::move(jobs_.front());
                jobs_.pop_front();
                ++busy_;
            }
            job();
            std::lock_guard lock(mutex_);
            --busy_;
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> jobs_;
    std::size_t busy_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

constexpr std::string_view kBusyAnswer =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\n"
    "Content-Length: 57\r\nConnection: close\r\n\r\n"
    "{\"Error\":{\"code\":\"-10\",\"Message\":\"too many connections\"}}";
static_assert(kBusyAnswer.size() - kBusyAnswer.find("\r\n\r\n") - 4 == 57);

} // namespace

RequestScope* currentRequest() {
    return t_request;
}

BoundedServer::BoundedServer(const ServiceLimits& limits)
    : limits_(limits) {
    new_task_queue = [threads = limits.maxConnections] { return new ConnectionPool(threads); };
    // Only for the Keep-Alive header httplib writes; the connection loop below enforces them.
    set_keep_alive_max_count(limits.maxRequestsPerConnection);
    set_keep_alive_timeout(std::chrono::ceil<std::chrono::seconds>(limits.idleTimeout).count());
    set_payload_max_length(limits.maxObjectBytes);
    // httplib's default adds SO_REUSEPORT, which would let a second zcsd share the port and
    // take half of the requests; the address alone may be reused (a restart within TIME_WAIT).
    set_socket_options([](socket_t sock) {
        const int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
}

BoundedServer::~BoundedServer() = default;

void BoundedServer::widenBacklog() {
    const socket_t sock = svr_sock_;
    if (sock != INVALID_SOCKET) {
        ::listen(sock, SOMAXCONN);
    }
}

void BoundedServer::shutdownAll() {
    stop();
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (int sock : open_) {
        ::shutdown(sock, SHUT_RDWR);
    }
}

bool BoundedServer::process_and_close_socket(socket_t sock) {
    bool serve = !t_refusing;
    if (serve) {
        std::lock_guard lock(mutex_);
        serve = !stopping_ && open_.insert(sock).second;
    }
    if (!serve) {
        (void)::send(sock, kBusyAnswer.data(), kBusyAnswer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        ::close(sock);
        return true;
    }
    // Headers and body leave in separate writes; without this each answer waits for the
    // client's delayed acknowledgement.
    const int yes = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    serveConnection(sock);
    {
        std::lock_guard lock(mutex_);
        open_.erase(sock);
    }
    ::close(sock);
    return true;
}

void BoundedServer::serveConnection(int sock) {
    DeadlineStream stream(sock, limits_);
    bool unread = false;
    for (std::size_t served = 0; served < limits_.maxRequestsPerConnection; ++served) {
        const auto start = SteadyClock::now();
        stream.startRequest(start + limits_.headerTimeout);
        const auto idleUntil = served == 0
                                   ? start + limits_.headerTimeout
                                   : start + std::min(limits_.idleTimeout, limits_.headerTimeout);
        if (!stream.waitForData(idleUntil)) {
            break;
        }
        RequestScope scope;
        t_request = &scope;
        const bool lastRequest = served + 1 == limits_.maxRequestsPerConnection || !is_running();
        bool clientCloses = false;
        const bool ok =
            process_request(stream, lastRequest, clientCloses, [&](httplib::Request& request) {
                // The handlers answer ranges themselves, checked against the object's size.
                request.ranges.clear();
                stream.startBody();
            });
        t_request = nullptr;
        if (!ok || lastRequest || clientCloses || scope.closeAfter) {
            unread = !ok || scope.closeAfter;
            break;
        }
    }
    // Half-close, then take what the client still sends, so that a client sending a body we
    // refused reads our answer instead of a reset.
    ::shutdown(sock, SHUT_WR);
    bool stopping = false;
    {
        std::lock_guard lock(mutex_);
        stopping = stopping_;
    }
    if (unread && !stopping) {
        stream.drain(SteadyClock::now() + kLingerTime);
    }
}

} // namespace glyphor::zcsd::detail
