#pragma once

#include "glyphor/zcsd/keys.h"
#include "glyphor/zcsd/request_target.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Checking the signature a client puts into every request's URL: "sign=FLAGS:ACCESS_KEY:SIG",
// where SIG is the Base64 HMAC-SHA1, keyed with the access key's secret, of the flags and one
// "Name=value" line per flag letter.
namespace glyphor::zcsd {

// What a signature covers. Flags are "MBO" followed by any of "T", "I" and "S" in that order.
struct SignedFields {
    std::string flags;
    std::string method;
    std::string bucket;
    std::string object;
    std::int64_t time = 0; // flag T: expiry, seconds since 1970 UTC
    std::string address;   // flag I: the client's address
    std::int64_t size = 0; // flag S
};

// The signed text, "FLAGS\n" then "Method=...\n", "Bucket=...\n", "Object=...\n" and, by
// flag, "Time=...\n", "Ip=...\n", "Size=...\n"; nullopt for flags of another shape.
[[nodiscard]] std::optional<std::string> contentToSign(const SignedFields& fields);

// Standard Base64 (with padding) of HMAC-SHA1(SECRET_KEY, CONTENT): 28 characters.
[[nodiscard]] std::string signatureOf(std::string_view secretKey, std::string_view content);

enum class SignatureCheck {
    Ok,
    Missing,    // no "sign" parameter
    Malformed,  // repeated parameters, wrong flags, a "time" that is absent or not a number
    UnknownKey, // the access key is not in the key ring
    Mismatch,   // a signature for something else, or with another secret
    Expired,    // flag T and a time before now
};

// What the request itself says about the fields a URL signs but does not carry.
struct RequestFacts {
    std::string method;
    std::string clientAddress;      // signed with flag I
    std::uint64_t contentBytes = 0; // signed with flag S
    std::int64_t nowSeconds = 0;    // the service's clock, seconds since 1970 UTC
};

[[nodiscard]] SignatureCheck checkSignature(const RequestTarget& target, const RequestFacts& facts,
                                            const KeyRing& keys);

} // namespace glyphor::zcsd
