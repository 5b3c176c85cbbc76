/*
 * Computes and parses the content digest a fast put offers: the MD5 as lower-case hex, the byte
 * count and the protocol's un-inverted CRC-32. ContentHasher sends each piece to an MD5 stream, a
 * running size and the checksum, and finish gathers them into a ContentDigest. parseContentDigest
 * builds the same struct from the three query texts and lowers the MD5, so the two can be compared
 * with operator==.
 */
#include "glyphor/protocol/content_digest.h"

#include "glyphor/platform/text.h"

#include <algorithm>
#include <cctype>
#include <zlib.h>

namespace glyphor::protocol {

std::uint32_t contentChecksum(std::uint32_t crc, std::string_view bytes) {
    // zlib's CRC-32 inverts the register on the way in and out; inverting around it gives the
    // plain register this protocol uses. zlib takes at most UINT_MAX bytes a call.
    uLong register_ = crc ^ 0xFFFFFFFFu;
    while (!bytes.empty()) {
        // Pieces of at most 2^30 bytes keep each call within zlib's uInt length; a 3 GiB view
        // takes three calls, and the register carries across them, so the result equals a single
        // call.
        const auto piece = static_cast<uInt>(std::min<std::size_t>(bytes.size(), 1u << 30));
        register_ = ::crc32(register_, reinterpret_cast<const Bytef*>(bytes.data()), piece);
        bytes.remove_prefix(piece);
    }
    return static_cast<std::uint32_t>(register_ ^ 0xFFFFFFFFu);
}

void ContentHasher::update(std::string_view bytes) {
    md5_.update(bytes);
    size_ += bytes.size();
    // The checksum continues from the previous piece's register, so any split of the same bytes
    // gives the same value.
    checksum_ = contentChecksum(checksum_, bytes);
}

std::optional<ContentDigest> ContentHasher::finish() {
    const std::optional<platform::crypto::Md5Digest> md5 = md5_.finish();
    if (!md5) {
        return std::nullopt;
    }
    return ContentDigest{platform::hexLower(md5->data(), md5->size()), size_, checksum_};
}

std::optional<ContentDigest> parseContentDigest(std::string_view md5, std::string_view length,
                                                std::string_view checksum) {
    // The length is checked before the digits, so 31 or 33 characters fail at once; upper-case hex
    // passes here and is lowered below.
    if (md5.size() != 32 || !std::all_of(md5.begin(), md5.end(), [](char c) {
            return std::isxdigit(static_cast<unsigned char>(c)) != 0;
        })) {
        return std::nullopt;
    }
    // A length of "", "-1" or " 1" and a checksum of "0x1" or 4294967296 fail here, as the tests
    // show, so only plain decimals within range name a digest.
    const std::optional<std::uint64_t> size = platform::parseNumber<std::uint64_t>(length);
    const std::optional<std::uint32_t> sum = platform::parseNumber<std::uint32_t>(checksum);
    if (!size || !sum) {
        return std::nullopt;
    }
    ContentDigest digest{std::string(md5), *size, *sum};
    // Lower-casing makes a parsed digest equal to one from ContentHasher, whose hex is always
    // lower case.
    std::transform(digest.md5Hex.begin(), digest.md5Hex.end(), digest.md5Hex.begin(), [](char c) {
        return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    });
    return digest;
}

} // namespace glyphor::protocol
