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
