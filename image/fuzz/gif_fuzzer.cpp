/*
 * Feeds each fuzz input to the GIF decoder and the shared checks.
 */
#include "fuzz_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return glyphor::image::fuzz::decodeAndCheck(glyphor::image::detail::decodeGif, data, size);
}
