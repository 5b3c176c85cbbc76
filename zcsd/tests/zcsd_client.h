#pragma once

#include "glyphor/platform/text.h"

// What the zcsd tests talk to the service with: libcurl for HTTP, plain sockets for clients
// that misbehave, and Python (hmac_sha1.py) for every signature and digest, so that no expected
// value comes from the service's own code.

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <curl/curl.h>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace zcsd_test {

inline std::int64_t nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Seconds since 1970 of an HTTP date, read the way the program reads it; -1 when it does not
// parse.
inline std::int64_t parseHttpDate(const std::string& text) {
    std::tm tm{};
    if (::strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S", &tm) == nullptr) {
        return -1;
    }
    return ::timegm(&tm);
}

// The service's JSON error body.
inline std::string errorBody(const char* code, const char* message) {
    return std::string("{\"Error\":{\"code\":\"") + code + "\",\"Message\":\"" + message + "\"}}";
}

inline std::string toHex(std::string_view bytes) {
    // Never an empty word; callers pass non-empty data.
    return bytes.empty() ? "00" : glyphor::platform::hexLower(bytes.data(), bytes.size());
}

// A python3 process running hmac_sha1.py, asked one line at a time. Thread-safe.
class Oracle {
public:
    Oracle() {
        int toChild[2];
        int fromChild[2];
        if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
        const char* argv[] = {"python3", GLYPHOR_ZCSD_SIGNER, nullptr};
        if (::posix_spawnp(&pid_, "python3", &actions, nullptr, const_cast<char**>(argv),
                           environ) != 0) {
            throw std::runtime_error("cannot start python3");
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(toChild[0]);
        ::close(fromChild[1]);
        in_ = ::fdopen(toChild[1], "w");
        out_ = ::fdopen(fromChild[0], "r");
    }
    ~Oracle() {
        std::fclose(in_);
        std::fclose(out_);
        ::waitpid(pid_, nullptr, 0);
    }

    std::string hmacSha1Base64(std::string_view key, std::string_view content) {
        return ask("hmac " + toHex(key) + " " + toHex(content));
    }
    std::string md5Hex(std::string_view data) { return ask("md5 " + toHex(data)); }
    std::string checksum(std::string_view data) { return ask("checksum " + toHex(data)); }

private:
    std::string ask(const std::string& line) {
        std::lock_guard lock(mutex_);
        std::fputs((line + "\n").c_str(), in_);
        std::fflush(in_);
        std::string answer;
        for (int c; (c = std::fgetc(out_)) != EOF && c != '\n';) {
            answer += static_cast<char>(c);
        }
        return answer;
    }

    std::mutex mutex_;
    pid_t pid_ = -1;
    FILE* in_ = nullptr;
    FILE* out_ = nullptr;
};

// Every byte but letters, digits, '-', '.' and '_' as %XX, upper-case.
inline std::string urlEscape(std::string_view text) {
    return glyphor::platform::percentEncode(text, "-._");
}

inline constexpr const char* kAccessKey = "Kx4mTq8WnLp2Rv7Ya1";
inline constexpr const char* kSecretKey = "Xq7Lm2Pw9Rt4Vb8Nc3Hd6Jf1Gk5Sz0";
inline constexpr const char* kBucket = "der-ador-02";

// What a URL signs and where it points; OBJECT starts with '/'.
struct Request {
    std::string method;
    std::string bucket = kBucket;
    std::string object;
    std::optional<std::int64_t> time; // flag T
    std::string secret = kSecretKey;
    std::string access = kAccessKey;
};

inline Request request(std::string method, std::string bucket, std::string object,
                       std::optional<std::int64_t> time = std::nullopt,
                       std::string secret = kSecretKey, std::string access = kAccessKey) {
    return Request{std::move(method), std::move(bucket), std::move(object), time,
                   std::move(secret), std::move(access)};
}

// The signed text, written out from the rules: flags, then one Name=value line per flag.
inline std::string signedContent(const Request& r) {
    std::string content = std::string(r.time ? "MBOT" : "MBO") + "\n";
    content += "Method=" + r.method + "\n";
    content += "Bucket=" + r.bucket + "\n";
    content += "Object=" + r.object + "\n";
    if (r.time) {
        content += "Time=" + std::to_string(*r.time) + "\n";
    }
    return content;
}

// "/BUCKET/OBJECT?sign=FLAGS:AK:SIG[&time=T]", laid out as the client lays it out.
inline std::string signedTarget(Oracle& oracle, const Request& r) {
    const std::string signature = oracle.hmacSha1Base64(r.secret, signedContent(r));
    std::string target = "/" + urlEscape(r.bucket) + "/" + urlEscape(r.object.substr(1));
    target += "?sign=" + std::string(r.time ? "MBOT" : "MBO") + ":" + r.access + ":" +
              urlEscape(signature);
    if (r.time) {
        target += "&time=" + std::to_string(*r.time);
    }
    return target;
}

struct Reply {
    long status = 0;
    std::map<std::string, std::string> headers; // names in lower case
    std::string body;
    std::string error; // libcurl's, when the transfer failed

    std::string header(const std::string& name) const {
        auto found = headers.find(name);
        return found == headers.end() ? std::string() : found->second;
    }
};

// Where the tests' second machine comes from: another loopback address, which zcsd counts as
// a client of its own.
inline constexpr const char* kOtherMachine = "127.0.0.2";

// One libcurl handle, reused (keep-alive) across requests from one thread; from SOURCE when
// given (an address of this machine).
class Http {
public:
    explicit Http(int port, std::string source = {})
        : base_("http://127.0.0.1:" + std::to_string(port))
        , source_(std::move(source))
        , curl_(curl_easy_init()) {}
    ~Http() { curl_easy_cleanup(curl_); }
    Http(const Http&) = delete;
    Http& operator=(const Http&) = delete;

    // BODY (when given) is uploaded with its length, or chunked when CHUNKED is set.
    Reply send(const std::string& method, const std::string& target,
               const std::optional<std::string>& body = std::nullopt,
               const std::vector<std::string>& extraHeaders = {}, bool chunked = false) {
        Reply reply;
        Upload upload{body ? std::string_view(*body) : std::string_view()};
        curl_easy_reset(curl_);
        curl_easy_setopt(curl_, CURLOPT_URL, (base_ + target).c_str());
        curl_easy_setopt(curl_, CURLOPT_PATH_AS_IS, 1L);
        curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl_, CURLOPT_TIMEOUT, 60L);
        curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &Http::collect);
        curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &reply.body);
        curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, &Http::collectHeader);
        curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &reply.headers);
        if (!source_.empty()) {
            curl_easy_setopt(curl_, CURLOPT_INTERFACE, ("host!" + source_).c_str());
        }
        if (method == "HEAD") {
            curl_easy_setopt(curl_, CURLOPT_NOBODY, 1L);
        } else if (method != "GET") {
            curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, method.c_str());
        }
        if (body) {
            curl_easy_setopt(curl_, CURLOPT_UPLOAD, 1L);
            curl_easy_setopt(curl_, CURLOPT_READFUNCTION, &Http::provide);
            curl_easy_setopt(curl_, CURLOPT_READDATA, &upload);
            curl_easy_setopt(curl_, CURLOPT_INFILESIZE_LARGE,
                             chunked ? curl_off_t(-1) : static_cast<curl_off_t>(body->size()));
        }
        curl_slist* headers = nullptr;
        for (const std::string& h : extraHeaders) {
            headers = curl_slist_append(headers, h.c_str());
        }
        curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers);
        const CURLcode code = curl_easy_perform(curl_);
        curl_slist_free_all(headers);
        if (code != CURLE_OK) {
            reply.error = curl_easy_strerror(code);
        }
        curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &reply.status);
        return reply;
    }

private:
    struct Upload {
        std::string_view data;
    };
    static size_t collect(char* data, size_t size, size_t count, void* out) {
        static_cast<std::string*>(out)->append(data, size * count);
        return size * count;
    }
    static size_t collectHeader(char* data, size_t size, size_t count, void* out) {
        std::string line(data, size * count);
        const std::size_t colon = line.find(':');
        if (colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            for (char& c : name) {
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
            std::string value = line.substr(colon + 1);
            while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) {
                value.pop_back();
            }
            (*static_cast<std::map<std::string, std::string>*>(out))[name] = value.substr(
                value.find_first_not_of(' ') == std::string::npos ? value.size()
                                                                  : value.find_first_not_of(' '));
        }
        return size * count;
    }
    static size_t provide(char* buffer, size_t size, size_t count, void* source) {
        auto* upload = static_cast<Upload*>(source);
        const size_t n = std::min(size * count, upload->data.size());
        std::memcpy(buffer, upload->data.data(), n);
        upload->data.remove_prefix(n);
        return n;
    }

    std::string base_;
    std::string source_;
    CURL* curl_;
};

// A plain TCP connection to the service, for clients libcurl will not imitate; from SOURCE
// when given (an address of this machine, such as kOtherMachine).
class RawConnection {
public:
    explicit RawConnection(int port, const char* source = nullptr) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (source != nullptr) {
            sockaddr_in from{};
            from.sin_family = AF_INET;
            ::inet_pton(AF_INET, source, &from.sin_addr);
            if (::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
                ::close(fd_);
                fd_ = -1;
                return;
            }
        }
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~RawConnection() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool connected() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    bool send(std::string_view bytes) {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }
    // Everything until the service closes, or until TIMEOUT_MS of silence.
    std::string receiveAll(int timeoutMs = 20000) {
        std::string out;
        char chunk[4096];
        for (;;) {
            pollfd pfd{fd_, POLLIN, 0};
            if (::poll(&pfd, 1, timeoutMs) <= 0) {
                return out;
            }
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) {
                closedByPeer_ = true;
                return out;
            }
            out.append(chunk, static_cast<std::size_t>(n));
        }
    }
    // True once the service has closed its side (reads end), waiting up to TIMEOUT_MS.
    bool closedWithin(int timeoutMs) {
        receiveAll(timeoutMs);
        return closedByPeer_;
    }
    // Whatever has arrived, without waiting.
    std::string receiveNow() {
        std::string out;
        char chunk[4096];
        ssize_t n;
        while ((n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT)) > 0) {
            out.append(chunk, static_cast<std::size_t>(n));
        }
        closedByPeer_ = closedByPeer_ || n == 0;
        return out;
    }
    // Sends BYTES without waiting; how many went (0 when the socket's buffer is full, -1 when
    // the connection is gone).
    ssize_t sendNow(std::string_view bytes) {
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
        }
        return n;
    }

private:
    int fd_ = -1;
    bool closedByPeer_ = false;
};

// The resident memory of process PID in KiB (VmRSS, or VmHWM for its peak); -1 when unknown.
inline long residentKiB(pid_t pid, const char* field = "VmRSS:") {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0) {
            return std::strtol(line.c_str() + std::strlen(field), nullptr, 10);
        }
    }
    return -1;
}

// The status line of an answer ("HTTP/1.1 200 OK"), or what there was.
inline std::string statusLine(const std::string& answer) {
    return answer.substr(0, answer.find("\r\n"));
}

// The body of an answer: what follows its head.
inline std::string bodyOf(const std::string& answer) {
    const std::size_t end = answer.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

} // namespace zcsd_test
