#pragma once

// What the two fuzzers share: arbitrary bytes go to one decoder under a memory budget small
// enough that each input stays fast, and the result must pass the checks a player relies on.
#include "decode_p.h"

#include <cstdlib>
#include <string>

namespace glyphor::image::fuzz {

using Decoder = Result<Animation> (*)(std::span<const std::uint8_t>, const detail::Limits&,
                                      std::string&);

inline int decodeAndCheck(Decoder decode, const std::uint8_t* data, std::size_t size) {
    // The side limit is the real one, so headers that declare huge pictures reach the checks
    // behind it; the memory budget is small, and run.sh fails any allocation far beyond it.
    detail::Limits limits;
    limits.maxDecodedBytes = 8 * 1024 * 1024;
    limits.maxFrames = 64;
    std::string damage;
    const auto result = decode({data, size}, limits, damage);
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

} // namespace glyphor::image::fuzz
