#pragma once

#include "glyphor/zcsd/object_store.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The store that keeps objects in one bucket of an S3-compatible object store (Ceph's RADOS
// Gateway, or any other that speaks S3 with AWS Signature Version 4 and path-style addresses),
// so that several zcsd instances over the same bucket serve the same objects and keep nothing of
// their own.
//
// Layout in the S3 bucket: each object at "BUCKET/NAME", both parts escaped so that only
// letters, digits, '-', '.', '_' and '~' remain (detail::s3KeyPart); the fast-put index under
// ".content/MD5-SIZE-CHECKSUM", each entry naming the ETag and the key of an object that held
// that content when the entry was written. Ages are the store's own Last-Modified, so every
// instance, the sweep and the bucket's lifecycle rule count them on one clock.
//
// Requests are signed by libcurl (CURLOPT_AWS_SIGV4). An object up to partBytes is sent as one
// PUT when committed; a larger one as a multipart upload, part by part as its body arrives (at
// most one part is held in memory), completed at commit and aborted when the writer is dropped.
// A reader streams its object and keeps the version it opened: a read elsewhere in it is a
// ranged GET on that version's ETag, which fails cleanly once the object has changed.
// Failures to reach the store, and its 5xx answers, are storeUnavailable().
namespace glyphor::zcsd {

struct S3Credentials {
    std::string accessKey;
    std::string secretKey;
};

struct S3StoreOptions {
    // "http://HOST[:PORT]" or "https://HOST[:PORT]", optionally with a path prefix; no user,
    // query or fragment. Buckets are addressed by path: ENDPOINT/BUCKET/KEY.
    std::string endpoint;
    std::string bucket; // 3 to 63 of a-z, 0-9, '.', '-'; made when missing
    std::string region = "us-east-1";
    S3Credentials credentials;
    // When set, the bucket gets a lifecycle rule that expires objects after this many whole days
    // (at least one), the backstop behind the sweep. Without it, the rule only clears uploads
    // left unfinished for a day.
    std::optional<std::chrono::seconds> maxAge;
    std::chrono::milliseconds connectTimeout{3000};
    std::chrono::milliseconds requestTimeout{30000}; // a request other than a part or a read
    std::chrono::milliseconds partTimeout{120000};   // one part or one single PUT
    std::chrono::milliseconds readTimeout{300000};   // an object streamed to a slow reader
    std::size_t partBytes = 8u << 20;                // 5 MiB (S3's smallest part) to 5 GiB
    // Receives warnings (a lifecycle rule the store refused); none when empty.
    std::function<void(std::string_view line)> log;
};

namespace detail {
class S3Client;
}

class S3Store final : public ObjectStore {
public:
    // Checks the options, reaches the bucket (making it when missing) and sets its lifecycle
    // rule. Fails when the store does not answer or refuses the credentials. The message never
    // holds a key.
    [[nodiscard]] static Result<std::unique_ptr<S3Store>> open(S3StoreOptions options);
    ~S3Store() override;

    S3Store(const S3Store&) = delete;
    S3Store& operator=(const S3Store&) = delete;

    const S3StoreOptions& options() const { return options_; }
    // The S3 key an object lives at (whether or not it exists); for tests and operators.
    static std::string keyFor(const ObjectKey& key);

    Result<std::unique_ptr<ObjectWriter>> put(const ObjectKey& key) override;
    Result<bool> putExisting(const ObjectKey& key, const ContentDigest& digest) override;
    Result<std::unique_ptr<ObjectReader>> get(const ObjectKey& key) override;
    Result<std::optional<ObjectInfo>> head(const ObjectKey& key) override;
    Result<bool> remove(const ObjectKey& key) override;
    // Lists the whole bucket and deletes, a thousand keys a request, every object and index
    // entry last modified before CUTOFF; aborts multipart uploads begun before it and more than
    // an hour ago. Several instances may sweep at once: each deletion is harmless twice.
    Result<std::size_t> sweep(std::chrono::system_clock::time_point cutoff) override;

    // The bytes the bucket's objects hold together: what the last whole listing counted (the
    // first call lists, each sweep lists again), plus what this instance stored and minus what
    // it removed since. Other instances' writes show after the next listing.
    [[nodiscard]] Result<std::uint64_t> storedBytes() override;

    // For the store's writers and readers; not part of the store's interface.
    detail::S3Client& client() { return *client_; }
    void countStored(std::int64_t change) { storedChange_ += change; }
    // Points the index entry INDEX_KEY at the object HOLDER of that ETAG; failures are ignored.
    void updateIndexEntry(const std::string& indexKey, const std::string& etag,
                          const std::string& holder);

private:
    S3Store(S3StoreOptions options, std::unique_ptr<detail::S3Client> client);
    void log(std::string_view line) const;
    Result<void> prepareBucket();
    void dropIndexEntry(const std::string& indexKey);
    // Deletes KEYS (at most 1000) in one request; how many went.
    Result<std::size_t> deleteKeys(const std::vector<std::string>& keys);
    // Lists the whole bucket, deleting what was last modified before CUTOFF (nothing when
    // unset) and adding the objects so deleted to REMOVED; the bytes of the objects kept.
    Result<std::uint64_t> listAndSweep(std::optional<std::chrono::system_clock::time_point> cutoff,
                                       std::size_t& removed);
    Result<void> abortOldUploads(std::chrono::system_clock::time_point cutoff);

    S3StoreOptions options_;
    std::unique_ptr<detail::S3Client> client_;
    std::mutex listedMutex_;
    std::optional<std::uint64_t> listedBytes_;
    std::atomic<std::int64_t> storedChange_{0};
};

} // namespace glyphor::zcsd
