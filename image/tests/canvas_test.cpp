#include "decode_p.h"

#include <cstdint>
#include <gtest/gtest.h>

namespace glyphor::image::detail {
namespace {

struct OverCase {
    std::uint32_t dst, src, expected;
};

// Expected values worked out by hand from the non-premultiplied "over" formulas:
// a = as + ad(1-as), c = (cs as + cd ad (1-as)) / a.
constexpr OverCase kOverCases[] = {
    {0xFFFF0000, 0xFF00FF00, 0xFF00FF00}, // opaque source replaces
    {0xFFFF0000, 0x0000FF00, 0xFFFF0000}, // transparent source leaves the canvas alone
    {0xFFFF0000, 0x800000FF, 0xFF7F0080}, // half blue over opaque red
    {0x00000000, 0x800000FF, 0x800000FF}, // over nothing: the source as it is
    {0x80FF0000, 0x800000FF, 0xC05500AA}, // half over half: a = 0.75, blue weight 2/3
    {0x00123456, 0x01FFFFFF, 0x01FFFFFF}, // a transparent canvas's colour never leaks through
};

TEST(Canvas, BlendsOverLikeTheFormula) {
    for (const auto& c : kOverCases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.dst << " under " << c.src);
        EXPECT_EQ(blendOver(c.dst, c.src), c.expected);
    }
}

TEST(Canvas, ClearsOnlyTheClippedRectangle) {
    Canvas canvas(4, 3);
    canvas.pixels().assign(12, 0xFFFFFFFF);
    canvas.clear(2, 1, 10, 10); // reaches past the right and bottom edges
    canvas.clear(-5, -5, 6, 6); // starts above and left of the canvas
    canvas.clear(7, 0, 2, 2);   // wholly outside: changes nothing
    canvas.clear(0, 9, 2, 2);
    const std::vector<std::uint32_t> expected = {
        0,          0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, //
        0xFFFFFFFF, 0xFFFFFFFF, 0,          0,          //
        0xFFFFFFFF, 0xFFFFFFFF, 0,          0,
    };
    EXPECT_EQ(canvas.pixels(), expected);
}

} // namespace
} // namespace glyphor::image::detail
