#pragma once

// Internals shared by the two decoders, the tests and the fuzzers.

#include "glyphor/image/animation.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace glyphor::image::detail {

struct Limits {
    std::size_t maxDecodedBytes = kMaxDecodedBytes;
    int maxSide = kMaxSide;
    int maxFrames = kMaxFrames;
};

// Bytes one composed frame costs: its canvas plus the bookkeeping around it, so that many
// frames of a tiny canvas are bounded as well.
[[nodiscard]] std::size_t frameCostBytes(int width, int height);

// The decoders without logging and with adjustable limits (the fuzzers use small ones). When the
// file is damaged after at least one good frame, the result holds the frames up to the damage
// and `damage` says what went wrong; it stays empty for an intact file.
[[nodiscard]] Result<Animation> decodeApng(std::span<const std::uint8_t> bytes,
                                           const Limits& limits, std::string& damage);
[[nodiscard]] Result<Animation> decodeGif(std::span<const std::uint8_t> bytes, const Limits& limits,
                                          std::string& damage);

enum class Blend { Source, Over };

// A width*height canvas of 0xAARRGGBB pixels, transparent black when new.
class Canvas {
public:
    Canvas(int width, int height);

    int width() const { return width_; }
    int height() const { return height_; }
    const std::vector<std::uint32_t>& pixels() const { return pixels_; }
    std::vector<std::uint32_t>& pixels() { return pixels_; }

    // Draws a w*h block of pixels with its top left corner at (x, y). The block must lie
    // inside the canvas.
    void draw(const std::uint32_t* block, int x, int y, int w, int h, Blend blend);
    // Makes a rectangle transparent black; it is clipped to the canvas.
    void clear(int x, int y, int w, int h);

private:
    int width_;
    int height_;
    std::vector<std::uint32_t> pixels_;
};

// Source-over of two non-premultiplied 0xAARRGGBB pixels, rounded to nearest.
[[nodiscard]] std::uint32_t blendOver(std::uint32_t dst, std::uint32_t src);

// Writes the failure to the log and hands it back.
Error logFailure(const char* routine, Error error);

} // namespace glyphor::image::detail
