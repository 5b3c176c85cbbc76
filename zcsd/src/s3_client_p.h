#pragma once

#include "glyphor/base/result.h"
#include "glyphor/zcsd/s3_store.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Signed S3 requests over libcurl, for the S3 store. libcurl signs them (CURLOPT_AWS_SIGV4);
// this layer only adds what the signature needs beyond that (the payload hash header) and keeps
// its handles: a pool of transfers, each keeping its connection to the store alive between
// requests. Thread-safe: every call takes a transfer of its own.
namespace glyphor::zcsd::detail {

struct S3Reply {
    long status = 0;
    std::vector<std::pair<std::string, std::string>> headers; // names in lower case
    std::string body; // at most the call's maxReplyBytes; empty while a download streams

    // The first header of that name (lower case), or nullopt.
    std::optional<std::string_view> header(std::string_view name) const;
    bool ok() const { return status >= 200 && status < 300; }
};

struct S3Call {
    std::string method = "GET"; // GET, HEAD, PUT, POST, DELETE
    std::string key;            // "" for the bucket itself; only unreserved bytes and '/'
    // The query, its parameters sorted by name and their values escaped (canonicalQuery);
    // a parameter without a value keeps its '=' ("uploads="), which libcurl 7.88 needs to sign it.
    std::string query;
    std::vector<std::string> headers; // "Name: value"
    // The body of a PUT or POST, sent from memory in these pieces one after the other; when
    // there are none, OWNED_BODY.
    std::vector<std::string_view> body;
    std::string ownedBody;
    // The body's SHA-256 in hex for x-amz-content-sha256; UNSIGNED-PAYLOAD when empty.
    std::string payloadHash;
    std::size_t maxReplyBytes = 64 * 1024; // a longer reply body fails the call
    std::chrono::milliseconds timeout{0};  // 0: the client's request timeout
};

struct S3Endpoint {
    std::string base; // "http://host:port[/prefix]", no trailing '/'
    std::string bucket;
    std::string region;
    S3Credentials credentials;
    std::chrono::milliseconds connectTimeout{3000};
    std::chrono::milliseconds requestTimeout{30000};
};

class Transfer;

// A GET whose body is read as the caller asks for it, a bounded amount ahead.
class S3Download {
public:
    ~S3Download();
    S3Download(const S3Download&) = delete;
    S3Download& operator=(const S3Download&) = delete;

    // Status and headers; for a status other than 2xx, the whole (capped) error body too.
    const S3Reply& reply() const;
    // Up to SIZE next bytes of the body; 0 at its end. Fails when the transfer breaks off.
    [[nodiscard]] Result<std::size_t> read(char* out, std::size_t size);

private:
    friend class S3Client;
    S3Download(class S3Client& client, std::unique_ptr<Transfer> transfer);
    S3Client& client_;
    std::unique_ptr<Transfer> transfer_;
};

class S3Client {
public:
    explicit S3Client(S3Endpoint endpoint);
    ~S3Client();
    S3Client(const S3Client&) = delete;
    S3Client& operator=(const S3Client&) = delete;

    const S3Endpoint& endpoint() const { return endpoint_; }

    // Sends CALL and reads the whole answer. Fails (storeUnavailable) when no answer came: the
    // store could not be reached, broke off, or took longer than the timeout. Any status is an
    // answer.
    [[nodiscard]] Result<S3Reply> send(const S3Call& call);
    // Starts CALL (a GET) and returns once its status and headers are in; CALL's timeout bounds
    // the whole download.
    [[nodiscard]] Result<std::unique_ptr<S3Download>> download(const S3Call& call);

    // Takes back a transfer when its request is over (S3Download's destructor).
    void release(std::unique_ptr<Transfer> transfer);

private:
    std::unique_ptr<Transfer> acquire();
    std::string urlFor(const S3Call& call) const;

    S3Endpoint endpoint_;
    std::mutex poolMutex_;
    std::vector<std::unique_ptr<Transfer>> idle_;
};

// RFC 3986 escaping as AWS signatures want it: all but A-Z a-z 0-9 - _ . ~ as %XX (upper case).
std::string awsEscape(std::string_view text);

// "name=value&..." sorted by name, values escaped by awsEscape; a value may be empty.
std::string canonicalQuery(std::vector<std::pair<std::string, std::string>> parameters);

} // namespace glyphor::zcsd::detail
