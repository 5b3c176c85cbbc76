#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

// Signed request URLs for the object-storage service. The signature covers the method, bucket
// and object (optionally an expiry time, a client address and a size) under the secret key; the
// URL carries only the access key and the signature. Nothing here reads a clock or does I/O.
namespace glyphor::cloud {

class zcs_sdk;

// Per-request options, shared with the HTTP operations: "diy_url", "host", "ak", "sk", "Time",
// "Ip", "Size", "https", "versioning", "versions", "superfile", "start", "limit" and
// "querystring_opt" shape the URL; "timeout", "connection_timeout", "fast_put" and "range" the
// transfer.
using zcs_options = std::map<std::string, std::string>;

// The escaped bucket, the escaped object path and the escaped signature are each at most this
// long; a bucket or object name of up to 682 bytes always fits. A longer one fails the request
// rather than being cut short.
inline constexpr std::size_t kMaxEscapedBytes = 2046;

// The inputs of one signature. flags is "MBO" optionally followed by T, I and S, in that order;
// each letter adds one signed line.
struct signing_record {
    std::string access_key; // carried in the URL, not signed
    std::string secret_key;
    std::string flags;
    std::string method;
    std::string bucket;
    std::string object; // normalised: starts with "/", no runs of "/"
    std::string ip;
    std::int64_t time = 0; // seconds since 1970-01-01 UTC
    std::int64_t size = 0;
};

// Every byte but A-Z, a-z, 0-9, "-", "." and "_" becomes "%" and two upper-case hex digits.
[[nodiscard]] std::string url_escape(std::string_view text);

// The escaped Base64 HMAC-SHA1 of the record's content lines; empty on failure.
[[nodiscard]] std::string sign_request(const signing_record& record);

// The signed URL for method ("GET", "PUT", "HEAD" or "DELETE") on bucket/object; options may be
// null. Empty on failure: a name too long to escape, a "Time" or "Size" that is not a decimal
// number, or a signature that could not be made.
[[nodiscard]] std::string generate_url(const zcs_sdk& client, std::string_view bucket,
                                       std::string_view object, std::string_view method,
                                       const zcs_options* options);

} // namespace glyphor::cloud
