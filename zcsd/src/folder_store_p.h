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

// Names escaped longer than this are shortened: kept to their first kKeptEscapedBytes and ended
// in "~" and the SHA-256 of the name (65 bytes), so that any name fits a file name or a key.
inline constexpr std::size_t kMaxEscapedNameBytes = 200;
inline constexpr std::size_t kKeptEscapedBytes = 120;

// ESCAPED (NAME with its bytes escaped, each escape starting with ESCAPE) as it is when it fits
// kMaxEscapedNameBytes, else shortened as above without cutting an escape in two; empty when the
// hash cannot be made.
std::string fitEscapedName(std::string escaped, std::string_view name, char escape);

// The index entry name of a digest: "MD5-SIZE-CHECKSUM".
std::string indexNameFor(const ContentDigest& digest);

} // namespace glyphor::zcsd::detail
