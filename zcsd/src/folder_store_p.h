#pragma once

#include "glyphor/zcsd/object_store.h"

#include <memory>
#include <string>
#include <string_view>

namespace glyphor::zcsd::detail {

// A single file name for NAME (any bytes) that keeps it inside its folder: bytes other than
// letters, digits, '-', '_' and '.' become %XX, and so does a leading '.' (so no name is ".",
// "..", hidden, or one of our temporary files). A result longer than 200 bytes keeps its first
// part and ends in "~" and the SHA-256 of NAME, so every name fits a file name; '~' appears in
// no other result. Different names give different results. Empty for an empty NAME.
std::string fileNameFor(std::string_view name);

// MD5, length and checksum of content fed in pieces.
class ContentHasher {
public:
    ContentHasher();
    ~ContentHasher();
    ContentHasher(const ContentHasher&) = delete;
    ContentHasher& operator=(const ContentHasher&) = delete;

    void update(std::string_view bytes);
    // The digest of everything fed so far; the hasher is spent afterwards.
    ContentDigest finish();

private:
    struct Md5;
    std::unique_ptr<Md5> md5_;
    std::uint64_t size_ = 0;
    std::uint32_t checksum_ = 0;
};

// The index entry name of a digest: "MD5-SIZE-CHECKSUM".
std::string indexNameFor(const ContentDigest& digest);

} // namespace glyphor::zcsd::detail
