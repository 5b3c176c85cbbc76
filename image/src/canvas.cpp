/*
 * Composes decoded frames onto a fixed-size canvas of 0xAARRGGBB pixels. Decoders either copy a
 * block in or blend it with source-over, and they clear disposed rectangles back to transparent.
 * The file also prices a frame in bytes for the memory limits, and has a helper that logs a
 * failure and passes it on.
 */
#include "decode_p.h"
#include "glyphor/stats/log.h"

#include <algorithm>
#include <cassert>

namespace glyphor::image::detail {

// Pixel bytes plus the Frame object and 64 bytes of slack, so even a 1x1 canvas costs something.
// Example: 100x100 gives 40000 + sizeof(Frame) + 64.
std::size_t frameCostBytes(int width, int height) {
    return static_cast<std::size_t>(width) * static_cast<std::size_t>(height) *
               sizeof(std::uint32_t) +
           sizeof(Frame) + 64;
}

Canvas::Canvas(int width, int height)
    : width_(width)
    , height_(height)
    , pixels_(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), 0u) {}

void Canvas::draw(const std::uint32_t* block, int x, int y, int w, int h, Blend blend) {
    // Written as x <= width_ - w rather than x + w <= width_, so large w cannot overflow the sum.
    assert(x >= 0 && y >= 0 && w >= 0 && h >= 0 && x <= width_ - w && y <= height_ - h);
    for (int row = 0; row < h; ++row) {
        const std::uint32_t* src = block + static_cast<std::size_t>(row) * w;
        std::uint32_t* dst = pixels_.data() + static_cast<std::size_t>(y + row) * width_ +
                             static_cast<std::size_t>(x);
        // Source replaces each row outright; Over blends every pixel against what is already
        // there.
        if (blend == Blend::Source) {
            std::copy(src, src + w, dst);
            continue;
        }
        for (int col = 0; col < w; ++col) {
            dst[col] = blendOver(dst[col], src[col]);
        }
    }
}

void Canvas::clear(int x, int y, int w, int h) {
    const int left = std::max(x, 0);
    const int top = std::max(y, 0);
    // Sums are taken in long long so that x + w cannot overflow int before clipping.
    const int right = static_cast<int>(std::min<long long>(static_cast<long long>(x) + w, width_));
    const int bottom =
        static_cast<int>(std::min<long long>(static_cast<long long>(y) + h, height_));
    if (left >= right) {
        return; // GIF frames may lie wholly outside the logical screen
    }
    // When top >= bottom this loop does not run, so a rectangle fully above or below the canvas
    // also clears nothing.
    for (int row = top; row < bottom; ++row) {
        auto begin = pixels_.begin() + static_cast<std::ptrdiff_t>(row) * width_;
        std::fill(begin + left, begin + right, 0u);
    }
}

std::uint32_t blendOver(std::uint32_t dst, std::uint32_t src) {
    const std::uint32_t sa = src >> 24;
    if (sa == 255) {
        return src;
    }
    if (sa == 0) {
        return dst;
    }
    const std::uint32_t da = dst >> 24;
    // Weights scaled by 255*255 so that the colour division happens once.
    const std::uint32_t ws = sa * 255;
    // Destination weight is its alpha times the part the source leaves uncovered. Example: sa 128
    // over da 255 gives ws 32640, wd 32385, total 65025, alpha (65025 + 127) / 255 = 255.
    const std::uint32_t wd = da * (255 - sa);
    const std::uint32_t total = ws + wd;
    auto channel = [&](int shift) {
        const std::uint32_t s = (src >> shift) & 0xFF;
        const std::uint32_t d = (dst >> shift) & 0xFF;
        return ((s * ws + d * wd + total / 2) / total) << shift;
    };
    const std::uint32_t alpha = (total + 127) / 255;
    return (alpha << 24) | channel(16) | channel(8) | channel(0);
}

// Logs "routine. message" and returns the same error, so callers can write return logFailure(...).
Error logFailure(const char* routine, Error error) {
    stats::Log(stats::kLogFailure, "image", "%s. %s", routine, error.message.c_str());
    return error;
}

} // namespace glyphor::image::detail
