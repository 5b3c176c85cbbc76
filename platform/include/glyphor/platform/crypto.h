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
using Aes128Key = std::array<std::uint8_t, 16>;

// AES-128 in ECB mode over the whole 16-byte blocks of data, in place; a shorter tail is left
// as it is. False when the cipher is unavailable.
[[nodiscard]] bool Aes128EcbEncrypt(const Aes128Key& key, std::uint8_t* data, std::size_t length);
[[nodiscard]] bool Aes128EcbDecrypt(const Aes128Key& key, std::uint8_t* data, std::size_t length);

[[nodiscard]] std::optional<Md5Digest> Md5(std::string_view data);
[[nodiscard]] std::optional<Sha1Digest> HmacSha1(std::string_view key, std::string_view data);

// Standard Base64 (RFC 4648, with padding) of bytes, the form signatures travel in.
std::string Base64(std::string_view bytes);

// MD5 of data that arrives in pieces (a file read in chunks).
class Md5Stream {
public:
    Md5Stream();
    ~Md5Stream();
    Md5Stream(const Md5Stream&) = delete;
    Md5Stream& operator=(const Md5Stream&) = delete;

    // False when the digest could not be set up.
    bool ok() const { return ok_; }
    void Update(std::string_view data);
    // The digest of everything given; the stream is spent afterwards.
    std::optional<Md5Digest> Finish();

private:
    struct State;
    std::unique_ptr<State> state_;
    bool ok_ = false;
};

} // namespace glyphor::platform::crypto
