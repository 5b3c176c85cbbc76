// The shared Ceph cluster reached from C++ with libcurl's own request signing, as the S3 store
// will reach it: what the gateway takes, and the two ways a signed request is refused that the
// store must avoid or rely on.

#include "support/ceph_cluster.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <memory>
#include <openssl/evp.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using glyphor::testing::CephS3;

// Stays at status 0 when no handle could be made or the transfer failed, so any check for a real
// HTTP status fails instead of passing.
struct Reply {
    long status = 0;
    std::string body;
};

// Lets a unique_ptr release the easy handle on every return path of send.
struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// libcurl write callback: appends each chunk to the string passed as CURLOPT_WRITEDATA and returns
// the full byte count, since any other count makes libcurl abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// Lowercase hex of the SHA-256 digest, high nibble first: 32 bytes give 64 characters, and a byte
// 0xa5 gives "a5"; this is the form the x-amz-content-sha256 header carries.
std::string sha256Hex(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
    static const char* const kHex = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 15];
    }
    return hex;
}

// METHOD on PATH under the endpoint, signed by libcurl with the cluster's keys. PAYLOAD_HASH is
// the x-amz-content-sha256 header (none when empty): UNSIGNED-PAYLOAD, or the body's SHA-256.
Reply send(const CephS3& s3, const std::string& method, const std::string& path,
           const std::string& body = "", const std::string& payloadHash = "UNSIGNED-PAYLOAD") {
    Reply reply;
    std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
    if (!handle) {
        return reply;
    }
    CURL* h = handle.get();
    const std::string url = s3.endpoint + path;
    // "aws:amz:REGION:s3" makes libcurl sign with SigV4 for that region and service, taking the
    // access key and secret key from the user:password pair below.
    const std::string provider = "aws:amz:" + s3.region + ":s3";
    const std::string keys = s3.accessKey + ":" + s3.secretKey;
    std::unique_ptr<curl_slist, SlistDeleter> headers;
    // An empty payloadHash leaves the list null, so no extra header is sent; the last test relies
    // on this.
    if (!payloadHash.empty()) {
        const std::string header = "x-amz-content-sha256: " + payloadHash;
        headers.reset(curl_slist_append(nullptr, header.c_str()));
    }
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(h, CURLOPT_AWS_SIGV4, provider.c_str());
    curl_easy_setopt(h, CURLOPT_USERPWD, keys.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    // Only PUT carries a body; the explicit size lets bytes after an embedded NUL through, and
    // libcurl reads body's buffer in place, so body must outlive curl_easy_perform.
    if (method == "PUT") {
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
    // Without NOBODY curl would wait for a body that a HEAD reply never has.
    if (method == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    }
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 30L);
    // The status is read only after a completed transfer; otherwise it stays 0.
    if (curl_easy_perform(h) == CURLE_OK) {
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
    }
    return reply;
}

// A bucket of this test's own on the shared cluster, emptied of KEYS and removed at the end.
class OwnBucket {
public:
    // The process id suffix keeps concurrent runs on the shared cluster apart; creating the bucket
    // sends no body under UNSIGNED-PAYLOAD.
    OwnBucket(const CephS3& s3, std::string name)
        : s3_(s3)
        , path_("/" + std::move(name) + "-" + std::to_string(::getpid())) {
        status_ = send(s3_, "PUT", path_).status;
    }
    // Objects go first because S3 refuses to delete a bucket that still holds any; every result is
    // ignored.
    ~OwnBucket() {
        for (const std::string& key : keys_) {
            send(s3_, "DELETE", path_ + "/" + key);
        }
        send(s3_, "DELETE", path_);
    }
    OwnBucket(const OwnBucket&) = delete;
    OwnBucket& operator=(const OwnBucket&) = delete;

    long status() const { return status_; }
    // Records the key before any upload, so the destructor deletes it even when the PUT was
    // refused.
    std::string object(const std::string& key) {
        keys_.push_back(key);
        return path_ + "/" + key;
    }

private:
    const CephS3& s3_;
    std::string path_;
    std::vector<std::string> keys_;
    long status_ = 0;
};

TEST(SharedCephCluster, StoresAndReadsBackWithEitherPayloadHash) {
    GLYPHOR_CEPH_S3(s3);
    OwnBucket bucket(s3, "glyphor-shared");
    ASSERT_EQ(bucket.status(), 200);
    // Multi-byte UTF-8, about 100 kB, and an embedded NUL: the read-back must match byte for byte.
    const std::string body = "页面 " + std::string(100000, 'x') + std::string(1, '\0') + "end";
    struct Case {
        const char* key;
        std::string payloadHash;
    };
    const Case cases[] = {
        {"unsigned-payload.bin", "UNSIGNED-PAYLOAD"},
        {"signed-payload.bin", sha256Hex(body)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        const std::string object = bucket.object(c.key);
        EXPECT_EQ(send(s3, "PUT", object, body, c.payloadHash).status, 200);
        const Reply read = send(s3, "GET", object);
        EXPECT_EQ(read.status, 200);
        EXPECT_EQ(read.body, body);
    }
}

TEST(SharedCephCluster, RefusesABodyThatDoesNotMatchItsSignedHash) {
    GLYPHOR_CEPH_S3(s3);
    OwnBucket bucket(s3, "glyphor-mismatch");
    ASSERT_EQ(bucket.status(), 200);
    const std::string object = bucket.object("damaged.bin");
    // A hash of other bytes is refused with 400, and HEAD then finds nothing stored.
    EXPECT_EQ(send(s3, "PUT", object, "what arrived", sha256Hex("what was signed")).status, 400);
    EXPECT_EQ(send(s3, "HEAD", object).status, 404);
}

// libcurl 7.88 signs without the payload hash header, which the gateway requires.
TEST(SharedCephCluster, RefusesASignatureWithoutThePayloadHashHeader) {
    GLYPHOR_CEPH_S3(s3);
    // The empty hash argument drops the header entirely, leaving a signature the gateway cannot
    // match.
    const Reply reply = send(s3, "GET", "/", "", "");
    EXPECT_EQ(reply.status, 403);
    EXPECT_NE(reply.body.find("SignatureDoesNotMatch"), std::string::npos) << reply.body;
}

} // namespace
