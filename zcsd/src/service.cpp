#include "glyphor/zcsd/service.h"

#include "glyphor/platform/text.h"
#include "glyphor/zcsd/request_signature.h"
#include "glyphor/zcsd/request_target.h"
#include "http_server_p.h"
#include "service_p.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

namespace glyphor::zcsd {

using Clock = std::chrono::system_clock;

namespace detail {
namespace {

bool endsWithNoCase(std::string_view text, std::string_view suffix) {
    if (text.size() < suffix.size()) {
        return false;
    }
    text.remove_prefix(text.size() - suffix.size());
    return std::equal(text.begin(), text.end(), suffix.begin(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == b;
    });
}

} // namespace

std::string logTime(Clock::time_point when) {
    const std::time_t seconds = Clock::to_time_t(when);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    return text;
}

RangeAnswer resolveRange(std::string_view header, std::uint64_t size) {
    using Kind = RangeAnswer::Kind;
    constexpr std::string_view kUnit = "bytes=";
    if (header.size() <= kUnit.size() ||
        !std::equal(kUnit.begin(), kUnit.end(), header.begin(), [](char a, char b) {
            return a == std::tolower(static_cast<unsigned char>(b));
        })) {
        return {};
    }
    std::string_view spec = header.substr(kUnit.size());
    const std::size_t dash = spec.find('-');
    if (dash == std::string_view::npos || spec.find(',') != std::string_view::npos) {
        return {};
    }
    const std::string_view firstText = spec.substr(0, dash);
    const std::string_view lastText = spec.substr(dash + 1);
    if (firstText.empty()) {
        const std::optional<std::uint64_t> suffix = platform::parseNumber<std::uint64_t>(lastText);
        if (!suffix) {
            return {};
        }
        if (*suffix == 0 || size == 0) {
            return {Kind::Unsatisfiable};
        }
        const std::uint64_t length = std::min(*suffix, size);
        return {Kind::Part, size - length, length};
    }
    const std::optional<std::uint64_t> first = platform::parseNumber<std::uint64_t>(firstText);
    std::optional<std::uint64_t> last = lastText.empty()
                                            ? std::optional<std::uint64_t>(UINT64_MAX)
                                            : platform::parseNumber<std::uint64_t>(lastText);
    if (!first || !last || *last < *first) {
        return {};
    }
    if (*first >= size) {
        return {Kind::Unsatisfiable};
    }
    return {Kind::Part, *first, std::min(*last, size - 1) - *first + 1};
}

std::string httpDate(Clock::time_point when) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t seconds = Clock::to_time_t(when);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char text[64];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[utc.tm_wday % 7],
                  utc.tm_mday, kMonths[utc.tm_mon % 12], utc.tm_year + 1900, utc.tm_hour,
                  utc.tm_min, utc.tm_sec);
    return text;
}

std::string_view contentTypeFor(std::string_view object) {
    if (endsWithNoCase(object, ".html") || endsWithNoCase(object, ".htm")) {
        return "text/html; charset=utf-8";
    }
    if (endsWithNoCase(object, ".txt")) {
        return "text/plain; charset=utf-8";
    }
    return "application/octet-stream";
}

std::string logField(std::string_view name) {
    if (name.empty()) {
        return "-";
    }
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : name) {
        const auto c = static_cast<unsigned char>(ch);
        if (c > 0x20 && c < 0x7F && c != '%') {
            out += ch;
        } else {
            out += '%';
            out += kDigits[c >> 4];
            out += kDigits[c & 0x0F];
        }
    }
    return out;
}

} // namespace detail

namespace {

// The answers of this service. Codes are strings in the error body; "-2" with
// "match object failed" is the one clients act on (a fast put found no matching content).
struct Failure {
    int status;
    const char* code;
    const char* message;
};
constexpr Failure kBadRequest{400, "-1", "bad request"};
constexpr Failure kNoMatch{404, "-2", "match object failed"};
constexpr Failure kSignatureMissing{403, "-3", "signature missing"};
constexpr Failure kSignatureMalformed{403, "-3", "signature malformed"};
constexpr Failure kUnknownKey{403, "-3", "unknown access key"};
constexpr Failure kSignatureMismatch{403, "-3", "signature does not match"};
constexpr Failure kSignatureExpired{403, "-3", "signature expired"};
constexpr Failure kNotFound{404, "-4", "no such object"};
constexpr Failure kTooLarge{413, "-5", "object too large"};
constexpr Failure kMethodNotAllowed{405, "-6", "method not allowed"};
constexpr Failure kRangeNotSatisfiable{416, "-7", "range not satisfiable"};
constexpr Failure kIncomplete{408, "-8", "request body incomplete"};
constexpr Failure kStorageFailed{500, "-9", "storage failed"};
constexpr Failure kStorageUnavailable{503, "-12", "storage unavailable"};
constexpr Failure kNoBodyTaken{400, "-1", "only PUT takes a request body"};
constexpr Failure kNamesRequired{400, "-1", "a bucket and an object name are required"};

constexpr std::size_t kReadChunkBytes = 64 * 1024;

// Pages are shown, never run: no scripts, plugins, forms or frames; only their own inline
// styles and inline pictures. The signed address must not leak through a Referer.
const httplib::Headers kResponseHeaders = {
    {"Content-Security-Policy",
     "default-src 'none'; style-src 'unsafe-inline'; img-src data:; base-uri 'none'; "
     "form-action 'none'; frame-ancestors 'none'; sandbox"},
    {"X-Content-Type-Options", "nosniff"},
    {"X-Frame-Options", "DENY"},
    {"Referrer-Policy", "no-referrer"},
    // A withdrawn page must not come back from a cache.
    {"Cache-Control", "no-store"},
    {"Server", "zcsd"},
};

std::string errorBody(const Failure& failure) {
    return std::string("{\"Error\":{\"code\":\"") + failure.code + "\",\"Message\":\"" +
           failure.message + "\"}}";
}

void answer(httplib::Response& response, const Failure& failure) {
    response.status = failure.status;
    response.set_content(errorBody(failure), "application/json; charset=utf-8");
}

const Failure& failureFor(SignatureCheck check) {
    switch (check) {
    case SignatureCheck::Missing:
        return kSignatureMissing;
    case SignatureCheck::Malformed:
        return kSignatureMalformed;
    case SignatureCheck::UnknownKey:
        return kUnknownKey;
    case SignatureCheck::Expired:
        return kSignatureExpired;
    case SignatureCheck::Mismatch:
    case SignatureCheck::Ok:
        break;
    }
    return kSignatureMismatch;
}

bool carriesBody(const httplib::Request& request) {
    const std::string length = request.get_header_value("Content-Length");
    return request.has_header("Transfer-Encoding") || (!length.empty() && length != "0");
}

detail::RequestScope& scope() {
    static thread_local detail::RequestScope outside;
    detail::RequestScope* current = detail::currentRequest();
    return current != nullptr ? *current : outside;
}

// A request that passed the checks every method shares.
struct Checked {
    ObjectKey key;
    RequestTarget target;
};

} // namespace

class Service::Impl {
public:
    Impl(ServiceOptions options, std::unique_ptr<ObjectStore> store)
        : options_(std::move(options))
        , store_(std::move(store))
        , server_(options_.limits) {
        if (!options_.clock) {
            options_.clock = [] { return Clock::now(); };
        }
        if (!options_.log) {
            options_.log = [](std::string_view line) {
                std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
            };
        }
        server_.set_default_headers(kResponseHeaders);
        server_.set_pre_routing_handler(
            [this](const httplib::Request& request, httplib::Response& response) {
                if (request.method == "PUT") {
                    return httplib::Server::HandlerResponse::Unhandled;
                }
                handleWithoutBody(request, response);
                return httplib::Server::HandlerResponse::Handled;
            });
        server_.Put(".*", [this](const httplib::Request& request, httplib::Response& response,
                                 const httplib::ContentReader& reader) {
            handlePut(request, response, reader);
        });
        server_.set_expect_100_continue_handler(
            [this](const httplib::Request& request, httplib::Response& response) {
                return expectContinue(request, response);
            });
        // Answers httplib makes itself (a request line or header it cannot parse, 414, 416)
        // get the same error body; their status stays. What follows such a request on the
        // connection cannot be trusted to start a new one.
        server_.set_error_handler([this](const httplib::Request&, httplib::Response& response) {
            if (response.body.empty()) {
                const int status = response.status;
                answer(response, status == 413 ? kTooLarge : kBadRequest);
                response.status = status;
                response.set_header("Connection", "close");
                scope().closeAfter = true;
            }
            stamp(response);
        });
        server_.set_exception_handler(
            [this](const httplib::Request&, httplib::Response& response, std::exception_ptr) {
                answer(response, kStorageFailed);
                stamp(response);
                scope().closeAfter = true;
            });
        server_.set_logger(
            [this](const httplib::Request& request, const httplib::Response& response) {
                logRequest(request, response);
            });
    }

    ~Impl() { stop(); }

    Result<void> start() {
        const ServiceOptions& o = options_;
        if (o.port == 0) {
            port_ = server_.bind_to_any_port(o.host);
        } else if (server_.bind_to_port(o.host, o.port)) {
            port_ = o.port;
        }
        if (port_ <= 0) {
            const int err = errno;
            return makeError("cannot listen on " + o.host + ":" + std::to_string(o.port) + ": " +
                             std::strerror(err));
        }
        server_.widenBacklog();
        listener_ = std::thread([this] { server_.listen_after_bind(); });
        // httplib ignores a stop before its loop runs; wait until it does.
        for (int i = 0; i < 5000 && !server_.is_running(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (o.maxAge) {
            sweeper_ = std::thread([this] { sweepPeriodically(); });
        }
        return {};
    }

    void stop() {
        {
            std::lock_guard lock(sweepMutex_);
            if (stopped_) {
                return;
            }
            stopped_ = true;
        }
        sweepWake_.notify_all();
        server_.shutdownAll();
        if (listener_.joinable()) {
            listener_.join();
        }
        if (sweeper_.joinable()) {
            sweeper_.join();
        }
    }

    int port() const { return port_; }

private:
    void sweep() {
        Result<std::size_t> removed = store_->sweep(options_.clock() - *options_.maxAge);
        if (!removed) {
            writeLog("sweep failed: " + removed.error().message);
        } else if (*removed > 0) {
            writeLog("swept " + std::to_string(*removed) + " objects older than " +
                     std::to_string(options_.maxAge->count()) + " s");
        }
    }

    void sweepPeriodically() {
        const auto interval = std::clamp<std::chrono::seconds>(
            *options_.maxAge / 10, std::chrono::seconds(1), std::chrono::seconds(60));
        std::unique_lock lock(sweepMutex_);
        while (!stopped_) {
            lock.unlock();
            sweep();
            lock.lock();
            sweepWake_.wait_for(lock, interval, [this] { return stopped_; });
        }
    }

    void stamp(httplib::Response& response) {
        if (!response.has_header("Date")) {
            response.set_header("Date", detail::httpDate(options_.clock()));
        }
    }

    void fail(httplib::Response& response, const Failure& failure) {
        answer(response, failure);
        stamp(response);
    }

    std::int64_t nowSeconds() const {
        return std::chrono::duration_cast<std::chrono::seconds>(options_.clock().time_since_epoch())
            .count();
    }

    // Parses and authenticates; on failure fills RESPONSE and returns nullopt.
    std::optional<Checked> check(const httplib::Request& request, httplib::Response& response,
                                 std::uint64_t contentBytes) {
        Result<RequestTarget> target = parseRequestTarget(request.target);
        if (!target) {
            fail(response, kBadRequest);
            return std::nullopt;
        }
        scope().bucket = target->bucket;
        scope().object = target->object;
        const RequestFacts facts{request.method, request.remote_addr, contentBytes, nowSeconds()};
        const SignatureCheck signature = checkSignature(*target, facts, options_.keys);
        if (signature != SignatureCheck::Ok) {
            fail(response, failureFor(signature));
            return std::nullopt;
        }
        if (target->bucket.empty() || target->object.size() < 2) {
            fail(response, kNamesRequired);
            return std::nullopt;
        }
        Checked checked{ObjectKey{target->bucket, target->object}, std::move(*target)};
        return checked;
    }

    bool expired(const ObjectInfo& info) const {
        return options_.maxAge && info.modified + *options_.maxAge < options_.clock();
    }

    void handleWithoutBody(const httplib::Request& request, httplib::Response& response) {
        const std::string& method = request.method;
        if (method != "GET" && method != "HEAD" && method != "DELETE") {
            scope().closeAfter = carriesBody(request);
            fail(response, kMethodNotAllowed);
            response.set_header("Allow", "GET, HEAD, PUT, DELETE");
            return;
        }
        if (carriesBody(request)) {
            scope().closeAfter = true;
            fail(response, kNoBodyTaken);
            return;
        }
        std::optional<Checked> checked = check(request, response, 0);
        if (!checked) {
            return;
        }
        if (method == "DELETE") {
            Result<bool> removed = store_->remove(checked->key);
            if (!removed) {
                storageFailed(response, removed.error());
            } else if (!*removed) {
                fail(response, kNotFound);
            } else {
                response.status = 200;
                stamp(response);
            }
            return;
        }
        serve(request, response, checked->key);
    }

    void serve(const httplib::Request& request, httplib::Response& response, const ObjectKey& key) {
        const std::string type(detail::contentTypeFor(key.object));
        if (request.method == "HEAD") {
            Result<std::optional<ObjectInfo>> info = store_->head(key);
            if (!info) {
                storageFailed(response, info.error());
                return;
            }
            if (!*info || expired(**info)) {
                fail(response, kNotFound);
                return;
            }
            describe(response, **info);
            response.status = 200;
            // Only the length is written for HEAD; the provider never runs.
            setBody(response, (*info)->sizeBytes, type, nullptr, 0);
            return;
        }
        Result<std::unique_ptr<ObjectReader>> opened = store_->get(key);
        if (!opened) {
            storageFailed(response, opened.error());
            return;
        }
        if (!*opened || expired((*opened)->info())) {
            fail(response, kNotFound);
            return;
        }
        std::shared_ptr<ObjectReader> reader = std::move(*opened);
        const std::uint64_t size = reader->info().sizeBytes;
        const detail::RangeAnswer range =
            detail::resolveRange(request.get_header_value("Range"), size);
        describe(response, reader->info());
        switch (range.kind) {
        case detail::RangeAnswer::Kind::Unsatisfiable:
            fail(response, kRangeNotSatisfiable);
            response.set_header("Content-Range", "bytes */" + std::to_string(size));
            return;
        case detail::RangeAnswer::Kind::Part:
            response.status = 206;
            response.set_header("Content-Range",
                                "bytes " + std::to_string(range.first) + "-" +
                                    std::to_string(range.first + range.length - 1) + "/" +
                                    std::to_string(size));
            setBody(response, range.length, type, reader, range.first);
            return;
        case detail::RangeAnswer::Kind::Whole:
            response.status = 200;
            setBody(response, size, type, reader, 0);
            return;
        }
    }

    void describe(httplib::Response& response, const ObjectInfo& info) {
        stamp(response);
        response.set_header("Last-Modified", detail::httpDate(info.modified));
        response.set_header("Accept-Ranges", "bytes");
    }

    // The body: LENGTH bytes of READER from FIRST on, read as they are sent.
    void setBody(httplib::Response& response, std::uint64_t length, const std::string& type,
                 std::shared_ptr<ObjectReader> reader, std::uint64_t first) {
        if (length == 0) {
            response.set_content("", type);
            return;
        }
        response.set_content_provider(
            static_cast<std::size_t>(length), type,
            [this, reader, first](std::size_t offset, std::size_t size, httplib::DataSink& sink) {
                if (!reader) {
                    return false;
                }
                std::string chunk(std::min(size, kReadChunkBytes), '\0');
                Result<std::size_t> got =
                    reader->readAt(first + offset, chunk.data(), chunk.size());
                if (!got || *got == 0) {
                    if (!got) {
                        writeLog("read failed: " + got.error().message);
                    }
                    return false;
                }
                scope().bytes += *got;
                return sink.write(chunk.data(), *got);
            });
    }

    void storageFailed(httplib::Response& response, const Error& error) {
        writeLog("storage failed: " + error.message);
        // A store that cannot be reached now may be back in a moment: the client may retry.
        if (isStoreUnavailable(error)) {
            fail(response, kStorageUnavailable);
            response.set_header("Retry-After", "1");
        } else {
            fail(response, kStorageFailed);
        }
    }

    // Everything a PUT is refused for before its body is read.
    std::optional<Checked> checkPut(const httplib::Request& request, httplib::Response& response) {
        std::uint64_t contentBytes = 0;
        if (request.has_header("Content-Length")) {
            std::optional<std::uint64_t> declared =
                platform::parseNumber<std::uint64_t>(request.get_header_value("Content-Length"));
            if (!declared) {
                fail(response, kBadRequest);
                return std::nullopt;
            }
            contentBytes = *declared;
        }
        std::optional<Checked> checked = check(request, response, contentBytes);
        if (checked && !checked->target.single(protocol::kFastPutVersionParameter) &&
            contentBytes > options_.limits.maxObjectBytes) {
            fail(response, kTooLarge);
            return std::nullopt;
        }
        return checked;
    }

    int expectContinue(const httplib::Request& request, httplib::Response& response) {
        if (request.method == "PUT" && !checkPut(request, response)) {
            scope().closeAfter = true;
            response.set_header("Connection", "close");
            return response.status;
        }
        return 100;
    }

    void handlePut(const httplib::Request& request, httplib::Response& response,
                   const httplib::ContentReader& reader) {
        std::optional<Checked> checked = checkPut(request, response);
        if (!checked) {
            scope().closeAfter = true;
            return;
        }
        if (checked->target.count(protocol::kFastPutVersionParameter) > 0) {
            fastPut(response, *checked, reader);
            return;
        }
        Result<std::unique_ptr<ObjectWriter>> writer = store_->put(checked->key);
        if (!writer) {
            scope().closeAfter = true;
            storageFailed(response, writer.error());
            return;
        }
        std::uint64_t total = 0;
        bool tooLarge = false;
        std::optional<Error> writeError;
        const bool complete = reader([&](const char* data, std::size_t size) {
            if (total + size > options_.limits.maxObjectBytes) {
                tooLarge = true;
                return false;
            }
            if (Result<void> written = (*writer)->append(std::string_view(data, size)); !written) {
                writeError = written.error();
                return false;
            }
            total += size;
            scope().bytes = total;
            return true;
        });
        if (tooLarge || writeError || !complete) {
            scope().closeAfter = true;
            if (tooLarge) {
                fail(response, kTooLarge);
            } else if (writeError) {
                storageFailed(response, *writeError);
            } else {
                fail(response, kIncomplete);
            }
            return;
        }
        if (Result<void> committed = (*writer)->commit(); !committed) {
            storageFailed(response, committed.error());
            return;
        }
        response.status = 200;
        stamp(response);
    }

    // A put that names its content by digest instead of sending it; stored only when some
    // object already holds that content. A digest that does not parse matches nothing, so the
    // client falls back to a plain upload.
    void fastPut(httplib::Response& response, const Checked& checked,
                 const httplib::ContentReader& reader) {
        std::uint64_t ignored = 0;
        const bool complete = reader([&](const char*, std::size_t size) {
            ignored += size;
            return ignored <= options_.limits.maxObjectBytes;
        });
        if (!complete) {
            scope().closeAfter = true;
            fail(response, ignored > options_.limits.maxObjectBytes ? kTooLarge : kIncomplete);
            return;
        }
        const std::optional<ContentDigest> digest = digestOf(checked.target);
        if (!digest) {
            fail(response, kNoMatch);
            return;
        }
        Result<bool> stored = store_->putExisting(checked.key, *digest);
        if (!stored) {
            storageFailed(response, stored.error());
        } else if (!*stored) {
            fail(response, kNoMatch);
        } else {
            response.status = 200;
            stamp(response);
        }
    }

    static std::optional<ContentDigest> digestOf(const RequestTarget& target) {
        const std::optional<std::string_view> md5 = target.single(protocol::kContentMd5Parameter);
        const std::optional<std::string_view> length =
            target.single(protocol::kContentLengthParameter);
        const std::optional<std::string_view> checksum =
            target.single(protocol::kContentChecksumParameter);
        if (!md5 || !length || !checksum) {
            return std::nullopt;
        }
        return protocol::parseContentDigest(*md5, *length, *checksum);
    }

    void logRequest(const httplib::Request& request, const httplib::Response& response) {
        const detail::RequestScope& current = scope();
        writeLog(detail::logField(request.method) + " " + detail::logField(current.bucket) + " " +
                 detail::logField(current.object) + " " + std::to_string(response.status) + " " +
                 std::to_string(current.bytes));
    }

    void writeLog(const std::string& line) {
        const std::string stamped = detail::logTime(options_.clock()) + " " + line;
        std::lock_guard lock(logMutex_);
        options_.log(stamped);
    }

    ServiceOptions options_;
    std::unique_ptr<ObjectStore> store_;
    detail::BoundedServer server_;
    int port_ = -1;
    std::thread listener_;
    std::thread sweeper_;
    std::mutex sweepMutex_;
    std::condition_variable sweepWake_;
    bool stopped_ = false;
    std::mutex logMutex_;
};

Service::Service(std::unique_ptr<Impl> impl)
    : impl_(std::move(impl)) {}

Service::~Service() = default;

Result<std::unique_ptr<Service>> Service::start(ServiceOptions options,
                                                std::unique_ptr<ObjectStore> store) {
    auto impl = std::make_unique<Impl>(std::move(options), std::move(store));
    if (Result<void> started = impl->start(); !started) {
        return started.error();
    }
    return std::unique_ptr<Service>(new Service(std::move(impl)));
}

int Service::port() const {
    return impl_->port();
}

void Service::stop() {
    impl_->stop();
}

} // namespace glyphor::zcsd
