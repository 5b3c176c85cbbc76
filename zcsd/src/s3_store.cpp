/*
 * Keeps the service's objects in one S3 bucket, talking to it through detail::S3Client.
 * S3Store::open checks the settings, makes the bucket when needed and sets its lifecycle rule. put
 * hands out an S3Writer that buffers bytes and sends them as one PUT or, past partBytes, as a
 * multipart upload; it then records an index entry mapping the content digest to the ETag and key.
 * putExisting reads that index to copy an existing object inside the store instead of uploading
 * again. get hands out an S3Reader that streams the GET and falls back to ETag-pinned ranged GETs.
 * sweep batch-deletes old keys, aborts stale uploads and refreshes the listed byte total that
 * storedBytes combines with storedChange_ under listedMutex_.
 */
#include "glyphor/zcsd/s3_store.h"

#include "glyphor/platform/crypto.h"
#include "glyphor/platform/text.h"
#include "s3_client_p.h"
#include "s3_store_p.h"

#include <algorithm>
#include <ctime>
#include <curl/curl.h>
#include <mutex>
#include <pugixml.hpp>

namespace glyphor::zcsd {

using Clock = std::chrono::system_clock;

namespace {

using detail::S3Call;
using detail::S3Reply;

// Size of each buffered piece of a writer's pending part: held data grows by adding 1 MiB strings
// instead of reallocating one string of partBytes.
constexpr std::size_t kChunkBytes = 1u << 20;
// Reply cap for an index entry GET, whose body holds only an ETag and a key.
constexpr std::size_t kMaxIndexEntryBytes = 2048;
// Reply cap for one listing page of objects or unfinished uploads.
constexpr std::size_t kMaxListBytes = 8u << 20;
// S3's multi-object delete accepts at most 1000 keys, so listAndSweep flushes its batch at this
// count.
constexpr std::size_t kKeysPerDelete = 1000;
// sweep passes cutoff minus this hour to abortOldUploads, so an unfinished upload is aborted only
// once it is an hour older than the objects removed.
constexpr auto kUploadGrace = std::chrono::hours(1);

// A usable key has a bucket and an object name of '/' followed by at least one character: "/a"
// passes, "/" and "a" do not.
bool validKey(const ObjectKey& key) {
    return !key.bucket.empty() && key.object.size() > 1 && key.object.front() == '/';
}

Error keyError() {
    return makeError("an object needs a bucket and a name");
}

// "404 NoSuchKey": the status and, when the body says it, S3's error code.
std::string statusText(const S3Reply& reply) {
    // The XML error code is added only when the body carries Error/Code; a HEAD reply has no body,
    // so it gives the bare number.
    std::string text = std::to_string(reply.status);
    if (const std::optional<std::string> code = detail::xmlText(reply.body, "Error/Code");
        code && !code->empty()) {
        text += " " + *code;
    }
    return text;
}

// A store that answers 5xx (or asks to slow down) is there but cannot serve now.
Error failureOf(const std::string& what, const S3Reply& reply) {
    // Example: 503 and 429 become storeUnavailable, while 403 AccessDenied becomes a plain error,
    // so callers can tell a passing outage from a refusal.
    const std::string text = "the S3 store answered " + what + " with " + statusText(reply);
    if (reply.status >= 500 || reply.status == 429) {
        return storeUnavailable(text);
    }
    return makeError(text);
}

// One page of a bucket listing (objects or unfinished uploads), its reply bounded in size.
template <typename Page>
Result<Page> listingPage(detail::S3Client& client,
                         std::vector<std::pair<std::string, std::string>> query, const char* what,
                         std::optional<Page> (*parse)(std::string_view)) {
    // The page is parsed only after an ok status; an ok reply that does not parse is reported
    // through failureOf like a bad status.
    S3Call list;
    list.query = detail::canonicalQuery(std::move(query));
    list.maxReplyBytes = kMaxListBytes;
    Result<S3Reply> reply = client.send(list);
    if (!reply) {
        return reply.error();
    }
    std::optional<Page> page;
    if (!reply->ok() || !(page = parse(reply->body))) {
        return failureOf(what, *reply);
    }
    return std::move(*page);
}

// Empty when hashing fails; xmlCall treats that empty string as its error.
std::string sha256Hex(std::string_view data) {
    const std::optional<platform::crypto::Sha256Digest> digest = platform::crypto::sha256(data);
    return digest ? platform::hexLower(digest->data(), digest->size()) : std::string();
}

// Content-MD5 value over the pieces in order, as if they were one buffer; nullopt when the MD5
// stream cannot be set up or finished.
std::optional<std::string> md5Base64(const std::vector<std::string_view>& pieces) {
    platform::crypto::Md5Stream md5;
    if (!md5.ok()) {
        return std::nullopt;
    }
    for (std::string_view piece : pieces) {
        md5.update(piece);
    }
    const std::optional<platform::crypto::Md5Digest> digest = md5.finish();
    if (!digest) {
        return std::nullopt;
    }
    return platform::crypto::base64(
        std::string_view(reinterpret_cast<const char*>(digest->data()), digest->size()));
}

// A request with an XML body, hashed into its signature and its Content-MD5.
Result<S3Call> xmlCall(std::string method, std::string key, std::string query,
                       const std::string& body) {
    S3Call call;
    call.method = std::move(method);
    call.key = std::move(key);
    call.query = std::move(query);
    call.ownedBody = body;
    // Both digests cover the same body: the hex SHA-256 goes into the signature and the base64 MD5
    // into Content-MD5, which S3 demands on lifecycle and multi-delete requests.
    call.payloadHash = sha256Hex(body);
    const std::optional<std::string> md5 = md5Base64({body});
    if (call.payloadHash.empty() || !md5) {
        return makeError("cannot hash a request to the S3 store");
    }
    call.headers = {"Content-MD5: " + *md5, "Content-Type: application/xml"};
    return call;
}

// Both Content-Length and Last-Modified must be present and parse; curl_getdate gives -1 for a
// date it cannot read, which makes the whole result nullopt.
std::optional<ObjectInfo> infoFrom(const S3Reply& reply) {
    const std::optional<std::string_view> length = reply.header("content-length");
    const std::optional<std::string_view> modified = reply.header("last-modified");
    if (!length || !modified) {
        return std::nullopt;
    }
    const std::optional<std::uint64_t> size = platform::parseNumber<std::uint64_t>(*length);
    const std::time_t when = curl_getdate(std::string(*modified).c_str(), nullptr);
    if (!size || when < 0) {
        return std::nullopt;
    }
    return ObjectInfo{*size, Clock::from_time_t(when)};
}

// 16 bytes give a 32-character hex string; the result is empty when the random source fails.
std::string randomHex(std::size_t bytes) {
    std::string raw(bytes, '\0');
    if (!platform::crypto::randomBytes(reinterpret_cast<std::uint8_t*>(raw.data()), bytes)) {
        return {};
    }
    return platform::hexLower(raw.data(), raw.size());
}

// A new version of one object: held in memory up to a part, then sent part by part.
class S3Writer final : public ObjectWriter {
public:
    S3Writer(S3Store& store, std::string key)
        : store_(store)
        , key_(std::move(key)) {}

    // Runs when a writer is dropped without commit or after a failed one: a started multipart
    // upload that was never completed is aborted. An object that would have gone in one PUT leaves
    // nothing to abort.
    ~S3Writer() override {
        if (uploadId_ && !completed_) {
            // Best effort: what is left is aborted by the bucket's lifecycle rule or a sweep.
            S3Call call;
            call.method = "DELETE";
            call.key = key_;
            call.query = detail::canonicalQuery({{"uploadId", *uploadId_}});
            (void)store_.client().send(call);
        }
    }

    // Every byte is hashed and counted first, then cut at part boundaries. Example with partBytes
    // 8 MiB and 7 MiB held: appending 3 MiB holds 1 MiB, sends the full part, then holds the other
    // 2 MiB. A failed send marks the writer spent, so later append and commit calls are refused.
    Result<void> append(std::string_view bytes) override {
        if (spent_) {
            return makeError("this upload has ended");
        }
        hasher_.update(bytes);
        total_ += bytes.size();
        const std::size_t partBytes = store_.options().partBytes;
        while (!bytes.empty()) {
            const std::size_t n = std::min(partBytes - held_, bytes.size());
            hold(bytes.substr(0, n));
            bytes.remove_prefix(n);
            if (held_ == partBytes) {
                if (Result<void> sent = sendPart(); !sent) {
                    spent_ = true;
                    return sent;
                }
            }
        }
        return {};
    }

    // spent_ is set before any request, so commit runs at most once even when it fails. A writer
    // that never filled a part sends everything in one PUT. Otherwise the held remainder goes as
    // the last part, which may be smaller than the others, before the upload is completed.
    Result<void> commit() override {
        if (spent_) {
            return makeError("this upload has ended");
        }
        spent_ = true;
        std::string etag;
        if (!uploadId_) {
            Result<std::string> stored = putWhole();
            if (!stored) {
                return stored.error();
            }
            etag = std::move(*stored);
        } else {
            if (held_ > 0) {
                if (Result<void> sent = sendPart(); !sent) {
                    return sent;
                }
            }
            Result<std::string> completed = complete();
            if (!completed) {
                return completed.error();
            }
            etag = std::move(*completed);
        }
        store_.countStored(static_cast<std::int64_t>(total_));
        // The index entry is written only when both the content digest and the ETag are known,
        // since putExisting compares ETags to trust an entry.
        if (const std::optional<ContentDigest> digest = hasher_.finish(); digest && !etag.empty()) {
            store_.updateIndexEntry(detail::s3IndexKeyFor(*digest), etag, key_);
        }
        return {};
    }

private:
    // Fills the last chunk up to kChunkBytes, then starts a new one, while held_ counts bytes
    // across all chunks. Example: 2.5 MiB into an empty writer makes chunks of 1, 1 and 0.5 MiB.
    void hold(std::string_view bytes) {
        while (!bytes.empty()) {
            if (chunks_.empty() || chunks_.back().size() == kChunkBytes) {
                chunks_.emplace_back();
            }
            std::string& chunk = chunks_.back();
            const std::size_t n = std::min(kChunkBytes - chunk.size(), bytes.size());
            chunk.append(bytes.substr(0, n));
            bytes.remove_prefix(n);
            held_ += n;
        }
    }

    // The body pieces are views of the strings in chunks_, so chunks_ must stay untouched until
    // the call is sent; putWhole and sendPart clear it only afterwards.
    Result<S3Call> bodyCall(std::string query) const {
        S3Call call;
        call.method = "PUT";
        call.key = key_;
        call.query = std::move(query);
        for (const std::string& chunk : chunks_) {
            call.body.push_back(chunk);
        }
        // The store checks what arrived against this digest; the signature covers it.
        const std::optional<std::string> md5 = md5Base64(call.body);
        if (!md5) {
            return makeError("cannot hash an object for the S3 store");
        }
        call.headers = {"Content-MD5: " + *md5};
        call.timeout = store_.options().partTimeout;
        return call;
    }

    // Single-request upload for objects smaller than one part; it returns the ETag without quotes,
    // empty when the reply has none.
    Result<std::string> putWhole() {
        Result<S3Call> call = bodyCall({});
        if (!call) {
            return call.error();
        }
        Result<S3Reply> reply = store_.client().send(*call);
        chunks_.clear();
        if (!reply) {
            return reply.error();
        }
        if (!reply->ok()) {
            return failureOf("PUT of an object", *reply);
        }
        return std::string(detail::bareEtag(reply->header("etag").value_or("")));
    }

    // The multipart upload is started lazily, on the first full part, so objects below partBytes
    // never create one.
    Result<void> sendPart() {
        if (!uploadId_) {
            S3Call start;
            start.method = "POST";
            start.key = key_;
            start.query = "uploads=";
            Result<S3Reply> reply = store_.client().send(start);
            if (!reply) {
                return reply.error();
            }
            std::optional<std::string> id =
                detail::xmlText(reply->body, "InitiateMultipartUploadResult/UploadId");
            if (!reply->ok() || !id || id->empty()) {
                return failureOf("the start of a multipart upload", *reply);
            }
            uploadId_ = std::move(*id);
        }
        // Part numbers follow the count of parts already acknowledged: the first part is 1, the
        // next 2, and so on.
        Result<S3Call> call = bodyCall(detail::canonicalQuery(
            {{"partNumber", std::to_string(etags_.size() + 1)}, {"uploadId", *uploadId_}}));
        if (!call) {
            return call.error();
        }
        Result<S3Reply> reply = store_.client().send(*call);
        // The held bytes are dropped whether or not the send worked; after a failure the writer is
        // spent in any case.
        chunks_.clear();
        held_ = 0;
        if (!reply) {
            return reply.error();
        }
        const std::string_view etag = detail::bareEtag(reply->header("etag").value_or(""));
        if (!reply->ok() || etag.empty()) {
            return failureOf("PUT of a part", *reply);
        }
        // ETags are kept in part order; complete lists them so the store can assemble the object.
        etags_.emplace_back(etag);
        return {};
    }

    // completed_ is set only once the store confirms, so the destructor still aborts after a
    // failed completion.
    Result<std::string> complete() {
        Result<S3Call> call =
            xmlCall("POST", key_, detail::canonicalQuery({{"uploadId", *uploadId_}}),
                    detail::completeUploadXml(etags_));
        if (!call) {
            return call.error();
        }
        call->timeout = store_.options().partTimeout;
        Result<S3Reply> reply = store_.client().send(*call);
        if (!reply) {
            return reply.error();
        }
        // S3 may answer 200 and then report a failure in the body.
        if (!reply->ok() || detail::xmlRootName(reply->body) != "CompleteMultipartUploadResult") {
            return failureOf("the end of a multipart upload", *reply);
        }
        completed_ = true;
        // Some stores answer an empty ETag here; a HEAD has the right one.
        std::optional<std::string> etag =
            detail::xmlText(reply->body, "CompleteMultipartUploadResult/ETag");
        std::string bare(detail::bareEtag(etag.value_or("")));
        // When the HEAD also fails, the ETag stays empty and commit skips the index entry.
        if (bare.empty()) {
            S3Call head;
            head.method = "HEAD";
            head.key = key_;
            if (Result<S3Reply> described = store_.client().send(head);
                described && described->ok()) {
                bare = detail::bareEtag(described->header("etag").value_or(""));
            }
        }
        return bare;
    }

    S3Store& store_;
    std::string key_;
    // Digest over every appended byte, used to name the index entry at commit.
    protocol::ContentHasher hasher_;
    std::vector<std::string> chunks_;
    // Bytes waiting in chunks_; between successful calls this stays below partBytes.
    std::size_t held_ = 0;
    // Length of the whole object, added to the stored total at commit.
    std::uint64_t total_ = 0;
    // Set once a multipart upload has started; while it is empty, commit uses a single PUT.
    std::optional<std::string> uploadId_;
    std::vector<std::string> etags_;
    // Set after a failed part send and at the start of commit; once set, the writer accepts
    // nothing more.
    bool spent_ = false;
    bool completed_ = false;
};

// One version of an object, streamed as it is read; a read elsewhere starts a ranged GET on
// that version's ETag.
class S3Reader final : public ObjectReader {
public:
    S3Reader(S3Store& store, std::string key, ObjectInfo info, std::string etag,
             std::unique_ptr<detail::S3Download> stream)
        : store_(store)
        , key_(std::move(key))
        , info_(info)
        , etag_(std::move(etag))
        , stream_(std::move(stream)) {}

    const ObjectInfo& info() const override { return info_; }

    // Reads exactly the clamped size or fails. Example: for a 100-byte object, offset 90 and size
    // 50 read 10 bytes, and offset 100 reads 0. The open stream is reused while reads are
    // contiguous; any other offset, or a stream dropped after an error, starts a ranged GET there.
    Result<std::size_t> readAt(std::uint64_t offset, char* out, std::size_t size) override {
        if (offset >= info_.sizeBytes || size == 0) {
            return std::size_t(0);
        }
        size = static_cast<std::size_t>(std::min<std::uint64_t>(size, info_.sizeBytes - offset));
        if (!stream_ || offset != position_) {
            if (Result<void> opened = reopen(offset); !opened) {
                return opened.error();
            }
        }
        std::size_t done = 0;
        while (done < size) {
            Result<std::size_t> got = stream_->read(out + done, size - done);
            if (!got) {
                stream_.reset();
                return got.error();
            }
            // An early end means the body is shorter than the length reported when the object was
            // opened.
            if (*got == 0) {
                stream_.reset();
                return makeError("an object in the S3 store ended before its length");
            }
            done += *got;
            position_ += *got;
        }
        return done;
    }

private:
    // Without an ETag the version cannot be pinned, so only the first stream from get can be used.
    // The open-ended range runs to the end of the object, and If-Match makes the store refuse it
    // once the object was replaced: 412 for another version, 404 when it is gone. Any answer but
    // 206 Partial Content is a failure.
    Result<void> reopen(std::uint64_t offset) {
        stream_.reset();
        if (etag_.empty()) {
            return makeError("an object in the S3 store without an ETag is read in one go only");
        }
        S3Call call;
        call.key = key_;
        call.headers = {"Range: bytes=" + std::to_string(offset) + "-",
                        "If-Match: \"" + etag_ + "\""};
        call.timeout = store_.options().readTimeout;
        Result<std::unique_ptr<detail::S3Download>> opened = store_.client().download(call);
        if (!opened) {
            return opened.error();
        }
        const S3Reply& reply = (*opened)->reply();
        if (reply.status == 412 || reply.status == 404) {
            return makeError("the object changed in the S3 store while it was read");
        }
        if (reply.status != 206) {
            return failureOf("a ranged GET", reply);
        }
        stream_ = std::move(*opened);
        position_ = offset;
        return {};
    }

    S3Store& store_;
    std::string key_;
    ObjectInfo info_;
    std::string etag_;
    std::unique_ptr<detail::S3Download> stream_;
    // Offset of the next byte the open stream delivers; it starts at 0 for the stream handed over
    // by get.
    std::uint64_t position_ = 0;
};

// The endpoint without a trailing '/'; an error for anything but http(s)://HOST[:PORT][/PATH].
Result<std::string> checkEndpoint(std::string endpoint) {
    const bool known = endpoint.starts_with("http://") || endpoint.starts_with("https://");
    const std::size_t authority = endpoint.find("://") + 3;
    const std::size_t pathStart = endpoint.find('/', authority);
    const std::string host =
        known ? endpoint.substr(authority, pathStart == std::string::npos ? std::string::npos
                                                                          : pathStart - authority)
              : std::string();
    // The host is what lies between "://" and the next '/'. It must be non-empty and hold no '@',
    // and no '?', '#' or whitespace may appear anywhere in the endpoint.
    if (!known || host.empty() || host.find('@') != std::string::npos ||
        endpoint.find_first_of("?# \t\r\n") != std::string::npos) {
        return makeError("--s3-endpoint takes http://HOST[:PORT] or https://HOST[:PORT], "
                         "without a user name, query or fragment");
    }
    // Every trailing '/' goes, so an endpoint ending in "9000//" ends in "9000".
    while (endpoint.ends_with('/')) {
        endpoint.pop_back();
    }
    return endpoint;
}

// Checks S3's bucket naming rules in part: 3 to 63 lower-case letters, digits, '-' and '.', with a
// letter or digit at both ends. "my.bucket-1" passes; "Ab" and "-ab" fail.
bool validBucketName(std::string_view name) {
    const auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    return name.size() >= 3 && name.size() <= 63 && alnum(name.front()) && alnum(name.back()) &&
           std::all_of(name.begin(), name.end(),
                       [&](char c) { return alnum(c) || c == '-' || c == '.'; });
}

// Requires a non-empty string of visible ASCII only (0x21 to 0x7E); spaces, control bytes and
// non-ASCII bytes fail, and so does an empty string.
bool printable(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7F;
    });
}

} // namespace

S3Store::S3Store(S3StoreOptions options, std::unique_ptr<detail::S3Client> client)
    : options_(std::move(options))
    , client_(std::move(client)) {}

S3Store::~S3Store() = default;

// Every setting is validated before any network traffic. The client is then built and the bucket
// readied, and the store is returned only if prepareBucket succeeds.
Result<std::unique_ptr<S3Store>> S3Store::open(S3StoreOptions options) {
    Result<std::string> endpoint = checkEndpoint(options.endpoint);
    if (!endpoint) {
        return endpoint.error();
    }
    options.endpoint = std::move(*endpoint);
    if (!validBucketName(options.bucket)) {
        return makeError("--s3-bucket takes 3 to 63 lower-case letters, digits, '.' and '-', "
                         "starting and ending with a letter or digit");
    }
    if (!printable(options.region)) {
        return makeError("the S3 region must be a word of printable characters");
    }
    if (!printable(options.credentials.accessKey) || !printable(options.credentials.secretKey)) {
        return makeError("the S3 access key and secret key must be set, without blanks");
    }
    // S3 needs every part but the last to hold at least 5 MiB, so a smaller partBytes would make
    // multipart uploads fail.
    if (options.partBytes < (5u << 20)) {
        return makeError("an S3 part holds at least 5 MiB");
    }
    // curl_global_init runs once per process under call_once; its result is kept, so every later
    // open reports the same failure.
    static std::once_flag curlReady;
    static CURLcode curlStatus = CURLE_OK;
    std::call_once(curlReady, [] { curlStatus = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (curlStatus != CURLE_OK) {
        return makeError(std::string("cannot set up libcurl: ") + curl_easy_strerror(curlStatus));
    }
    // The client gets its own copy of the checked settings before options is moved into the store.
    detail::S3Endpoint where{options.endpoint,    options.bucket,         options.region,
                             options.credentials, options.connectTimeout, options.requestTimeout};
    auto client = std::make_unique<detail::S3Client>(std::move(where));
    std::unique_ptr<S3Store> store(new S3Store(std::move(options), std::move(client)));
    if (Result<void> ready = store->prepareBucket(); !ready) {
        return ready.error();
    }
    return store;
}

void S3Store::log(std::string_view line) const {
    if (options_.log) {
        options_.log(line);
    }
}

// A HEAD with no key addresses the bucket itself: 404 makes the bucket, while 403 and other
// failures stop open. A failure to set the lifecycle rule is only logged.
Result<void> S3Store::prepareBucket() {
    const std::string where = "bucket " + options_.bucket + " at " + options_.endpoint;
    S3Call head;
    head.method = "HEAD";
    Result<S3Reply> found = client_->send(head);
    if (!found) {
        return found.error();
    }
    if (found->status == 404) {
        S3Call make;
        make.method = "PUT";
        Result<S3Reply> made = client_->send(make);
        if (!made) {
            return made.error();
        }
        // Another instance may have made it a moment ago.
        if (!made->ok() && statusText(*made) != "409 BucketAlreadyOwnedByYou") {
            return failureOf("the making of " + where, *made);
        }
    } else if (found->status == 403) {
        return makeError("the S3 store refused access to " + where +
                         " (403): check the keys, and that the bucket is theirs");
    } else if (!found->ok()) {
        return failureOf("HEAD of " + where, *found);
    }

    // The lifecycle rule is built from maxAge and sent as a bucket configuration request, so the
    // key is empty.
    Result<S3Call> rule = xmlCall("PUT", "", "lifecycle=", detail::lifecycleXml(options_.maxAge));
    if (!rule) {
        return rule.error();
    }
    Result<S3Reply> set = client_->send(*rule);
    if (!set || !set->ok()) {
        log("warning: the lifecycle rule of " + where + " was not set (" +
            (set ? statusText(*set) : set.error().message) +
            "); only the sweep removes old objects");
    }
    return {};
}

std::string S3Store::keyFor(const ObjectKey& key) {
    return detail::s3KeyFor(key);
}

// Nothing is sent until the writer's first full part or its commit; an empty name from keyFor is
// refused here.
Result<std::unique_ptr<ObjectWriter>> S3Store::put(const ObjectKey& key) {
    if (!validKey(key)) {
        return keyError();
    }
    std::string s3Key = keyFor(key);
    if (s3Key.empty()) {
        return makeError("cannot name an object in the S3 store");
    }
    return std::unique_ptr<ObjectWriter>(new S3Writer(*this, std::move(s3Key)));
}

// The body is the ETag and key joined by formatIndexEntry and signed by its SHA-256; a later
// putExisting reads it back with parseIndexEntry. The reply goes unchecked.
void S3Store::updateIndexEntry(const std::string& indexKey, const std::string& etag,
                               const std::string& holder) {
    const std::string entry = detail::formatIndexEntry({etag, holder});
    S3Call call;
    call.method = "PUT";
    call.key = indexKey;
    call.body = {entry};
    call.payloadHash = sha256Hex(entry);
    // Only a hint: a lost entry costs a later fast put its match, nothing else.
    (void)client_->send(call);
}

// Called whenever an entry proved useless: unparseable, or its holder gone or replaced.
void S3Store::dropIndexEntry(const std::string& indexKey) {
    // Another instance may have just written a good entry here; losing it only costs a match.
    S3Call call;
    call.method = "DELETE";
    call.key = indexKey;
    (void)client_->send(call);
}

// Makes KEY by copying within the store instead of uploading. true means the object now exists,
// and false means the caller must upload it; an error comes only from a failed request. Steps:
// read the entry, copy its holder aside, compare ETags, copy the aside to KEY, delete the aside
// and point the entry at KEY.
Result<bool> S3Store::putExisting(const ObjectKey& key, const ContentDigest& digest) {
    if (!validKey(key)) {
        return keyError();
    }
    const std::string target = keyFor(key);
    if (target.empty()) {
        return makeError("cannot name an object in the S3 store");
    }
    const std::string indexKey = detail::s3IndexKeyFor(digest);
    S3Call lookup;
    lookup.key = indexKey;
    lookup.maxReplyBytes = kMaxIndexEntryBytes;
    Result<S3Reply> found = client_->send(lookup);
    if (!found) {
        return found.error();
    }
    // No entry means no object with this content is known.
    if (found->status == 404) {
        return false;
    }
    if (!found->ok()) {
        return failureOf("GET of an index entry", *found);
    }
    const std::optional<detail::S3IndexEntry> entry = detail::parseIndexEntry(found->body);
    if (!entry) {
        dropIndexEntry(indexKey);
        return false;
    }

    // The entry only names a likely holder, which may have been replaced since: its content is
    // first copied aside and checked by its ETag, and only that copy, which nothing else
    // changes, is copied to KEY. (A copy conditional on the source's ETag would do it in one,
    // but libcurl 7.88 signs x-amz-copy-source beside x-amz-copy-source-if-match wrongly.)
    const std::string nonce = randomHex(16);
    if (nonce.empty()) {
        return makeError("cannot name a temporary copy");
    }
    // The aside copy lives under the index prefix, so listAndSweep never counts it as an object
    // yet still removes it once old; the random part keeps concurrent calls apart.
    const std::string aside = std::string(detail::kS3IndexPrefix) + "copy-" + nonce;
    S3Call copyAside;
    copyAside.method = "PUT";
    copyAside.key = aside;
    copyAside.headers = {"x-amz-copy-source: /" + options_.bucket + "/" + entry->holder};
    copyAside.timeout = options_.partTimeout;
    Result<S3Reply> copied = client_->send(copyAside);
    if (!copied) {
        return copied.error();
    }
    // A 404 here means the holder was removed after the entry was written.
    if (copied->status == 404) {
        dropIndexEntry(indexKey);
        return false;
    }
    const std::optional<std::string> copiedEtag =
        detail::xmlText(copied->body, "CopyObjectResult/ETag");
    if (!copied->ok() || !copiedEtag) {
        return failureOf("a copy of an object", *copied);
    }
    S3Call removeAside;
    removeAside.method = "DELETE";
    removeAside.key = aside;
    // A differing ETag means the holder now holds other content, so both the aside copy and the
    // entry are dropped.
    if (detail::bareEtag(*copiedEtag) != entry->etag) {
        (void)client_->send(removeAside);
        dropIndexEntry(indexKey);
        return false;
    }

    S3Call copyHere;
    copyHere.method = "PUT";
    copyHere.key = target;
    copyHere.headers = {"x-amz-copy-source: /" + options_.bucket + "/" + aside};
    copyHere.timeout = options_.partTimeout;
    // The aside copy is deleted right after this copy, whether it worked or not, and that delete's
    // reply is not checked.
    Result<S3Reply> stored = client_->send(copyHere);
    (void)client_->send(removeAside);
    if (!stored) {
        return stored.error();
    }
    const std::optional<std::string> storedEtag =
        detail::xmlText(stored->body, "CopyObjectResult/ETag");
    if (!stored->ok() || !storedEtag) {
        return failureOf("a copy of an object", *stored);
    }
    // The stored total grows by the content size taken from the digest, since no bytes passed
    // through here.
    countStored(static_cast<std::int64_t>(digest.sizeBytes));
    // The newest copy is the one likely to live longest.
    updateIndexEntry(indexKey, std::string(detail::bareEtag(*storedEtag)), target);
    return true;
}

// A missing object gives an empty reader, not an error. Only a 200 reply is accepted, and its open
// body becomes the reader's first stream, positioned at 0.
Result<std::unique_ptr<ObjectReader>> S3Store::get(const ObjectKey& key) {
    if (!validKey(key)) {
        return keyError();
    }
    std::string s3Key = keyFor(key);
    if (s3Key.empty()) {
        return makeError("cannot name an object in the S3 store");
    }
    S3Call call;
    call.key = s3Key;
    call.timeout = options_.readTimeout;
    Result<std::unique_ptr<detail::S3Download>> opened = client_->download(call);
    if (!opened) {
        return opened.error();
    }
    const S3Reply& reply = (*opened)->reply();
    if (reply.status == 404) {
        return std::unique_ptr<ObjectReader>();
    }
    if (reply.status != 200) {
        return failureOf("GET of an object", reply);
    }
    const std::optional<ObjectInfo> info = infoFrom(reply);
    if (!info) {
        return makeError("the S3 store's answer to GET lacked the object's length or time");
    }
    // An empty ETag is kept, and the reader then serves only contiguous reads from the start.
    std::string etag(detail::bareEtag(reply.header("etag").value_or("")));
    return std::unique_ptr<ObjectReader>(
        new S3Reader(*this, std::move(s3Key), *info, std::move(etag), std::move(*opened)));
}

// A missing object gives an empty optional; an ok reply that lacks length or date is an error.
Result<std::optional<ObjectInfo>> S3Store::head(const ObjectKey& key) {
    if (!validKey(key)) {
        return keyError();
    }
    S3Call call;
    call.method = "HEAD";
    call.key = keyFor(key);
    if (call.key.empty()) {
        return makeError("cannot name an object in the S3 store");
    }
    Result<S3Reply> reply = client_->send(call);
    if (!reply) {
        return reply.error();
    }
    if (reply->status == 404) {
        return std::optional<ObjectInfo>();
    }
    if (!reply->ok()) {
        return failureOf("HEAD of an object", *reply);
    }
    const std::optional<ObjectInfo> info = infoFrom(*reply);
    if (!info) {
        return makeError("the S3 store's answer to HEAD lacked the object's length or time");
    }
    return std::optional<ObjectInfo>(*info);
}

// Returns true only when an object existed and the DELETE succeeded; the stored total then shrinks
// by the size HEAD reported.
Result<bool> S3Store::remove(const ObjectKey& key) {
    // S3 answers a DELETE the same whether or not there was an object; a HEAD tells.
    Result<std::optional<ObjectInfo>> found = head(key);
    if (!found) {
        return found.error();
    }
    if (!*found) {
        return false;
    }
    S3Call call;
    call.method = "DELETE";
    // head already refused an invalid or unnamable key, so this name is non-empty.
    call.key = keyFor(key);
    Result<S3Reply> reply = client_->send(call);
    if (!reply) {
        return reply.error();
    }
    if (!reply->ok()) {
        return failureOf("DELETE of an object", *reply);
    }
    countStored(-static_cast<std::int64_t>((*found)->sizeBytes));
    return true;
}

// Sends one multi-object delete for at most kKeysPerDelete keys; an empty list returns 0 without a
// request. The result counts the keys not reported as failed: 1000 keys with 3 Error elements give
// 997.
Result<std::size_t> S3Store::deleteKeys(const std::vector<std::string>& keys) {
    if (keys.empty()) {
        return std::size_t(0);
    }
    Result<S3Call> call = xmlCall("POST", "", "delete=", detail::deleteObjectsXml(keys));
    if (!call) {
        return call.error();
    }
    Result<S3Reply> reply = client_->send(*call);
    if (!reply) {
        return reply.error();
    }
    if (!reply->ok() || detail::xmlRootName(reply->body) != "DeleteResult") {
        return failureOf("a deletion of old objects", *reply);
    }
    // Quiet mode names only the keys that were not deleted.
    std::size_t failed = 0;
    pugi::xml_document document;
    // A body that does not load as XML counts no failures.
    if (document.load_buffer(reply->body.data(), reply->body.size())) {
        for (const pugi::xml_node error : document.child("DeleteResult").children("Error")) {
            (void)error;
            ++failed;
        }
    }
    return keys.size() - std::min(failed, keys.size());
}

// Pages through the whole bucket. With a cutoff, keys last modified before it are deleted in
// batches of kKeysPerDelete; with none, nothing is deleted. Returns the bytes of the service's
// objects that remain; keys under the index prefix are never counted.
Result<std::uint64_t> S3Store::listAndSweep(std::optional<Clock::time_point> cutoff,
                                            std::size_t& removed) {
    std::uint64_t keptBytes = 0;
    std::vector<std::string> doomed;
    std::size_t doomedObjects = 0;
    // The delete reply does not say which keys failed, so removed objects are capped by the
    // objects in the batch. Example: 1000 keys, 10 of them index keys, with 2 failures give
    // min(998, 990) = 990.
    const auto flush = [&]() -> Result<void> {
        Result<std::size_t> deleted = deleteKeys(doomed);
        if (!deleted) {
            return deleted.error();
        }
        // Index entries and copies aside are no objects of the service's.
        removed += std::min(*deleted, doomedObjects);
        doomed.clear();
        doomedObjects = 0;
        return {};
    };
    std::optional<std::string> token;
    // Pages follow continuation-token until a reply carries none.
    do {
        std::vector<std::pair<std::string, std::string>> query = {{"list-type", "2"},
                                                                  {"max-keys", "1000"}};
        if (token) {
            query.emplace_back("continuation-token", *token);
        }
        Result<detail::S3ListPage> page = listingPage(
            *client_, std::move(query), "a listing of the bucket", &detail::parseListPage);
        if (!page) {
            return page.error();
        }
        for (const detail::S3Listed& listed : page->objects) {
            const bool object = !listed.key.starts_with(detail::kS3IndexPrefix);
            if (cutoff && listed.modified < *cutoff) {
                doomed.push_back(listed.key);
                doomedObjects += object ? 1 : 0;
                if (doomed.size() == kKeysPerDelete) {
                    if (Result<void> done = flush(); !done) {
                        return done.error();
                    }
                }
            } else if (object) {
                keptBytes += listed.sizeBytes;
            }
        }
        token = std::move(page->nextToken);
    } while (token);
    // Sends the last partial batch; with nothing doomed, deleteKeys sends no request.
    if (Result<void> done = flush(); !done) {
        return done.error();
    }
    return keptBytes;
}

// Removes keys older than cutoff, then resets the cached total to what the listing kept and clears
// storedChange_. After that it aborts uploads started more than kUploadGrace before cutoff.
// Returns the number of service objects removed.
Result<std::size_t> S3Store::sweep(Clock::time_point cutoff) {
    std::size_t removed = 0;
    Result<std::uint64_t> kept = listAndSweep(cutoff, removed);
    if (!kept) {
        return kept.error();
    }
    {
        std::lock_guard lock(listedMutex_);
        listedBytes_ = *kept;
        storedChange_ = 0;
    }
    if (Result<void> aborted = abortOldUploads(cutoff - kUploadGrace); !aborted) {
        return aborted.error();
    }
    return removed;
}

// Pages through unfinished uploads by the key-marker and upload-id-marker pair from each reply.
// Only uploads initiated before cutoff are aborted, and each abort's reply is ignored.
Result<void> S3Store::abortOldUploads(Clock::time_point cutoff) {
    std::optional<std::pair<std::string, std::string>> next;
    do {
        std::vector<std::pair<std::string, std::string>> query = {{"uploads", ""}};
        if (next) {
            query.emplace_back("key-marker", next->first);
            query.emplace_back("upload-id-marker", next->second);
        }
        Result<detail::S3UploadPage> page =
            listingPage(*client_, std::move(query), "a listing of unfinished uploads",
                        &detail::parseUploadPage);
        if (!page) {
            return page.error();
        }
        for (const detail::S3Upload& upload : page->uploads) {
            if (upload.initiated >= cutoff) {
                continue;
            }
            S3Call abort;
            abort.method = "DELETE";
            abort.key = upload.key;
            abort.query = detail::canonicalQuery({{"uploadId", upload.uploadId}});
            // Keys listed by the store itself; one that needs escaping was never ours.
            if (platform::percentEncode(upload.key, "-._~/") == upload.key) {
                (void)client_->send(abort);
            }
        }
        next = std::move(page->next);
    } while (next);
    return {};
}

// The first call lists the bucket without deleting and caches the total, holding the lock through
// the listing so concurrent first calls wait for one listing. After that the result is the cached
// listing plus storedChange_, clamped at 0: listed 100 and change -150 give 0.
Result<std::uint64_t> S3Store::storedBytes() {
    std::lock_guard lock(listedMutex_);
    if (!listedBytes_) {
        std::size_t removed = 0;
        Result<std::uint64_t> kept = listAndSweep(std::nullopt, removed);
        if (!kept) {
            return kept.error();
        }
        listedBytes_ = *kept;
        storedChange_ = 0;
    }
    const std::int64_t total = static_cast<std::int64_t>(*listedBytes_) + storedChange_.load();
    return static_cast<std::uint64_t>(std::max<std::int64_t>(total, 0));
}

} // namespace glyphor::zcsd
