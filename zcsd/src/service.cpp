/*
 * An HTTP object service over an ObjectStore. The server calls handle for each parsed request,
 * refuse for requests it turns away itself, and finished once a response has gone out, which
 * writes one log line. handle checks, in order, the method, whether a body is allowed, the target,
 * the signature and the names, then sends the request to put (plain or fast), remove or serve
 * (HEAD, a whole GET or one range). While an upload runs, its bytes count against the quota
 * through reserved_ and QuotaHold. When maxAge is set, a sweeper thread removes old objects until
 * stop, and reads treat older objects as absent even before a sweep.
 */
#include "glyphor/zcsd/service.h"

#include "glyphor/platform/text.h"
#include "glyphor/protocol/content_digest.h"
#include "glyphor/zcsd/request_signature.h"
#include "glyphor/zcsd/request_target.h"
#include "http_server_p.h"
#include "service_p.h"

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace glyphor::zcsd {

using Clock = std::chrono::system_clock;

namespace detail {
namespace {

// SUFFIX must already be lower case, since only TEXT is folded: "Page.HTML" ends with ".html", but
// a suffix of ".HTML" would match nothing.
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

// UTC, whole seconds only (fractions are dropped); e.g. 2026-12-13T10:00:00Z.
std::string logTime(Clock::time_point when) {
    const std::time_t seconds = Clock::to_time_t(when);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    return text;
}

// Takes one "bytes=" range against an object of SIZE bytes. For SIZE 1000: "bytes=-300" is Part
// 700+300, "bytes=100-" is Part 100+900, "bytes=1000-" and "bytes=-0" are Unsatisfiable. Any
// header that does not parse, a list with ',', a bare "bytes=" or "bytes=5-3" gets the same
// default answer as an absent header, so the range is ignored.
RangeAnswer resolveRange(std::string_view header, std::uint64_t size) {
    using Kind = RangeAnswer::Kind;
    constexpr std::string_view kUnit = "bytes=";
    // The unit is matched case-insensitively by folding the header's bytes, so "Bytes=" is
    // accepted.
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
        // An empty object has no last byte, so any suffix range is unsatisfiable on it.
        if (*suffix == 0 || size == 0) {
            return {Kind::Unsatisfiable};
        }
        const std::uint64_t length = std::min(*suffix, size);
        return {Kind::Part, size - length, length};
    }
    const std::optional<std::uint64_t> first = platform::parseNumber<std::uint64_t>(firstText);
    // An open end becomes UINT64_MAX so that the min below clamps it to the last byte.
    std::optional<std::uint64_t> last = lastText.empty()
                                            ? std::optional<std::uint64_t>(UINT64_MAX)
                                            : platform::parseNumber<std::uint64_t>(lastText);
    if (!first || !last || *last < *first) {
        return {};
    }
    if (*first >= size) {
        return {Kind::Unsatisfiable};
    }
    // Clamping the end to SIZE - 1 means "bytes=900-5000" on 1000 bytes gives first 900, length
    // 100.
    return {Kind::Part, *first, std::min(*last, size - 1) - *first + 1};
}

// The HTTP date format, e.g. "Sun, 13 Dec 2026 10:00:00 GMT", used by Date and Last-Modified.
std::string httpDate(Clock::time_point when) {
    // strftime_l in the C locale gives English day and month names whatever the process's
    // locale says; made once, never freed (a thread may format a date until the very end).
    static const locale_t cLocale = ::newlocale(LC_ALL_MASK, "C", locale_t(nullptr));
    const std::time_t seconds = Clock::to_time_t(when);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char text[64];
    const std::size_t length =
        ::strftime_l(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc, cLocale);
    return std::string(text, length);
}

// Chosen only by suffix, case-insensitively: "/a/INDEX.HTM" is served as HTML and "/notes.TXT" as
// text; every other name is an opaque byte stream.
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
    // "-" keeps the number of space-separated fields in a log line fixed when a name is absent.
    if (name.empty()) {
        return "-";
    }
    // Printable ASCII stays readable; blanks, controls, '%' and bytes beyond ASCII become %XX,
    // so a name can neither break the line nor pass for another.
    return platform::percentEncode(name, "!\"#$&'()*+,-./:;<=>?@[\\]^_`{|}~");
}

} // namespace detail

namespace {

using detail::HttpRequest;
using detail::HttpResponse;
using detail::RequestBody;

// The answers of this service. Codes are strings in the error body; "-2" with
// "match object failed" is the one clients act on (a fast put found no matching content).
struct Failure {
    int status;
    const char* code;
    const char* message;
};
// Several failures share a code and differ only in their message; the code is what goes into the
// body's "code" field.
constexpr Failure kBadRequest{400, "-1", "bad request"};
constexpr Failure kMalformedBody{400, "-1", "malformed chunked body"};
constexpr Failure kNoMatch{404, "-2", "match object failed"};
constexpr Failure kSignatureMissing{403, "-3", "signature missing"};
constexpr Failure kSignatureMalformed{403, "-3", "signature malformed"};
constexpr Failure kUnknownKey{403, "-3", "unknown access key"};
constexpr Failure kSignatureMismatch{403, "-3", "signature does not match"};
constexpr Failure kSignatureExpired{403, "-3", "signature expired"};
// failFor recognises this failure and kSignatureExpired by address, so they must be passed as
// these objects and never as copies.
constexpr Failure kNotFound{404, "-4", "no such object"};
constexpr Failure kTooLarge{413, "-5", "object too large"};
constexpr Failure kMethodNotAllowed{405, "-6", "method not allowed"};
constexpr Failure kRangeNotSatisfiable{416, "-7", "range not satisfiable"};
constexpr Failure kIncomplete{408, "-8", "request body incomplete"};
constexpr Failure kTooSlow{408, "-8", "request body too slow"};
constexpr Failure kStorageFailed{500, "-9", "storage failed"};
constexpr Failure kQuotaReached{507, "-11", "storage quota reached"};
constexpr Failure kStorageUnavailable{503, "-12", "storage unavailable"};
constexpr Failure kNoBodyTaken{400, "-1", "only PUT takes a request body"};
constexpr Failure kNamesRequired{400, "-1", "a bucket and an object name are required"};

// Pages are shown, never run: no scripts, plugins, forms or frames; only their own inline
// styles and inline pictures. The signed address must not leak through a Referer.
constexpr std::pair<const char*, const char*> kResponseFields[] = {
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

// What a person sees who opens a shared address that no longer serves its page: a phone's
// browser, not the storage client, which keeps the error bodies above.
constexpr std::string_view kPageStart =
    "<!DOCTYPE html><html lang=\"zh-CN\"><head><meta charset=\"utf-8\">"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"><title>";
constexpr std::string_view kPageStyle =
    "</title><style>"
    "body{margin:0;padding:0 16px;background:#f4f5f7;color:#2b2f36;font-family:sans-serif}"
    "main{max-width:30em;margin:18vh auto 0;padding:2em 1.5em;background:#fff;"
    "border-radius:12px;box-shadow:0 1px 4px rgba(0,0,0,.08);text-align:center}"
    "h1{font-size:1.5em;margin:0 0 .8em}p{font-size:1.05em;line-height:1.7;margin:0;"
    "color:#5c6370}</style></head><body><main><h1>";
constexpr std::string_view kPageEnd = "</p></main></body></html>";

struct PageText {
    const char* title;
    const char* text;
};
constexpr PageText kWithdrawnPage{
    "页面已撤回", "分享者已撤回这个页面，或它已被删除。如需再看，请向分享者索取新的二维码。"};
constexpr PageText kExpiredPage{
    "页面已过期", "这个页面的分享时间已过，链接已失效。如需再看，请向分享者索取新的二维码。"};

// The title goes both into <title> (between kPageStart and kPageStyle) and into <h1>. Title and
// text are inserted without escaping, so they must be valid HTML text.
std::string pageFor(const PageText& page) {
    std::string html(kPageStart);
    html += page.title;
    html += kPageStyle;
    html += page.title;
    html += "</h1><p>";
    html += page.text;
    html += kPageEnd;
    return html;
}

// CODE and MESSAGE go in as they are, so neither may hold '"' or '\\'. For example, kNoMatch gives
// {"Error":{"code":"-2","Message":"match object failed"}}.
std::string errorBody(const char* code, std::string_view message) {
    return std::string("{\"Error\":{\"code\":\"") + code + "\",\"Message\":\"" +
           std::string(message) + "\"}}";
}

// handle calls this only when the check is not Ok; Mismatch, and Ok if it ever came here, both map
// to kSignatureMismatch.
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

// Folds ASCII only, whatever the process's locale is.
char lowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// LOWERNEEDLE must already be lower case; only TEXT is folded.
bool containsNoCase(std::string_view text, std::string_view lowerNeedle) {
    return std::search(text.begin(), text.end(), lowerNeedle.begin(), lowerNeedle.end(),
                       [](char a, char b) { return lowerAscii(a) == b; }) != text.end();
}

// A browser asks for HTML; the storage client (libcurl's "*/*") does not.
bool wantsPage(const HttpRequest& request) {
    if (request.method != "GET" && request.method != "HEAD") {
        return false;
    }
    return std::any_of(request.fields.begin(), request.fields.end(), [](const auto& field) {
        return field.name == "accept" && containsNoCase(field.value, "text/html");
    });
}

} // namespace

// The handler the server calls. server_ is built with *this and options_.limits, so options_ must
// be declared before server_ for it to be set when server_ is made.
class Service::Impl final : public detail::HttpHandler {
public:
    Impl(ServiceOptions options, std::unique_ptr<ObjectStore> store)
        : options_(std::move(options))
        , store_(std::move(store))
        , server_(options_.limits, *this) {
        // Every time the service reads comes from this clock: signature checks, expiry, the sweep
        // cutoff, Date fields and log stamps.
        if (!options_.clock) {
            options_.clock = [] { return Clock::now(); };
        }
        if (!options_.log) {
            // One write a line: whole lines even when the log file is shared.
            options_.log = [](std::string_view line) {
                std::string text(line);
                text += '\n';
                // A short write resumes where it stopped and EINTR retries. Any other error, or a
                // write of zero bytes, drops the rest of the line.
                for (std::string_view left(text); !left.empty();) {
                    const ssize_t n = ::write(STDERR_FILENO, left.data(), left.size());
                    if (n < 0 && errno == EINTR) {
                        continue;
                    }
                    if (n <= 0) {
                        break;
                    }
                    left.remove_prefix(static_cast<std::size_t>(n));
                }
            };
        }
    }

    // Stopping here joins the sweeper before the members it uses are destroyed.
    ~Impl() override { stop(); }

    // The sweeper starts only after the server is listening, so a failed start leaves no thread
    // behind.
    Result<void> start() {
        if (Result<void> started = server_.start(options_.host, options_.port); !started) {
            return started;
        }
        if (options_.maxAge) {
            sweeper_ = std::thread([this] { sweepPeriodically(); });
        }
        return {};
    }

    // Can be called more than once: stopped_, under sweepMutex_, lets only the first call through.
    // notify_all wakes the sweeper from its wait, and the server is stopped before the join.
    void stop() {
        {
            std::lock_guard lock(sweepMutex_);
            if (stopped_) {
                return;
            }
            stopped_ = true;
        }
        sweepWake_.notify_all();
        server_.stop();
        if (sweeper_.joinable()) {
            sweeper_.join();
        }
    }

    int port() const { return server_.port(); }

    HttpResponse handle(const HttpRequest& request, const std::string& clientAddress,
                        RequestBody& body) override {
        HttpResponse response;
        const std::string& method = request.method;
        // A body is any kind other than None, whether it has a length or is chunked.
        const bool carriesBody = request.body != HttpRequest::Body::None;
        if (method != "GET" && method != "HEAD" && method != "DELETE" && method != "PUT") {
            fail(response, kMethodNotAllowed);
            response.setField("Allow", "GET, HEAD, PUT, DELETE");
            return response;
        }
        if (method != "PUT" && carriesBody) {
            fail(response, kNoBodyTaken);
            return response;
        }
        Result<RequestTarget> target = parseRequestTarget(request.target);
        if (!target) {
            fail(response, kBadRequest);
            return response;
        }
        // Set before any later failure, so finished logs the bucket and object even for refused
        // requests.
        response.logBucket = target->bucket;
        response.logObject = target->object;
        // A chunked body has no announced length, so the signature check sees 0 bytes for it.
        const std::uint64_t contentBytes =
            request.body == HttpRequest::Body::Length ? request.contentLength : 0;
        const RequestFacts facts{method, clientAddress, contentBytes, nowSeconds()};
        // The signature is checked before the names, so an unsigned request gets a -3 answer even
        // when its names are missing.
        const SignatureCheck signature = checkSignature(*target, facts, options_.keys);
        if (signature != SignatureCheck::Ok) {
            failFor(response, failureFor(signature), request);
            return response;
        }
        // The object keeps its leading '/', so "/" alone (size 1) names no object; "/a" is the
        // shortest name accepted.
        if (target->bucket.empty() || target->object.size() < 2) {
            fail(response, kNamesRequired);
            return response;
        }
        const ObjectKey key{target->bucket, target->object};
        if (method == "PUT") {
            put(request, *target, key, body, response);
        } else if (method == "DELETE") {
            remove(key, response);
        } else {
            serve(request, key, response);
        }
        return response;
    }

    HttpResponse refuse(int status, std::string_view why) override {
        HttpResponse response;
        // Maps the server's own refusals to codes: 503 is -10, 408 is -8 and anything else is -1.
        // The connection is then closed.
        const char* code = status == 503 ? "-10" : status == 408 ? "-8" : "-1";
        response.status = status;
        response.setBody(errorBody(code, why), "application/json; charset=utf-8");
        stamp(response);
        response.close = true;
        return response;
    }

    void finished(const HttpRequest* request, const HttpResponse& response,
                  std::uint64_t bytesSent) override {
        // The bytes of objects: taken in by a PUT, served by a GET; error bodies count none.
        const bool put = request != nullptr && request->method == "PUT";
        // A HEAD answer and every error body have no reader, so they log 0 bytes. A GET logs what
        // was sent, which may be less than the object on a dropped connection.
        const std::uint64_t bytes = put ? response.bytesReceived : response.reader ? bytesSent : 0;
        writeLog(detail::logField(request != nullptr ? request->method : std::string_view()) + " " +
                 detail::logField(response.logBucket) + " " + detail::logField(response.logObject) +
                 " " + std::to_string(response.status) + " " + std::to_string(bytes));
    }

private:
    // Bytes an upload in progress may still add; released when it ends (stored or not).
    class QuotaHold {
    public:
        explicit QuotaHold(Impl& impl)
            : impl_(impl) {}
        ~QuotaHold() {
            std::lock_guard lock(impl_.quotaMutex_);
            impl_.reserved_ -= bytes_;
        }
        QuotaHold(const QuotaHold&) = delete;
        QuotaHold& operator=(const QuotaHold&) = delete;

        // False when BYTES more would pass the quota (nothing is held for them then).
        bool add(std::uint64_t bytes) {
            // The store is asked before the lock is taken, so a slow store does not block other
            // holds. If the question fails, the upload is refused as over quota.
            Result<std::uint64_t> stored = impl_.store_->storedBytes();
            std::lock_guard lock(impl_.quotaMutex_);
            const std::uint64_t used = (stored ? *stored : 0) + impl_.reserved_;
            // The test subtracts rather than adds, so it cannot overflow. With a limit of 100, 60
            // stored and 30 reserved, adding 15 fails (15 > 10); adding 10 succeeds and reserved_
            // becomes 40.
            if (!stored || used > impl_.options_.limits.maxStoredBytes ||
                bytes > impl_.options_.limits.maxStoredBytes - used) {
                return false;
            }
            impl_.reserved_ += bytes;
            bytes_ += bytes;
            return true;
        }

    private:
        Impl& impl_;
        std::uint64_t bytes_ = 0;
    };

    void sweep() {
        // Removes what was written before now minus maxAge. Only failures and non-empty sweeps are
        // logged.
        Result<std::size_t> removed = store_->sweep(options_.clock() - *options_.maxAge);
        if (!removed) {
            writeLog("sweep failed: " + removed.error().message);
        } else if (*removed > 0) {
            writeLog("swept " + std::to_string(*removed) + " objects older than " +
                     std::to_string(options_.maxAge->count()) + " s");
        }
    }

    void sweepPeriodically() {
        // One tenth of maxAge, kept between 1 s and 60 s: 3600 s gives 60 s, and 5 s gives 0 s by
        // integer division, which is raised to 1 s.
        const auto interval = std::clamp<std::chrono::seconds>(
            *options_.maxAge / 10, std::chrono::seconds(1), std::chrono::seconds(60));
        std::unique_lock lock(sweepMutex_);
        while (!stopped_) {
            // The first sweep runs as soon as the thread starts. The lock is released around it so
            // that stop is not held up by the store.
            lock.unlock();
            sweep();
            lock.lock();
            // The predicate makes the wait end at once when stop has already set stopped_, and it
            // ignores spurious wakeups.
            sweepWake_.wait_for(lock, interval, [this] { return stopped_; });
        }
    }

    // Every answer path calls this, so the security fields and Date appear on all responses,
    // errors included.
    void stamp(HttpResponse& response) {
        for (const auto& [name, value] : kResponseFields) {
            response.setField(name, value);
        }
        response.setField("Date", detail::httpDate(options_.clock()));
    }

    // Why a request body ended before its end.
    static const Failure& bodyFailure(RequestBody::Status status) {
        // Any status other than Malformed or TooSlow counts as the body ending early.
        return status == RequestBody::Status::Malformed ? kMalformedBody
               : status == RequestBody::Status::TooSlow ? kTooSlow
                                                        : kIncomplete;
    }

    void fail(HttpResponse& response, const Failure& failure) {
        response.status = failure.status;
        response.setBody(errorBody(failure.code, failure.message),
                         "application/json; charset=utf-8");
        stamp(response);
    }

    // As fail, but a browser opening a withdrawn or expired page gets a page saying so.
    void failFor(HttpResponse& response, const Failure& failure, const HttpRequest& request) {
        const bool withdrawn = &failure == &kNotFound;
        // Only "no such object" and "signature expired" can become pages, and only for a GET or
        // HEAD that accepts HTML. The status stays 404 or 403 either way.
        if ((!withdrawn && &failure != &kSignatureExpired) || !wantsPage(request)) {
            fail(response, failure);
            return;
        }
        response.status = failure.status;
        response.setBody(pageFor(withdrawn ? kWithdrawnPage : kExpiredPage),
                         "text/html; charset=utf-8");
        // The same address answers HTML or JSON depending on Accept, so Vary tells caches to keep
        // them apart.
        response.setField("Vary", "Accept");
        stamp(response);
    }

    void storageFailed(HttpResponse& response, const Error& error) {
        writeLog("storage failed: " + error.message);
        // A store that cannot be reached now may be back in a moment: the client may retry.
        if (isStoreUnavailable(error)) {
            fail(response, kStorageUnavailable);
            response.setField("Retry-After", "1");
        } else {
            fail(response, kStorageFailed);
        }
    }

    // Whole seconds since the epoch, as checkSignature takes them.
    std::int64_t nowSeconds() const {
        return std::chrono::duration_cast<std::chrono::seconds>(options_.clock().time_since_epoch())
            .count();
    }

    bool expired(const ObjectInfo& info) const {
        // Strictly older: with maxAge 1 h, an object written at 10:00 is still served at exactly
        // 11:00 and gone at 11:00:01. Without maxAge nothing expires.
        return options_.maxAge && info.modified + *options_.maxAge < options_.clock();
    }

    void remove(const ObjectKey& key, HttpResponse& response) {
        // The store's false means there was nothing to remove, which is answered with 404.
        Result<bool> removed = store_->remove(key);
        if (!removed) {
            storageFailed(response, removed.error());
        } else if (!*removed) {
            fail(response, kNotFound);
        } else {
            response.status = 200;
            stamp(response);
        }
    }

    void serve(const HttpRequest& request, const ObjectKey& key, HttpResponse& response) {
        const std::string_view type = detail::contentTypeFor(key.object);
        if (request.method == "HEAD") {
            // HEAD asks only for metadata, and a null reader with the size gives the length
            // without a body. Range is not consulted for HEAD.
            Result<std::optional<ObjectInfo>> info = store_->head(key);
            if (!info) {
                storageFailed(response, info.error());
                return;
            }
            if (!*info || expired(**info)) {
                failFor(response, kNotFound, request);
                return;
            }
            response.status = 200;
            describe(response, **info);
            response.setStream(nullptr, 0, (*info)->sizeBytes, type);
            return;
        }
        Result<std::unique_ptr<ObjectReader>> opened = store_->get(key);
        if (!opened) {
            storageFailed(response, opened.error());
            return;
        }
        // An expired object that the sweeper has not yet removed is answered as absent.
        if (!*opened || expired((*opened)->info())) {
            failFor(response, kNotFound, request);
            return;
        }
        // Ownership of the reader moves into the response, which streams it after handle returns.
        std::shared_ptr<ObjectReader> reader = std::move(*opened);
        const std::uint64_t size = reader->info().sizeBytes;
        // Only a single Range field is read; more than one is as good as none.
        const std::string* rangeField =
            request.fieldCount("range") == 1 ? request.field("range") : nullptr;
        const detail::RangeAnswer range =
            detail::resolveRange(rangeField != nullptr ? *rangeField : std::string_view(), size);
        switch (range.kind) {
        case detail::RangeAnswer::Kind::Unsatisfiable:
            fail(response, kRangeNotSatisfiable);
            response.setField("Content-Range", "bytes */" + std::to_string(size));
            return;
        case detail::RangeAnswer::Kind::Part:
            response.status = 206;
            describe(response, reader->info());
            // First 700, length 300 of 1000 gives "bytes 700-999/1000".
            response.setField("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                                   std::to_string(range.first + range.length - 1) +
                                                   "/" + std::to_string(size));
            response.setStream(std::move(reader), range.first, range.length, type);
            return;
        case detail::RangeAnswer::Kind::Whole:
            response.status = 200;
            describe(response, reader->info());
            response.setStream(std::move(reader), 0, size, type);
            return;
        }
    }

    void describe(HttpResponse& response, const ObjectInfo& info) {
        stamp(response);
        response.setField("Last-Modified", detail::httpDate(info.modified));
        response.setField("Accept-Ranges", "bytes");
    }

    void put(const HttpRequest& request, const RequestTarget& target, const ObjectKey& key,
             RequestBody& body, HttpResponse& response) {
        const std::uint64_t maxBytes = options_.limits.maxObjectBytes;
        // A fast put is recognised by its version parameter before any size check, since its body
        // is not what is stored.
        if (target.count(protocol::kFastPutVersionParameter) > 0) {
            fastPut(target, key, body, response);
            return;
        }
        // An announced length is refused before anything is read. A chunked body is checked piece
        // by piece below.
        if (request.body == HttpRequest::Body::Length && request.contentLength > maxBytes) {
            fail(response, kTooLarge);
            return;
        }
        QuotaHold hold(*this);
        const bool announced = request.body == HttpRequest::Body::Length;
        // An announced length reserves the whole size up front; a chunked body reserves each piece
        // as it arrives.
        if (announced && !hold.add(request.contentLength)) {
            fail(response, kQuotaReached);
            return;
        }
        Result<std::unique_ptr<ObjectWriter>> writer = store_->put(key);
        if (!writer) {
            storageFailed(response, writer.error());
            return;
        }
        std::uint64_t total = 0;
        for (;;) {
            const RequestBody::Piece piece = body.next();
            if (piece.status == RequestBody::Status::End) {
                break;
            }
            if (piece.status != RequestBody::Status::Data) {
                fail(response, bodyFailure(piece.status));
                return;
            }
            // total never exceeds maxBytes, so this subtraction cannot wrap. With a limit of 100
            // and 90 taken, a 20-byte piece is refused because 20 > 10.
            if (piece.data.size() > maxBytes - total) {
                fail(response, kTooLarge);
                return;
            }
            if (!announced && !hold.add(piece.data.size())) {
                fail(response, kQuotaReached);
                return;
            }
            if (Result<void> written = (*writer)->append(piece.data); !written) {
                storageFailed(response, written.error());
                return;
            }
            total += piece.data.size();
            // Updated after each append, so the log shows how much was taken even when the upload
            // fails later.
            response.bytesReceived = total;
        }
        // The object exists only after commit. Every earlier return leaves the writer uncommitted.
        if (Result<void> committed = (*writer)->commit(); !committed) {
            storageFailed(response, committed.error());
            return;
        }
        response.status = 200;
        stamp(response);
    }

    // A put that names its content by digest instead of sending it; stored only when some
    // object already holds that content. A digest that does not parse matches nothing, so the
    // client falls back to a plain upload. A body, if any, is read and dropped.
    void fastPut(const RequestTarget& target, const ObjectKey& key, RequestBody& body,
                 HttpResponse& response) {
        // The drained body is capped at maxObjectBytes like a real upload.
        std::uint64_t ignored = 0;
        for (;;) {
            const RequestBody::Piece piece = body.next();
            if (piece.status == RequestBody::Status::End) {
                break;
            }
            if (piece.status != RequestBody::Status::Data) {
                fail(response, bodyFailure(piece.status));
                return;
            }
            ignored += piece.data.size();
            if (ignored > options_.limits.maxObjectBytes) {
                fail(response, kTooLarge);
                return;
            }
        }
        const std::optional<ContentDigest> digest = digestOf(target);
        if (!digest) {
            fail(response, kNoMatch);
            return;
        }
        QuotaHold hold(*this);
        // The digest's size is held as quota, since the put may add an object of that size.
        if (!hold.add(digest->sizeBytes)) {
            fail(response, kQuotaReached);
            return;
        }
        // The store's false means no object holds this content, and the client is told -2.
        Result<bool> stored = store_->putExisting(key, *digest);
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
        // A missing parameter, or values parseContentDigest rejects, give nullopt, which fastPut
        // answers as no match.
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

    void writeLog(const std::string& line) {
        // The stamp is made before the lock; the lock serialises calls to options_.log, so the log
        // function is never called from two threads at once.
        const std::string stamped = detail::logTime(options_.clock()) + " " + line;
        std::lock_guard lock(logMutex_);
        options_.log(stamped);
    }

    ServiceOptions options_;
    std::unique_ptr<ObjectStore> store_;
    detail::HttpServer server_;
    std::thread sweeper_;
    // Guards stopped_ and is the mutex sweepWake_ waits on.
    std::mutex sweepMutex_;
    std::condition_variable sweepWake_;
    bool stopped_ = false;
    std::mutex logMutex_;
    // Guards reserved_.
    std::mutex quotaMutex_;
    // The sum of the bytes held by every live QuotaHold.
    std::uint64_t reserved_ = 0;
};

Service::Service(std::unique_ptr<Impl> impl)
    : impl_(std::move(impl)) {}

Service::~Service() = default;

Result<std::unique_ptr<Service>> Service::start(ServiceOptions options,
                                                std::unique_ptr<ObjectStore> store) {
    // If starting fails, impl is destroyed here, and its destructor calls stop.
    auto impl = std::make_unique<Impl>(std::move(options), std::move(store));
    if (Result<void> started = impl->start(); !started) {
        return started.error();
    }
    // A Service is returned only once its server has started.
    return std::unique_ptr<Service>(new Service(std::move(impl)));
}

int Service::port() const {
    return impl_->port();
}

void Service::stop() {
    impl_->stop();
}

} // namespace glyphor::zcsd
