#pragma once

// Decoders for the animated pictures the skin shows: animated PNG (plain PNG too) and GIF.
// Every frame comes back fully composed on the canvas, so a player only swaps whole pictures.
// No call throws; bad or oversized input gives an Error and logs at failure level.

#include "glyphor/base/result.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

namespace glyphor::image {

struct Frame {
    // width*height, row-major, top row first, 0xAARRGGBB, not premultiplied: the whole canvas
    // after this frame is composed.
    std::vector<std::uint32_t> pixels;
    int delayMs = 0; // how long this frame stays on screen
};

struct Animation {
    int width = 0, height = 0;
    int loopCount = 0;         // 0 = forever
    std::vector<Frame> frames; // a still PNG or GIF gives one frame
};

// Decoded canvases for one picture may take at most this many bytes (width*height*4*frames);
// larger declared sizes are refused before anything that big is allocated.
constexpr std::size_t kMaxDecodedBytes = std::size_t{256} * 1024 * 1024;
// Each side of the canvas is at most this many pixels.
constexpr int kMaxSide = 16384;

[[nodiscard]] glyphor::Result<Animation> decodeApng(std::span<const std::uint8_t> bytes);
[[nodiscard]] glyphor::Result<Animation> decodeGif(std::span<const std::uint8_t> bytes);
// Picks the decoder by the file's signature, not its extension.
[[nodiscard]] glyphor::Result<Animation> loadAnimation(const std::filesystem::path& file);

} // namespace glyphor::image
