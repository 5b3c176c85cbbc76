#pragma once

// Decoders for the animated pictures the skin shows: animated PNG (plain PNG too) and GIF.
// Every frame comes back fully composed on the canvas, so a player only swaps whole pictures.
// No call throws. Input that cannot be shown at all, or that declares more than the limits
// below, gives an Error; each failure is logged once at failure level.

#include "glyphor/base/result.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

namespace glyphor::image {

struct Frame {
    // width*height, row-major, top row first, 0xAARRGGBB, not premultiplied: the whole canvas
    // after this frame is composed. Empty when the file is damaged at or before this frame:
    // such a frame keeps its place in the sequence but paints nothing.
    std::vector<std::uint32_t> pixels;
    int delayMs = 0; // how long this frame stays on screen, as the file says (0 allowed)
};

struct Animation {
    int width = 0, height = 0;
    // Number of plays, 0 = forever. APNG: num_plays of acTL. GIF: the NETSCAPE2.0 value counts
    // repetitions after the first play (as browsers and ImageMagick read it), so it is that
    // value + 1, or 0 for 0; 1 when the file has no such extension. A still picture gives 0.
    int loopCount = 0;
    // A still PNG or GIF gives one frame. The first frame always has pixels; later ones may be
    // empty (see Frame::pixels).
    std::vector<Frame> frames;
};

// Limits that hold before anything of that size is allocated.
// Composed canvases of one picture, all frames together (width*height*4 per frame).
constexpr std::size_t kMaxDecodedBytes = std::size_t{256} * 1024 * 1024;
constexpr int kMaxSide = 16384;   // pixels, each side of the canvas and of every frame
constexpr int kMaxFrames = 10000; // frames of one picture
// loadAnimation refuses larger files without reading them.
constexpr std::uintmax_t kMaxFileBytes = std::uintmax_t{64} * 1024 * 1024;

[[nodiscard]] glyphor::Result<Animation> decodeApng(std::span<const std::uint8_t> bytes);
[[nodiscard]] glyphor::Result<Animation> decodeGif(std::span<const std::uint8_t> bytes);
// Picks the decoder by the file's signature, not its extension.
[[nodiscard]] glyphor::Result<Animation> loadAnimation(const std::filesystem::path& file);

} // namespace glyphor::image
