/*
 * Sends requests to an S3 store through libcurl, which signs each one with AWS SigV4 from the
 * endpoint's region and credentials. Each request runs on a Transfer, an easy handle in a multi
 * handle of its own. S3Client keeps idle Transfers in a pool guarded by poolMutex_ and reuses
 * them, so their connections stay open. send runs a request to its end and returns the whole
 * reply, with its body and head capped. download stops at the head of a successful reply and hands
 * the Transfer to an S3Download; its read pulls the body through a read-ahead buffer, and
 * destroying it returns the Transfer to the pool.
 */
#include "glyphor/platform/text.h"
#include "s3_client_p.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <curl/curl.h>

namespace glyphor::zcsd::detail {
namespace {

// How far a download reads ahead of its reader: a slow reader holds this much, not its object.
constexpr std::size_t kReadAheadBytes = 256 * 1024;
// Caps on one answer's head, counted again from zero at each status line; going past either aborts
// the transfer and marks it too long.
constexpr std::size_t kMaxHeaderLines = 100;
constexpr std::size_t kMaxHeaderBytes = 16 * 1024;
// The number of idle Transfers release keeps; one returned beyond this is destroyed, closing its
// connection.
constexpr std::size_t kMaxIdleTransfers = 64;
// Around header names and values, and the line end curl leaves on each line.
constexpr std::string_view kBlanks = " \t\r\n";

// Deleters that let unique_ptr free libcurl's multi handles, easy handles and header lists.
struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Lowers letters byte by byte; the cast to unsigned char keeps bytes over 127 valid input for
// tolower.
std::string lowerCase(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

} // namespace

// Returns the first header stored under exactly NAME. onHeader lowers names as it stores them, so
// NAME must be lower case, such as 'etag'.
std::optional<std::string_view> S3Reply::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (key == name) {
            return std::string_view(value);
        }
    }
    return std::nullopt;
}

// Keeps '-', '_', '.' and '~' as they are.
std::string awsEscape(std::string_view text) {
    return platform::percentEncode(text, "-_.~");
}

// Sorts by name, then by value for repeated names, on the unescaped text, and joins the escaped
// pairs with '&': {('prefix','x'),('list-type','2')} gives 'list-type=2&prefix=x'. The vector is
// taken by value, so the caller's order is left alone.
std::string canonicalQuery(std::vector<std::pair<std::string, std::string>> parameters) {
    std::sort(parameters.begin(), parameters.end());
    std::string out;
    for (const auto& [name, value] : parameters) {
        if (!out.empty()) {
            out += '&';
        }
        out += awsEscape(name) + "=" + awsEscape(value);
    }
    return out;
}

// One request at a time over a connection kept between requests: an easy handle in a multi
// handle of its own, so that a download can be driven a piece at a time by its reader.
class Transfer {
public:
    // Either handle may come back null; usable() tells, and acquire drops a Transfer whose handles
    // are not both there.
    Transfer()
        : multi_(curl_multi_init())
        , easy_(curl_easy_init()) {}
    ~Transfer() { detach(); }
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    bool usable() const { return multi_ && easy_; }

    // Sets up CALL; the transfer starts with the first drive().
    bool begin(const S3Endpoint& endpoint, const S3Call& call, const std::string& url,
               std::chrono::milliseconds timeout, bool streaming) {
        // A pooled Transfer still holds the last request's state, so every field is reset here.
        // detach comes first, taking the easy handle out of the multi handle before it is reset.
        detach();
        reply_ = S3Reply();
        headersDone_ = false;
        done_ = false;
        result_ = CURLE_OK;
        streaming_ = streaming;
        paused_ = false;
        tooLong_ = false;
        headerBytes_ = 0;
        maxReplyBytes_ = call.maxReplyBytes;
        buffer_.clear();
        bufferStart_ = 0;
        // The pieces are views into CALL, which must stay alive until the transfer has ended;
        // ownedBody is sent only when body holds no piece.
        upload_ = call.body;
        if (upload_.empty() && !call.ownedBody.empty()) {
            upload_.push_back(call.ownedBody);
        }
        uploadPiece_ = 0;
        uploadOffset_ = 0;
        errorText_[0] = '\0';

        CURL* h = easy_.get();
        // Clears the previous request's options; libcurl keeps the handle's open connections for
        // reuse.
        curl_easy_reset(h);
        // libcurl signs from this string together with the username and password set below; region
        // 'eu-west-1' gives 'aws:amz:eu-west-1:s3'.
        provider_ = "aws:amz:" + endpoint.region + ":s3";
        std::vector<std::string> lines = call.headers;
        // Sent with every request; a call that gives no payload hash sends UNSIGNED-PAYLOAD.
        lines.push_back("x-amz-content-sha256: " + (call.payloadHash.empty()
                                                        ? std::string("UNSIGNED-PAYLOAD")
                                                        : call.payloadHash));
        curl_slist* list = nullptr;
        for (const std::string& line : lines) {
            curl_slist* grown = curl_slist_append(list, line.c_str());
            // If an append fails, the list built so far is freed and begin fails before any option
            // is set.
            if (grown == nullptr) {
                curl_slist_free_all(list);
                return false;
            }
            list = grown;
        }
        headerList_.reset(list);

        // Each setopt runs only while all the ones before it succeeded; the first failure makes
        // begin return false.
        bool ok = curl_easy_setopt(h, CURLOPT_URL, url.c_str()) == CURLE_OK;
        ok = ok && curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK;
        ok = ok && curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
        ok = ok && curl_easy_setopt(h, CURLOPT_AWS_SIGV4, provider_.c_str()) == CURLE_OK;
        ok = ok && curl_easy_setopt(h, CURLOPT_USERNAME, endpoint.credentials.accessKey.c_str()) ==
                       CURLE_OK;
        ok = ok && curl_easy_setopt(h, CURLOPT_PASSWORD, endpoint.credentials.secretKey.c_str()) ==
                       CURLE_OK;
        ok = ok && curl_easy_setopt(h, CURLOPT_HTTPHEADER, headerList_.get()) == CURLE_OK;
        ok = ok && curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                                    static_cast<long>(endpoint.connectTimeout.count())) == CURLE_OK;
        ok = ok && curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count())) ==
                       CURLE_OK;
        // The error buffer is a member, so libcurl can write into it for as long as the handle
        // lives; failure() appends its text.
        ok = ok && curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText_) == CURLE_OK;
        ok = ok && curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Transfer::onHeader) == CURLE_OK;
        ok = ok && curl_easy_setopt(h, CURLOPT_HEADERDATA, this) == CURLE_OK;
        ok = ok && curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Transfer::onBody) == CURLE_OK;
        ok = ok && curl_easy_setopt(h, CURLOPT_WRITEDATA, this) == CURLE_OK;
        // The store sends no compressed bodies unasked; a ranged read must count raw bytes.
        ok = ok && curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L) == CURLE_OK;

        // The sum of the pieces, sent as the PUT's declared length.
        curl_off_t bodyBytes = 0;
        for (std::string_view piece : upload_) {
            bodyBytes += static_cast<curl_off_t>(piece.size());
        }
        // HEAD asks for no body, PUT streams the pieces through onUpload, POST sends them joined,
        // GET needs no option, and any other method is sent as a custom request.
        if (call.method == "HEAD") {
            ok = ok && curl_easy_setopt(h, CURLOPT_NOBODY, 1L) == CURLE_OK;
        } else if (call.method == "PUT") {
            ok = ok && curl_easy_setopt(h, CURLOPT_UPLOAD, 1L) == CURLE_OK;
            ok = ok && curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, bodyBytes) == CURLE_OK;
            ok = ok && curl_easy_setopt(h, CURLOPT_READFUNCTION, &Transfer::onUpload) == CURLE_OK;
            ok = ok && curl_easy_setopt(h, CURLOPT_READDATA, this) == CURLE_OK;
            // A kept connection the store closed meanwhile is only found out once sending has
            // begun; libcurl then sends again on a new one, from the start.
            ok = ok && curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, &Transfer::onSeek) == CURLE_OK;
            ok = ok && curl_easy_setopt(h, CURLOPT_SEEKDATA, this) == CURLE_OK;
            // Without waiting up to a second for "100 Continue" before a body over 1 MiB: the
            // store reads what it is sent, and an upload it refuses is a rare failure.
            ok = ok && curl_easy_setopt(h, CURLOPT_EXPECT_100_TIMEOUT_MS, 0L) == CURLE_OK;
        } else if (call.method == "POST") {
            // Signing a POST hashes what CURLOPT_POSTFIELDS holds: the body as one piece.
            postBody_.clear();
            for (std::string_view piece : upload_) {
                postBody_.append(piece);
            }
            // postBody_ is a member because libcurl reads the CURLOPT_POSTFIELDS data in place
            // while the request runs.
            ok = ok && curl_easy_setopt(h, CURLOPT_POSTFIELDS, postBody_.data()) == CURLE_OK;
            ok = ok && curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                                        static_cast<curl_off_t>(postBody_.size())) == CURLE_OK;
        } else if (call.method != "GET") {
            ok = ok && curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, call.method.c_str()) == CURLE_OK;
        }
        // attached_ is set only after the handle joined the multi handle, so detach never removes
        // a handle that was not added.
        if (!ok || curl_multi_add_handle(multi_.get(), h) != CURLM_OK) {
            return false;
        }
        attached_ = true;
        return true;
    }

    // Runs the transfer until STOP() holds or it has ended.
    template <typename Stop> void drive(Stop stop) {
        // Each pass performs, collects a finished transfer and then waits up to a second for
        // activity.
        while (!done_ && !stop()) {
            int running = 0;
            // A failing multi call ends the transfer as CURLE_FAILED_INIT, so answered() reports
            // false and failure() gives that code's text.
            if (curl_multi_perform(multi_.get(), &running) != CURLM_OK) {
                finish(CURLE_FAILED_INIT);
                return;
            }
            collectEnd();
            if (done_ || stop()) {
                return;
            }
            // Also wakes for libcurl's own timeouts, which the next perform acts on.
            if (curl_multi_poll(multi_.get(), nullptr, 0, 1000, nullptr) != CURLM_OK) {
                finish(CURLE_FAILED_INIT);
                return;
            }
        }
    }

    void runToEnd() {
        drive([] { return false; });
    }

    // Stops once the blank line ending a final head (status 200 or more) was seen, or once the
    // transfer ended.
    void waitForHeaders() {
        drive([this] { return headersDone_; });
    }

    // Why no answer came, for a message; empty when one came.
    std::string failure() const {
        // A transfer never driven to its end reports the text of CURLE_FAILED_INIT.
        if (done_ && result_ == CURLE_OK) {
            return {};
        }
        std::string text = curl_easy_strerror(done_ ? result_ : CURLE_FAILED_INIT);
        if (errorText_[0] != '\0') {
            text += " (" + std::string(errorText_) + ")";
        }
        return text;
    }
    bool answered() const { return done_ && result_ == CURLE_OK; }
    bool tooLong() const { return tooLong_; }
    S3Reply& reply() { return reply_; }

    // The next bytes a streaming GET received; 0 at the end. Fails when it broke off.
    Result<std::size_t> read(char* out, std::size_t size) {
        for (;;) {
            // Buffered bytes go out first, then the end or the failure, then a paused transfer is
            // resumed, and only after that is the transfer driven for more. With 300 bytes held
            // and SIZE 100, it returns 100 and leaves 200.
            const std::size_t held = buffer_.size() - bufferStart_;
            if (held > 0) {
                const std::size_t n = std::min(size, held);
                std::memcpy(out, buffer_.data() + bufferStart_, n);
                bufferStart_ += n;
                if (bufferStart_ == buffer_.size()) {
                    buffer_.clear();
                    bufferStart_ = 0;
                }
                return n;
            }
            if (done_) {
                if (result_ != CURLE_OK) {
                    return storeUnavailable("reading from the S3 store broke off: " + failure());
                }
                return std::size_t(0);
            }
            if (paused_) {
                paused_ = false;
                // May hand over the data it held back at once, through onBody.
                curl_easy_pause(easy_.get(), CURLPAUSE_CONT);
                continue;
            }
            // Drives until onBody has buffered something, has paused again or the transfer has
            // ended; the next pass of the loop then serves that.
            drive([this] { return buffer_.size() > bufferStart_ || paused_; });
        }
    }

    // Takes the handle out of the multi handle; a transfer cut short closes its connection.
    void detach() {
        // Also frees the header list, which begin builds anew for each request.
        if (attached_) {
            curl_multi_remove_handle(multi_.get(), easy_.get());
            attached_ = false;
        }
        headerList_.reset();
    }

private:
    void finish(CURLcode result) {
        done_ = true;
        result_ = result;
    }

    void collectEnd() {
        int left = 0;
        // Reads every pending message; a done message records libcurl's result for the transfer.
        while (CURLMsg* message = curl_multi_info_read(multi_.get(), &left)) {
            if (message->msg == CURLMSG_DONE) {
                finish(message->data.result);
            }
        }
    }

    static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* self) {
        auto* t = static_cast<Transfer*>(self);
        const std::size_t n = size * count;
        const std::string_view line(data, n);
        // Each status line starts a new head, so after '100 Continue' the final answer's fields
        // replace that answer's fields.
        if (line.starts_with("HTTP/")) {
            // A new answer: "100 Continue" may come before the final one.
            t->reply_.headers.clear();
            t->headerBytes_ = 0;
            return n;
        }
        // The blank line closes a head. Only a status of 200 or more makes it the final one, so a
        // 1xx answer's blank line keeps waitForHeaders waiting.
        if (platform::trimBlanks(line, kBlanks).empty()) {
            long status = 0;
            curl_easy_getinfo(t->easy_.get(), CURLINFO_RESPONSE_CODE, &status);
            if (status >= 200) {
                t->reply_.status = status;
                t->headersDone_ = true;
            }
            return n;
        }
        t->headerBytes_ += n;
        // Returning fewer bytes than were given makes libcurl abort the transfer; tooLong_ tells
        // send and download why it stopped.
        if (t->headerBytes_ > kMaxHeaderBytes || t->reply_.headers.size() >= kMaxHeaderLines) {
            t->tooLong_ = true;
            return 0;
        }
        const std::size_t colon = line.find(':');
        // A line without a colon is passed over. Names are trimmed and lowered and values are
        // trimmed, so 'Content-Length: 5' followed by CR LF stores ('content-length', '5').
        if (colon != std::string_view::npos) {
            t->reply_.headers.emplace_back(
                lowerCase(platform::trimBlanks(line.substr(0, colon), kBlanks)),
                std::string(platform::trimBlanks(line.substr(colon + 1), kBlanks)));
        }
        return n;
    }

    static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* self) {
        auto* t = static_cast<Transfer*>(self);
        const std::size_t n = size * count;
        // Only a streaming transfer whose reply is ok() fills the read-ahead buffer. Every other
        // body, including a download's error body, is gathered whole into reply_.body under
        // maxReplyBytes_.
        if (t->streaming_ && t->reply_.ok()) {
            // When kReadAheadBytes are already unread, the piece is refused by pausing; libcurl
            // hands the same bytes over again once read() resumes the transfer.
            if (t->buffer_.size() - t->bufferStart_ >= kReadAheadBytes) {
                t->paused_ = true;
                return CURL_WRITEFUNC_PAUSE;
            }
            // Drops the bytes already read before appending, so the buffer holds little more than
            // the unread part plus one piece.
            if (t->bufferStart_ > 0) {
                t->buffer_.erase(0, t->bufferStart_);
                t->bufferStart_ = 0;
            }
            t->buffer_.append(data, n);
            return n;
        }
        // With maxReplyBytes_ 1000, 900 bytes held and a 200-byte piece arriving, the transfer is
        // aborted and marked too long.
        if (t->reply_.body.size() + n > t->maxReplyBytes_) {
            t->tooLong_ = true;
            return 0;
        }
        t->reply_.body.append(data, n);
        return n;
    }

    // Fills libcurl's room from the pieces in order, crossing piece ends; returning 0 once all
    // pieces are sent ends the body.
    static std::size_t onUpload(char* out, std::size_t size, std::size_t count, void* self) {
        auto* t = static_cast<Transfer*>(self);
        const std::size_t room = size * count;
        std::size_t done = 0;
        while (done < room && t->uploadPiece_ < t->upload_.size()) {
            const std::string_view piece = t->upload_[t->uploadPiece_];
            const std::size_t n = std::min(room - done, piece.size() - t->uploadOffset_);
            std::memcpy(out + done, piece.data() + t->uploadOffset_, n);
            done += n;
            t->uploadOffset_ += n;
            if (t->uploadOffset_ == piece.size()) {
                ++t->uploadPiece_;
                t->uploadOffset_ = 0;
            }
        }
        return done;
    }

    // Serves only seeks measured from the start; for any other seek, libcurl is told it cannot
    // seek.
    static int onSeek(void* self, curl_off_t offset, int origin) {
        auto* t = static_cast<Transfer*>(self);
        if (origin != SEEK_SET || offset < 0) {
            return CURL_SEEKFUNC_CANTSEEK;
        }
        auto left = static_cast<std::uint64_t>(offset);
        t->uploadPiece_ = 0;
        t->uploadOffset_ = 0;
        // Walks whole pieces off OFFSET, skipping empty ones. With pieces of 10 and 20 bytes,
        // offset 25 lands in the second piece at 15, offset 30 lands at the end, and offset 31
        // fails.
        while (t->uploadPiece_ < t->upload_.size() && left >= t->upload_[t->uploadPiece_].size()) {
            left -= t->upload_[t->uploadPiece_].size();
            ++t->uploadPiece_;
        }
        if (t->uploadPiece_ == t->upload_.size() && left > 0) {
            return CURL_SEEKFUNC_FAIL;
        }
        t->uploadOffset_ = static_cast<std::size_t>(left);
        return CURL_SEEKFUNC_OK;
    }

    std::unique_ptr<CURLM, MultiDeleter> multi_;
    std::unique_ptr<CURL, EasyDeleter> easy_;
    std::unique_ptr<curl_slist, SlistDeleter> headerList_;
    bool attached_ = false;
    std::string provider_;
    std::string postBody_;
    char errorText_[CURL_ERROR_SIZE] = {};

    S3Reply reply_;
    bool headersDone_ = false;
    bool done_ = false;
    CURLcode result_ = CURLE_OK;
    bool streaming_ = false;
    bool paused_ = false;
    bool tooLong_ = false;
    std::size_t headerBytes_ = 0;
    std::size_t maxReplyBytes_ = 0;
    std::string buffer_;
    std::size_t bufferStart_ = 0;
    std::vector<std::string_view> upload_;
    std::size_t uploadPiece_ = 0;
    std::size_t uploadOffset_ = 0;
};

S3Download::S3Download(S3Client& client, std::unique_ptr<Transfer> transfer)
    : client_(client)
    , transfer_(std::move(transfer)) {}

// Gives the transfer back to the client's pool, and release detaches it even when the body was not
// read to its end; the client must outlive the download.
S3Download::~S3Download() {
    client_.release(std::move(transfer_));
}

const S3Reply& S3Download::reply() const {
    return transfer_->reply();
}

Result<std::size_t> S3Download::read(char* out, std::size_t size) {
    return transfer_->read(out, size);
}

S3Client::S3Client(S3Endpoint endpoint)
    : endpoint_(std::move(endpoint)) {}

S3Client::~S3Client() = default;

// Takes the most recently released idle Transfer. The lock is dropped before a new one is made,
// and null comes back when libcurl could not create its handles.
std::unique_ptr<Transfer> S3Client::acquire() {
    {
        std::lock_guard lock(poolMutex_);
        if (!idle_.empty()) {
            std::unique_ptr<Transfer> transfer = std::move(idle_.back());
            idle_.pop_back();
            return transfer;
        }
    }
    auto transfer = std::make_unique<Transfer>();
    if (!transfer->usable()) {
        return nullptr;
    }
    return transfer;
}

// Detaches before taking the lock; once 64 Transfers are idle, this one is destroyed instead of
// being kept.
void S3Client::release(std::unique_ptr<Transfer> transfer) {
    if (!transfer) {
        return;
    }
    transfer->detach();
    std::lock_guard lock(poolMutex_);
    if (idle_.size() < kMaxIdleTransfers) {
        idle_.push_back(std::move(transfer));
    }
}

// The key and query go in as given, with no escaping here: base 'B', bucket 'b', key 'k/x' and
// query 'a=1' give 'B/b/k/x?a=1'. An empty key leaves the bucket's own URL.
std::string S3Client::urlFor(const S3Call& call) const {
    std::string url = endpoint_.base + "/" + endpoint_.bucket;
    if (!call.key.empty()) {
        url += "/" + call.key;
    }
    if (!call.query.empty()) {
        url += "?" + call.query;
    }
    return url;
}

Result<S3Reply> S3Client::send(const S3Call& call) {
    std::unique_ptr<Transfer> transfer = acquire();
    // A call timeout of zero or less takes the endpoint's request timeout.
    const auto timeout = call.timeout.count() > 0 ? call.timeout : endpoint_.requestTimeout;
    if (!transfer || !transfer->begin(endpoint_, call, urlFor(call), timeout, false)) {
        return makeError("cannot set up a request to the S3 store");
    }
    transfer->runToEnd();
    // Checked before answered(), since an answer aborted for its length also ends as failed.
    if (transfer->tooLong()) {
        release(std::move(transfer));
        // Its head or its body: both are bounded.
        return makeError("the S3 store's answer to " + call.method + " was too long (more than " +
                         std::to_string(call.maxReplyBytes) + " bytes of body, or a head past " +
                         std::to_string(kMaxHeaderBytes) + " bytes or " +
                         std::to_string(kMaxHeaderLines) + " lines)");
    }
    if (!transfer->answered()) {
        const std::string why = transfer->failure();
        release(std::move(transfer));
        return storeUnavailable("the S3 store at " + endpoint_.base + " did not answer " +
                                call.method + ": " + why);
    }
    // The reply is moved out before release; the next begin resets whatever is left in the
    // transfer.
    S3Reply reply = std::move(transfer->reply());
    release(std::move(transfer));
    return reply;
}

Result<std::unique_ptr<S3Download>> S3Client::download(const S3Call& call) {
    const auto timeout = call.timeout.count() > 0 ? call.timeout : endpoint_.requestTimeout;
    std::unique_ptr<Transfer> transfer = acquire();
    if (!transfer || !transfer->begin(endpoint_, call, urlFor(call), timeout, true)) {
        return makeError("cannot set up a request to the S3 store");
    }
    // Returns after the final head; the body of a successful reply stays with libcurl and the
    // read-ahead buffer until read() asks for it.
    transfer->waitForHeaders();
    if (!transfer->reply().ok()) {
        // An error's body is short: read it whole (capped), for its code.
        transfer->runToEnd();
    }
    // Status 0 means no final head came. A failed reply counts as answered only if its whole body
    // arrived, while a successful one may still be running.
    if (transfer->tooLong() || (!transfer->reply().ok() && !transfer->answered()) ||
        transfer->reply().status == 0) {
        const bool tooLong = transfer->tooLong();
        const std::string why = transfer->failure();
        release(std::move(transfer));
        if (tooLong) {
            return makeError("the S3 store's answer to GET was too long");
        }
        return storeUnavailable("the S3 store at " + endpoint_.base +
                                " did not answer GET: " + why);
    }
    // The download now owns the transfer and returns it to this client's pool when it is
    // destroyed.
    return std::unique_ptr<S3Download>(new S3Download(*this, std::move(transfer)));
}

} // namespace glyphor::zcsd::detail
