#pragma once

#include "glyphor/platform/crypto.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// How the storage protocol names content: by its MD5, its length and its checksum. A fast put
// offers these instead of the data ("content-md5", "content-length", "content-crc32" in the
// query), and the service stores the object when it already holds that content.
namespace glyphor::protocol {

inline constexpr std::string_view kFastPutVersionParameter = "fast-put-version";
inline constexpr std::string_view kContentMd5Parameter = "content-md5";
inline constexpr std::string_view kContentLengthParameter = "content-length";
inline constexpr std::string_view kContentChecksumParameter = "content-crc32";

struct ContentDigest {
    std::string md5Hex; // 32 lower-case hexadecimal digits
    std::uint64_t sizeBytes = 0;
    std::uint32_t checksum = 0;

    friend bool operator==(const ContentDigest&, const ContentDigest&) = default;
};

// The protocol's checksum: CRC-32 (reflected polynomial 0xEDB88320) with a register that starts
// at CRC and is neither inverted before nor after, so 0 for no bytes. Feed it piece by piece.
[[nodiscard]] std::uint32_t contentChecksum(std::uint32_t crc, std::string_view bytes);

// The digest of content that arrives in pieces.
class ContentHasher {
public:
    void update(std::string_view bytes);
    // nullopt when the MD5 could not be made; the hasher is spent afterwards.
    [[nodiscard]] std::optional<ContentDigest> finish();

private:
    platform::crypto::Md5Stream md5_;
    std::uint64_t size_ = 0;
    std::uint32_t checksum_ = 0;
};

// The digest a fast put's three parameters name; nullopt when one is not of its form (32 hex
// digits in either case, decimal numbers, a checksum within 32 bits).
[[nodiscard]] std::optional<ContentDigest>
parseContentDigest(std::string_view md5, std::string_view length, std::string_view checksum);

} // namespace glyphor::protocol
