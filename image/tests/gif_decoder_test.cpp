/*
 * Checks the GIF decoder against encoders it shares no code with. ImageMagick writes some
 * animations, and its own coalesced decoding of each one gives the expected pixels. giflib's
 * encoder, through writeGif, builds small files whose exact pixels are written out by hand. The
 * tests cover disposal methods, transparency, clipping to the logical screen, an empty screen,
 * cuts at every byte, and refusal by frame count, by memory price and by a canvas too large to
 * allocate. Each test makes its files in its own TempDir.
 */
#include "decode_p.h"
#include "fixtures.h"
#include "glyphor/image/animation.h"

#include <cstdio>
#include <fstream>
#include <gif_lib.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace glyphor::image {
namespace {

using testing::GifFrame;
using testing::TempDir;

// ImageMagick may keep any colour in a transparent pixel; only visible pixels must agree.
std::vector<std::uint32_t> visible(std::vector<std::uint32_t> pixels) {
    // Alpha is the top byte of 0xAARRGGBB, so any pixel with alpha 0 is reduced to 0 whatever its
    // colour bits hold: 0x00FF0000 becomes 0, while 0x01FF0000 is kept as it is.
    for (auto& p : pixels) {
        if ((p >> 24) == 0) {
            p = 0;
        }
    }
    return pixels;
}

// One ImageMagick animation with what the decoder must report. delaysMs has one entry per frame,
// in order, in milliseconds.
struct MagickCase {
    const char* name;
    std::vector<std::string> convertArgs; // frames and settings; the output file is added
    std::vector<int> delaysMs;
    int loopCount;
};

TEST(GifDecoder, MatchesImageMagickCoalescedFrames) {
    // A setting applies to the images after it until it is changed, which gives five frames on a
    // 6x6 red canvas. The first has no delay. Then comes blue (Background, 35 cs = 350 ms), lime
    // (Previous, 5 cs = 50 ms), a transparent 2x2 (None, 0), and a yellow-to-transparent gradient
    // (still None, 120 cs = 1200 ms). -page places each frame on the canvas.
    const std::vector<std::string> disposals = {
        "-size",
        "6x6",
        "xc:red",
        "-dispose",
        "Background",
        "-delay",
        "35",
        "-page",
        "+1+1",
        "-size",
        "3x3",
        "xc:blue",
        "-dispose",
        "Previous",
        "-delay",
        "5",
        "-page",
        "+3+3",
        "-size",
        "2x2",
        "xc:lime",
        "-dispose",
        "None",
        "-delay",
        "0",
        "-page",
        "+0+0",
        "-size",
        "2x2",
        "xc:none",
        "-delay",
        "120",
        "-page",
        "+4+0",
        "-size",
        "2x6",
        "gradient:yellow-none",
    };
    std::vector<std::string> interlaced = disposals;
    // The same frames stored in interlaced row order, so de-interlacing must yield the very same
    // pixels.
    interlaced.insert(interlaced.begin(), {"-interlace", "GIF"});
    const MagickCase cases[] = {
        {"every disposal", disposals, {0, 350, 50, 0, 1200}, 0},
        {"interlaced", interlaced, {0, 350, 50, 0, 1200}, 0},
        {"many colours, three plays",
         {"-delay", "7", "-size", "16x12", "gradient:red-blue", "-size", "16x12", "plasma:fractal",
          "-loop", "3"},
         {70, 70},
         3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto file = dir / "anim.gif";
        // The output file goes last, after every frame and setting, as the convert command line
        // expects.
        std::vector<std::string> args = {"convert"};
        args.insert(args.end(), c.convertArgs.begin(), c.convertArgs.end());
        args.push_back(file.string());
        ASSERT_EQ(testing::run(args), 0);

        const auto animation = decodeGif(testing::readBytes(file));
        ASSERT_TRUE(animation) << animation.error().message;
        EXPECT_EQ(animation->loopCount, c.loopCount);
        // With coalesce, ImageMagick composes each frame on the full canvas, the same form as the
        // decoder's frames.
        const auto expected = testing::magickFrames(file, true);
        // Both counts are checked first because expected and delaysMs are indexed by i below.
        ASSERT_EQ(animation->frames.size(), expected.size());
        ASSERT_EQ(animation->frames.size(), c.delaysMs.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            SCOPED_TRACE("frame " + std::to_string(i + 1));
            EXPECT_EQ(animation->frames[i].delayMs, c.delaysMs[i]);
            EXPECT_EQ(visible(animation->frames[i].pixels), visible(expected[i]));
        }
    }
}

// Indices 0 to 3 are red, green, blue and white. R, G, B and W are those colours, opaque, as
// 0xAARRGGBB. _ is a fully transparent pixel, which is what the canvas holds where nothing was
// drawn.
constexpr std::uint32_t kPalette[] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF};
constexpr std::uint32_t R = 0xFFFF0000, G = 0xFF00FF00, B = 0xFF0000FF, W = 0xFFFFFFFF, _ = 0;

// A frame filled with a single palette index, with a 4-centisecond delay, so the decoder must
// report 40 ms.
GifFrame solid(int left, int top, int width, int height, std::uint8_t index, int disposal = 0) {
    GifFrame frame;
    frame.left = left;
    frame.top = top;
    frame.width = width;
    frame.height = height;
    // The size_t casts come before the multiplication, so the product of two ints cannot overflow
    // int.
    frame.indices.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), index);
    frame.disposal = disposal;
    frame.delayCs = 4;
    return frame;
}

TEST(GifDecoder, ClipsFramesToTheLogicalScreen) {
    TempDir dir;
    const auto file = dir / "outside.gif";
    testing::writeGif(
        file, 4, 3, {std::begin(kPalette), std::end(kPalette)},
        {
            solid(0, 0, 4, 3, 0), solid(2, 1, 5, 5, 1), // hangs over the right and bottom edges
            solid(10, 0, 2, 2, 2, DISPOSE_BACKGROUND),  // entirely outside, then cleared
            solid(1, 0, 1, 600, 3),                     // a tall column
        });
    const auto animation = decodeGif(testing::readBytes(file));
    ASSERT_TRUE(animation) << animation.error().message;
    EXPECT_EQ(animation->width, 4);
    EXPECT_EQ(animation->height, 3);
    EXPECT_EQ(animation->loopCount, 1); // no looping extension: plays once
    // Trace on the 4x3 screen (12 pixels). Frame 2 is 5x5 at (2,1), clipped to x 2..3 and y 1..2,
    // so indices 6, 7, 10 and 11 turn green. Frame 3 lies wholly outside the screen, so both
    // drawing it and clearing its area change nothing. Frame 4 is a 600-row column at x=1, clipped
    // to indices 1, 5 and 9.
    const std::vector<std::vector<std::uint32_t>> expected = {
        {R, R, R, R, R, R, R, R, R, R, R, R},
        {R, R, R, R, R, R, G, G, R, R, G, G},
        {R, R, R, R, R, R, G, G, R, R, G, G},
        {R, W, R, R, R, W, G, G, R, W, G, G},
    };
    ASSERT_EQ(animation->frames.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i + 1));
        EXPECT_EQ(animation->frames[i].pixels, expected[i]);
        EXPECT_EQ(animation->frames[i].delayMs, 40);
    }
}

TEST(GifDecoder, DisposalsAndTransparencyComposeAsBrowsersDo) {
    TempDir dir;
    const auto file = dir / "dispose.gif";
    GifFrame holes = solid(0, 0, 3, 1, 2);
    holes.indices[1] = 3;
    holes.transparent = 3; // the middle pixel lets the canvas show through
    testing::writeGif(file, 3, 2, {std::begin(kPalette), std::end(kPalette)},
                      {
                          solid(0, 0, 3, 2, 0, DISPOSE_PREVIOUS), // nothing before: back to empty
                          solid(0, 0, 2, 2, 1, DISPOSE_DO_NOT),
                          solid(1, 0, 2, 1, 0, DISPOSE_BACKGROUND), // cleared to transparent
                          holes,
                      });
    const auto animation = decodeGif(testing::readBytes(file));
    ASSERT_TRUE(animation) << animation.error().message;
    // Trace on the 3x2 screen. Frame 1's Previous disposal restores the empty canvas. Frame 2
    // paints indices 0, 1, 3 and 4 green and is kept. Frame 3 paints indices 1 and 2 red, then its
    // Background disposal clears them to transparent. Frame 4 draws blue at indices 0 and 2, while
    // its transparent middle shows the cleared index 1.
    const std::vector<std::vector<std::uint32_t>> expected = {
        {R, R, R, R, R, R},
        {G, G, _, G, G, _},
        {G, R, R, G, G, _},
        {B, _, B, G, G, _},
    };
    ASSERT_EQ(animation->frames.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i + 1));
        EXPECT_EQ(animation->frames[i].pixels, expected[i]);
    }
}

TEST(GifDecoder, EmptyLogicalScreenTakesTheFirstFramesExtent) {
    TempDir dir;
    const auto file = dir / "noscreen.gif";
    testing::writeGif(file, 0, 0, {std::begin(kPalette), std::end(kPalette)},
                      {solid(1, 1, 2, 1, 1)});
    const auto animation = decodeGif(testing::readBytes(file));
    ASSERT_TRUE(animation) << animation.error().message;
    // With a 0x0 screen, the size comes from the first frame's far corner: 1+2 wide and 1+1 high.
    // Pixels the frame does not cover stay transparent.
    EXPECT_EQ(animation->width, 3);
    EXPECT_EQ(animation->height, 2);
    EXPECT_EQ(animation->frames.at(0).pixels, (std::vector<std::uint32_t>{_, _, _, _, G, G}));
}

TEST(GifDecoder, TruncationAnywhereKeepsOnlyIntactFrames) {
    TempDir dir;
    const auto file = dir / "anim.gif";
    ASSERT_EQ(testing::run({"convert", "-delay", "10", "-size", "9x7", "gradient:red-blue", "-page",
                            "+2+1", "-size", "4x4", "xc:lime", "-size", "9x7", "plasma:fractal",
                            "-loop", "0", file.string()}),
              0);
    const auto bytes = testing::readBytes(file);
    const auto full = decodeGif(bytes);
    ASSERT_TRUE(full) << full.error().message;
    ASSERT_EQ(full->frames.size(), 3u);
    // A cut that fails to decode keeps 0 here. Since the sorted check at the end forbids a 0 after
    // a 1, once some prefix decodes, every longer prefix must decode too.
    std::vector<int> framesAtCut(bytes.size());
    // The cuts run from 0 up to one byte short of the whole file, so the full file itself is never
    // among them.
    for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut) + " of " + std::to_string(bytes.size()));
        // The cast turns the size_t count into the signed difference that iterator arithmetic
        // takes.
        const std::vector<std::uint8_t> head(bytes.begin(), bytes.begin() + static_cast<long>(cut));
        const auto animation = decodeGif(head);
        if (!animation) {
            continue;
        }
        // A prefix may yield fewer frames than the whole file, but any frame it does yield must
        // match the full decoding pixel for pixel.
        ASSERT_LE(animation->frames.size(), full->frames.size());
        framesAtCut[cut] = static_cast<int>(animation->frames.size());
        for (std::size_t i = 0; i < animation->frames.size(); ++i) {
            EXPECT_EQ(animation->frames[i].pixels, full->frames[i].pixels) << "frame " << i;
        }
    }
    // More of the file never gives fewer frames, and a file cut before its end gives 1 and 2.
    EXPECT_TRUE(std::is_sorted(framesAtCut.begin(), framesAtCut.end()));
    EXPECT_NE(std::find(framesAtCut.begin(), framesAtCut.end(), 1), framesAtCut.end());
    EXPECT_NE(std::find(framesAtCut.begin(), framesAtCut.end(), 2), framesAtCut.end());
}

TEST(GifDecoder, RejectsEmptyAndHugePictures) {
    TempDir dir;
    const std::vector<std::uint32_t> palette(std::begin(kPalette), std::end(kPalette));
    // The screen is 4x4 but there are no frames. huge.gif declares a 65535x65535 screen, and
    // tall.gif is 1 wide by 20000 high.
    testing::writeGif(dir / "empty.gif", 4, 4, palette, {});
    testing::writeGif(dir / "huge.gif", 65535, 65535, palette, {solid(0, 0, 1, 1, 0)});
    testing::writeGif(dir / "tall.gif", 1, 20000, palette, {solid(0, 0, 1, 1, 0)});
    for (const char* name : {"empty.gif", "huge.gif", "tall.gif"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(decodeGif(testing::readBytes(dir / name)));
    }
    EXPECT_FALSE(decodeGif(std::vector<std::uint8_t>{}));
    EXPECT_FALSE(decodeGif(testing::readBytes(dir / "empty.gif")).has_value());

    // Frames are counted against the memory limit and the frame limit as they arrive.
    testing::writeGif(dir / "three.gif", 4, 4, palette,
                      {solid(0, 0, 4, 4, 0), solid(0, 0, 4, 4, 1), solid(0, 0, 4, 4, 2)});
    const auto three = testing::readBytes(dir / "three.gif");
    std::string damage;
    detail::Limits byMemory;
    // A budget of exactly three 4x4 frames must pass, and one byte less must fail. So the limit
    // admits an equal cost, and all three frames count against it.
    byMemory.maxDecodedBytes = 3 * detail::frameCostBytes(4, 4);
    EXPECT_TRUE(detail::decodeGif(three, byMemory, damage));
    byMemory.maxDecodedBytes -= 1;
    EXPECT_FALSE(detail::decodeGif(three, byMemory, damage));
    detail::Limits byCount;
    // The budget is two frames while the file has three, so the third frame must be refused.
    byCount.maxFrames = 2;
    EXPECT_FALSE(detail::decodeGif(three, byCount, damage));
}

// Lets this process map at most `extra` more bytes than it has mapped now.
bool limitAddressSpace(std::size_t extra) {
    // The first field of statm is the process's total virtual size in pages. Multiplied by the
    // page size, it gives the bytes mapped now.
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0;
    // If statm cannot be read, the function returns false before any limit is set.
    if (!(statm >> pages)) {
        return false;
    }
    const rlim_t limit = pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) + extra;
    // The soft and hard limits are the same, so the process cannot raise the soft limit again.
    const rlimit value{limit, limit};
    return ::setrlimit(RLIMIT_AS, &value) == 0;
}

// A file of a few dozen bytes may declare a 16,384 x 16,384 screen: a gigabyte of canvas. The
// limits are priced before anything of that size exists. The child that decodes it may map
// only 256 MiB more than it has, so allocating the declared canvas fails there (or aborts under
// the sanitizers' allocator) instead of passing unseen.
TEST(GifDecoder, RefusesAHugeScreenBeforeAllocatingIt) {
    TempDir dir;
    const std::vector<std::uint32_t> palette(std::begin(kPalette), std::end(kPalette));
    testing::writeGif(dir / "screen.gif", 16384, 16384, palette, {solid(0, 0, 1, 1, 0)});
    const auto bytes = testing::readBytes(dir / "screen.gif");
    EXPECT_LT(bytes.size(), 64u);
    // The threadsafe style runs the child as a fresh run of the test binary, and the address limit
    // is set only there, so the parent keeps its own limits.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            if (!limitAddressSpace(256u << 20)) {
                // Exit code 2 marks a child that could not set its limit, and 1 marks a decode
                // that succeeded. Both fail the test, which requires code 0 and the memory-limit
                // message on stderr.
                std::fprintf(stderr, "cannot limit the address space\n");
                ::_exit(2);
            }
            const auto animation = decodeGif(bytes);
            std::fprintf(stderr, "%s\n", animation ? "decoded" : animation.error().message.c_str());
            ::_exit(animation ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "16384x16384 pixels exceeds the memory limit");
}

} // namespace
} // namespace glyphor::image
