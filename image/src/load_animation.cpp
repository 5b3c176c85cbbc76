/*
 * Reads the file, capped at kMaxFileBytes, and picks a decoder from its first four bytes. The PNG
 * signature goes to the APNG decoder and "GIF8" to the GIF decoder. Anything else, including a
 * file shorter than four bytes, returns a logged error that names the file.
 */
#include "decode_p.h"
#include "glyphor/platform/file_io.h"

#include <cstring>

namespace glyphor::image {

Result<Animation> loadAnimation(const std::filesystem::path& file) {
    const char* const routine = "loadAnimation";
    const Result<std::string> content = platform::readRegularFile(file, kMaxFileBytes);
    if (!content) {
        return detail::logFailure(routine, content.error());
    }
    const std::span<const std::uint8_t> bytes(
        reinterpret_cast<const std::uint8_t*>(content->data()), content->size());
    static constexpr std::uint8_t kPng[] = {0x89, 'P', 'N', 'G'};
    if (bytes.size() >= 4 && std::memcmp(bytes.data(), kPng, 4) == 0) {
        return decodeApng(bytes);
    }
    if (bytes.size() >= 4 && std::memcmp(bytes.data(), "GIF8", 4) == 0) {
        return decodeGif(bytes);
    }
    return detail::logFailure(routine,
                              makeError(file.string() + " is neither a PNG nor a GIF picture"));
}

} // namespace glyphor::image
