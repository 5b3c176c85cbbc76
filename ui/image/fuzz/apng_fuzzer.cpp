// Feeds arbitrary bytes to the decoder. Limits are small so that each input stays fast; the
// checks are the ones a player relies on.
#include "decode_p.h"

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace glyphor::image;
    detail::Limits limits;
    limits.maxDecodedBytes = 8 * 1024 * 1024;
    limits.maxSide = 1024;
    limits.maxFrames = 64;
    std::string damage;
    const auto result = detail::decodeApng({data, size}, limits, damage);
    if (!result) {
        return 0;
    }
    const auto& animation = *result;
    const auto area = static_cast<std::size_t>(animation.width) * animation.height;
    if (animation.width <= 0 || animation.height <= 0 || animation.frames.empty() ||
        animation.frames.front().pixels.size() != area) {
        std::abort();
    }
    for (const auto& frame : animation.frames) {
        if (!frame.pixels.empty() && frame.pixels.size() != area) {
            std::abort();
        }
    }
    return 0;
}
