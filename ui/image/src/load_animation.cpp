/*
 * Reads a picture file whole into memory, capped at kMaxFileBytes, and hands it to the PNG or GIF
 * decoder chosen by its first four bytes; every refusal is logged through detail::logFailure.
 */
#include "decode_p.h"

#include <cstring>
#include <fstream>
#include <system_error>

namespace glyphor::image {

Result<Animation> loadAnimation(const std::filesystem::path& file) {
    const char* const routine = "loadAnimation";
    std::error_code ec;
    const auto size = std::filesystem::file_size(file, ec);
    if (ec) {
        return detail::logFailure(routine,
                                  makeError("cannot read " + file.string() + ": " + ec.message()));
    }
    // Checked before the buffer is allocated, so an oversized file never gets one.
    if (size > kMaxFileBytes) {
        return detail::logFailure(routine, makeError(file.string() + " is too large"));
    }
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    std::ifstream in(file, std::ios::binary);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // A read that yields fewer bytes than file_size reported fails here rather than decoding the
    // zero-filled rest of the buffer.
    if (!in || static_cast<std::uintmax_t>(in.gcount()) != size) {
        return detail::logFailure(routine, makeError("cannot read " + file.string()));
    }
    static constexpr std::uint8_t kPng[] = {0x89, 'P', 'N', 'G'};
    if (bytes.size() >= 4 && std::memcmp(bytes.data(), kPng, 4) == 0) {
        return decodeApng(bytes);
    }
    // GIF87a and GIF89a both begin with these four bytes; a file shorter than four bytes matches
    // neither signature and ends in the error below.
    if (bytes.size() >= 4 && std::memcmp(bytes.data(), "GIF8", 4) == 0) {
        return decodeGif(bytes);
    }
    return detail::logFailure(routine,
                              makeError(file.string() + " is neither a PNG nor a GIF picture"));
}

} // namespace glyphor::image
