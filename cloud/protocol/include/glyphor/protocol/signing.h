#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The storage protocol's request signature, one copy for the client that signs and the service
// that checks. A URL carries "sign=FLAGS:ACCESS_KEY:SIGNATURE"; the signature is the Base64
// HMAC-SHA1, keyed with the access key's secret, of the flags and one "Name=value" line per flag
// letter. Pure functions: no clock, no I/O; safe from any thread.
namespace glyphor::protocol {

// Bytes that stay as they are in escaped names and signatures, besides ASCII letters and digits.
inline constexpr std::string_view kUnescapedBytes = "-._";

// Every byte but A-Z, a-z, 0-9, "-", "." and "_" becomes "%" and two upper-case hex digits.
[[nodiscard]] std::string urlEscape(std::string_view text);

// What a signature covers, by flag letter: M method, B bucket, O object (as signed: "/" and
// the name), T expiry, I the client's address, S the body's size.
struct SignedFields {
    std::string flags;
    std::string method;
    std::string bucket;
    std::string object;
    std::int64_t time = 0; // flag T: expiry, seconds since 1970 UTC
    std::string address;   // flag I
    std::int64_t size = 0; // flag S
};

// The flags clients send: "MBO", then any of "T", "I" and "S" in that order.
[[nodiscard]] bool isClientFlags(std::string_view flags);

// "FLAGS\n", then a line for each flag letter in the order given: "Method=...\n",
// "Bucket=...\n", "Object=...\n", "Time=...\n", "Ip=...\n", "Size=...\n". nullopt for a letter
// outside "MBOTIS".
[[nodiscard]] std::optional<std::string> contentToSign(const SignedFields& fields);

// Standard Base64 (with padding) of HMAC-SHA1(SECRET_KEY, CONTENT), 28 characters; empty when
// the digest could not be made.
[[nodiscard]] std::string signatureOf(std::string_view secretKey, std::string_view content);

} // namespace glyphor::protocol
