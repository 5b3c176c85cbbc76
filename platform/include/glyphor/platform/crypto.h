#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace glyphor::platform::crypto {

// The digests and the cipher the program needs, from libgcrypt: the desktop's D-Bus library
// already maps it into every Qt program, where OpenSSL's libcrypto would add 1.5 MB of resident
// memory to the window for a few microseconds of work at each start (the statistics file).
// Calls fail cleanly (false, nullopt) and are safe from any thread.

using Md5Digest = std::array<std::uint8_t, 16>;
using Sha1Digest = std::array<std::uint8_t, 20>;
using Sha256Digest = std::array<std::uint8_t, 32>;
using Aes128Key = std::array<std::uint8_t, 16>;

// AES-128 in ECB mode over the whole 16-byte blocks of data, in place; a shorter tail is left
// as it is. False when the cipher is unavailable.
[[nodiscard]] bool aes128EcbEncrypt(const Aes128Key& key, std::uint8_t* data, std::size_t length);
[[nodiscard]] bool aes128EcbDecrypt(const Aes128Key& key, std::uint8_t* data, std::size_t length);

[[nodiscard]] std::optional<Md5Digest> md5(std::string_view data);
[[nodiscard]] std::optional<Sha256Digest> sha256(std::string_view data);
[[nodiscard]] std::optional<Sha1Digest> hmacSha1(std::string_view key, std::string_view data);

// Fills OUT from the kernel's random source (getrandom), the one for keys; false when it could
// not (OUT is then unusable).
[[nodiscard]] bool randomBytes(std::uint8_t* out, std::size_t length);

// Whether A and B hold the same bytes, in a time that depends on their lengths only, so that
// comparing a secret with a guess tells nothing about how much of the guess was right.
[[nodiscard]] bool constantTimeEqual(std::string_view a, std::string_view b);

// Standard Base64 (RFC 4648, with padding) of bytes, the form signatures travel in.
std::string base64(std::string_view bytes);

// MD5 of data that arrives in pieces (a file read in chunks).
class Md5Stream {
public:
    Md5Stream();
    ~Md5Stream();
    Md5Stream(const Md5Stream&) = delete;
    Md5Stream& operator=(const Md5Stream&) = delete;

    // False when the digest could not be set up.
    bool ok() const { return ok_; }
    void update(std::string_view data);
    // The digest of everything given; the stream is spent afterwards.
    std::optional<Md5Digest> finish();

private:
    struct State;
    std::unique_ptr<State> state_;
    bool ok_ = false;
};

} // namespace glyphor::platform::crypto
