/*
 * Checks the APNG decoder against ImageMagick and apngasm, which the tests run as child processes.
 * Pictures are drawn with convert and assembled into animations by apngasm or by the fixture
 * assembler. The decoder then composes each frame, and the result is compared with the pixels
 * ImageMagick reads back, or with canvases written out by hand. Cases cover dispose and blend
 * operations, a hidden default image, each PNG colour type and bit depth, truncation at every
 * byte, damaged chunks, and size and memory limits. Pixels are 0xAARRGGBB words throughout,
 * matching the shifts in the comparison and in the fixture loader.
 */
#include "decode_p.h"
#include "fixtures.h"
#include "glyphor/image/animation.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace glyphor::image {
namespace {

using testing::ApngFrame;
using testing::TempDir;

// Pixels match when they agree per channel within `tolerance`; fully transparent pixels match
// whatever colour they carry.
::testing::AssertionResult samePixels(const std::vector<std::uint32_t>& actual,
                                      const std::vector<std::uint32_t>& expected,
                                      int tolerance = 0) {
    // Sizes are compared first, so the per-pixel loop below never indexes past the end of the
    // shorter vector; an empty vector from a failed ImageMagick read lands here too.
    if (actual.size() != expected.size()) {
        return ::testing::AssertionFailure()
               << actual.size() << " pixels, expected " << expected.size();
    }
    for (std::size_t i = 0; i < actual.size(); ++i) {
        const std::uint32_t a = actual[i];
        const std::uint32_t e = expected[i];
        // The pixel is skipped only when both alphas are zero; if one side is transparent and the
        // other is not, all four channels, including alpha, are still compared.
        if ((a >> 24) == 0 && (e >> 24) == 0) {
            continue;
        }
        // Shifts 0, 8, 16 and 24 test blue, green, red and alpha in turn. For example, with
        // tolerance 1, 0xFF7F0080 against 0xFF800080 passes, because only red differs, and only by
        // one.
        for (int shift = 0; shift < 32; shift += 8) {
            const int diff =
                static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((e >> shift) & 0xFF);
            if (std::abs(diff) > tolerance) {
                return ::testing::AssertionFailure()
                       << "pixel " << i << " is " << std::hex << a << ", expected " << e;
            }
        }
    }
    return ::testing::AssertionSuccess();
}

// Prepends "convert" and glues the output path onto the final argument, so each caller ends
// convertArgs with a format prefix such as "PNG32:", or with "" to let the extension choose.
void makePicture(const std::vector<std::string>& convertArgs, const std::filesystem::path& out) {
    std::vector<std::string> args = {"convert"};
    args.insert(args.end(), convertArgs.begin(), convertArgs.end());
    args.back() += out.string(); // the last argument is the output format prefix
    ASSERT_EQ(testing::run(args), 0) << "convert failed for " << out;
}

// Reads the file without coalescing and keeps only its first frame, so for a still picture this is
// its whole pixel array; an empty result then fails samePixels on size.
std::vector<std::uint32_t> magickPixels(const std::filesystem::path& file) {
    auto frames = testing::magickFrames(file, false);
    return frames.empty() ? std::vector<std::uint32_t>{} : frames.front();
}

// One output pixel format to push through apngasm: the convert options that produce it, the
// apngasm options that preserve it, and the IHDR colour type expected in apngasm's output.
struct ApngasmCase {
    const char* name;
    std::vector<std::string> keep; // apngasm options
    std::vector<std::string> look; // convert options that give the frames their pixel format
    std::string format;            // convert's output prefix
    bool opaque;                   // the format has no alpha
    int colourType;                // what apngasm must write
};

// The four 8x8 frames are built so that frames 1 and 3 change only a small region of the one
// before, which lets apngasm store sub-rectangle frames that the decoder must compose onto the
// canvas.
TEST(ApngDecoder, ApngasmAnimationsMatchTheirSourceFrames) {
    const ApngasmCase cases[] = {
        {"palette chosen by apngasm", {}, {}, "PNG32:", false, 3},
        {"RGBA kept", {"-kc"}, {}, "PNG32:", false, 6},
        {"RGB kept", {"-kc"}, {}, "PNG24:", true, 2},
        {"grey with alpha kept",
         {"-kc"},
         {"-colorspace", "Gray", "-define", "png:color-type=4", "-define", "png:bit-depth=8"},
         "",
         false,
         4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // Opaque formats cannot hold "none", so frames 2 and 3 use white for their uncovered area
        // instead of transparency.
        const std::string background = c.opaque ? "white" : "none";
        const std::vector<std::vector<std::string>> frames = {
            {"-size", "8x8", "xc:#c03010"},
            {"-size", "8x8", "xc:#c03010", "-fill", "#20e040", "-draw", "rectangle 2,2 5,5"},
            {"-size", "8x8", "xc:" + background, "-fill", "#1030f0", "-draw", "rectangle 0,0 3,3"},
            {"-size", "8x8", "xc:" + background, "-fill", "#1030f0", "-draw", "rectangle 0,0 3,3",
             "-fill", "#f0f0f0", "-draw", "point 7,7"},
        };
        // apngasm takes the output file first and then the input frames in display order.
        std::vector<std::string> assemble = {"apngasm", (dir / "anim.png").string()};
        for (std::size_t i = 0; i < frames.size(); ++i) {
            auto args = frames[i];
            // The format options go before the prefix, because makePicture appends the output path
            // to the last argument.
            args.insert(args.end(), c.look.begin(), c.look.end());
            args.push_back(c.format);
            const auto file = dir / ("frame" + std::to_string(i) + ".png");
            makePicture(args, file);
            assemble.push_back(file.string());
        }
        // Per-frame delay for the second frame; the others take the command line's 1/4 s.
        testing::writeBytes(dir / "frame1.txt",
                            {'d', 'e', 'l', 'a', 'y', '=', '3', '7', '/', '1', '0', '0', '\n'});
        // "1 4" sets the default delay to 1/4 s, which is 250 ms, and -l3 asks for three plays;
        // the decoder must report these as delayMs 250 and loopCount 3.
        assemble.insert(assemble.end(), {"1", "4", "-l3"});
        assemble.insert(assemble.end(), c.keep.begin(), c.keep.end());
        std::string log;
        ASSERT_EQ(testing::run(assemble, &log), 0) << log;

        const auto bytes = testing::readBytes(dir / "anim.png");
        const auto chunks = testing::readChunks(bytes);
        // Chunk 0 is IHDR, and byte 9 of its data is the PNG colour type. In the first case
        // apngasm is expected to reduce the RGBA input to a palette (type 3); with -kc the input
        // type must survive.
        ASSERT_EQ(static_cast<int>(chunks.at(0).data.at(9)), c.colourType);
        bool partialFrame = false;
        for (const auto& chunk : chunks) {
            // fcTL data holds a 4-byte sequence number and then the frame width, big-endian; byte
            // 7 is the low byte of the width, so a value below 8 marks a frame narrower than the
            // canvas.
            partialFrame |= chunk.type == "fcTL" && chunk.data.at(7) < 8;
        }
        EXPECT_TRUE(partialFrame) << "apngasm wrote only whole frames; nothing gets composed";

        const auto animation = decodeApng(bytes);
        ASSERT_TRUE(animation) << animation.error().message;
        EXPECT_EQ(animation->width, 8);
        EXPECT_EQ(animation->height, 8);
        EXPECT_EQ(animation->loopCount, 3);
        ASSERT_EQ(animation->frames.size(), frames.size());
        // 250 ms comes from the 1/4 s default; 370 ms comes from frame1.txt's 37/100.
        const int delays[] = {250, 370, 250, 250};
        for (std::size_t i = 0; i < frames.size(); ++i) {
            SCOPED_TRACE("frame " + std::to_string(i));
            EXPECT_EQ(animation->frames[i].delayMs, delays[i]);
            // Every composed frame must equal its full-size source picture, so the sub-rectangle
            // frames have to be placed, blended and disposed exactly as apngasm intended.
            EXPECT_TRUE(samePixels(animation->frames[i].pixels,
                                   magickPixels(dir / ("frame" + std::to_string(i) + ".png"))));
        }
    }
}

constexpr std::uint32_t kRed = 0xFFFF0000;
constexpr std::uint32_t kGreen = 0xFF00FF00;
constexpr std::uint32_t kWhite = 0xFFFFFFFF;
constexpr std::uint32_t kHalfBlueOverRed = 0xFF7F0080;

// A 4x4 canvas, drawn one pixel per character: r red, g green, w white, b half blue over red,
// . transparent.
std::vector<std::uint32_t> canvasOf(const char* rows) {
    // Any other character, such as the spaces between rows, adds no pixel, so each string must
    // hold exactly 16 pixel characters for the 4x4 canvas.
    std::vector<std::uint32_t> pixels;
    for (const char* p = rows; *p != '\0'; ++p) {
        switch (*p) {
        case 'r':
            pixels.push_back(kRed);
            break;
        case 'g':
            pixels.push_back(kGreen);
            break;
        case 'w':
            pixels.push_back(kWhite);
            break;
        case 'b':
            pixels.push_back(kHalfBlueOverRed);
            break;
        case '.':
            pixels.push_back(0);
            break;
        default:
            break;
        }
    }
    return pixels;
}

// Each frame lists its file, x, y, delay numerator and denominator, dispose and blend. The delays
// work out as 1/10 = 100 ms, 0/0 = 0, 3/0 = 30 ms (a zero denominator counts as 100), 65535/1000 =
// 65535 ms and 1/1 = 1000 ms.
TEST(ApngDecoder, AppliesDisposeAndBlendOperations) {
    TempDir dir;
    makePicture({"-size", "4x4", "xc:red", "PNG32:"}, dir / "red.png");
    makePicture({"-size", "2x2", "xc:rgba(0,0,255,0.502)", "PNG32:"}, dir / "halfblue.png");
    makePicture({"-size", "2x2", "xc:lime", "PNG32:"}, dir / "green.png");
    makePicture({"-size", "1x1", "xc:white", "PNG32:"}, dir / "white.png");
    makePicture({"-size", "2x2", "xc:none", "PNG32:"}, dir / "clear.png");
    // These are the numeric dispose and blend codes that assembleApng writes into the last two
    // bytes of each fcTL.
    enum : std::uint8_t { None = 0, Background = 1, Previous = 2 };
    enum : std::uint8_t { Source = 0, Over = 1 };
    const std::vector<ApngFrame> frames = {
        {dir / "red.png", 0, 0, 1, 10, None, Source},
        {dir / "halfblue.png", 1, 1, 0, 0, Previous, Over},
        {dir / "green.png", 2, 2, 3, 0, Background, Source},
        {dir / "white.png", 0, 0, 65535, 1000, None, Over},
        {dir / "clear.png", 0, 0, 1, 1, None, Source},
    };
    // A play count of 0 in acTL must come back as loopCount 0.
    const auto animation = decodeApng(testing::assembleApng(frames, 4, 4, 0));
    ASSERT_TRUE(animation) << animation.error().message;
    EXPECT_EQ(animation->loopCount, 0);
    struct Expected {
        const char* canvas;
        int delayMs;
    };
    const Expected expected[] = {
        {"rrrr rrrr rrrr rrrr", 100},
        {"rrrr rbbr rbbr rrrr", 0},  // over: the red shows through the half-transparent blue
        {"rrrr rrrr rrgg rrgg", 30}, // previous: the blue is gone again; zero denominator = 1/100
        {"wrrr rrrr rr.. rr..", 65535}, // background: the green was cleared after its frame
        {"..rr ..rr rr.. rr..", 1000},  // source: transparent pixels replace what was there
    };
    // Each expected canvas is the picture shown for that frame; the frame's own dispose operation
    // takes effect only before the next frame is drawn.
    ASSERT_EQ(animation->frames.size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i + 1));
        EXPECT_EQ(animation->frames[i].delayMs, expected[i].delayMs);
        // A tolerance of 1 absorbs rounding in the half-blue blend.
        EXPECT_TRUE(samePixels(animation->frames[i].pixels, canvasOf(expected[i].canvas), 1));
    }
}

// The first file becomes a default image without an fcTL, so it is not a frame; the red frame
// after it uses dispose Previous with nothing earlier to restore, so the decoder must clear its
// area to transparent.
TEST(ApngDecoder, FirstFrameDisposePreviousClearsAndHiddenDefaultImageIsSkipped) {
    TempDir dir;
    makePicture({"-size", "4x4", "xc:white", "PNG32:"}, dir / "white.png");
    makePicture({"-size", "4x4", "xc:red", "PNG32:"}, dir / "red.png");
    makePicture({"-size", "2x2", "xc:lime", "PNG32:"}, dir / "green.png");
    const std::vector<ApngFrame> frames = {
        {dir / "white.png", 0, 0, 1, 10, 0, 0}, // the hidden default image
        {dir / "red.png", 0, 0, 1, 10, 2, 0},
        {dir / "green.png", 2, 2, 1, 10, 0, 1},
    };
    // The final true hides the default image, so acTL declares two frames and only the red and
    // green frames are decoded.
    const auto animation = decodeApng(testing::assembleApng(frames, 4, 4, 1, true));
    ASSERT_TRUE(animation) << animation.error().message;
    EXPECT_EQ(animation->loopCount, 1);
    ASSERT_EQ(animation->frames.size(), 2u);
    EXPECT_TRUE(samePixels(animation->frames[0].pixels, canvasOf("rrrr rrrr rrrr rrrr")));
    // The green frame blends over a fully transparent canvas, so only its 2x2 corner is set.
    EXPECT_TRUE(samePixels(animation->frames[1].pixels, canvasOf(".... .... ..gg ..gg")));
}

struct FormatCase {
    const char* name;
    std::vector<std::string> convertArgs;
    int colourType;
    int bitDepth;
    bool transparencyChunk;
};

TEST(ApngDecoder, ConvertsEveryPixelFormatLikeImageMagick) {
    // The grey cases append PNG defines and an empty prefix, so convert writes to the plain ".png"
    // path with exactly the colour type and bit depth those defines ask for.
    const std::vector<std::string> grey = {"-size", "7x5", "gradient:", "-colorspace", "Gray"};
    auto with = [](std::vector<std::string> base, std::vector<std::string> more) {
        base.insert(base.end(), more.begin(), more.end());
        return base;
    };
    const FormatCase cases[] = {
        {"palette", {"-size", "7x5", "gradient:red-blue", "PNG8:"}, 3, 8, false},
        {"palette with transparency",
         {"-size", "7x5", "xc:red", "-fill", "blue", "-draw", "point 1,1", "-fill", "lime", "-draw",
          "point 3,3", "-transparent", "blue", "PNG8:"},
         3,
         8,
         true},
        {"grey 2-bit",
         with(grey, {"-define", "png:color-type=0", "-define", "png:bit-depth=2", ""}), 0, 2,
         false},
        {"grey 8-bit",
         with(grey, {"-define", "png:color-type=0", "-define", "png:bit-depth=8", ""}), 0, 8,
         false},
        {"grey with alpha 16-bit",
         with(grey, {"-alpha", "set", "-channel", "A", "-evaluate", "set", "50%", "+channel",
                     "-define", "png:color-type=4", ""}),
         4, 16, false},
        {"RGB with a transparent colour",
         {"-size", "7x5", "xc:red", "-fill", "blue", "-draw", "point 1,1", "-transparent", "blue",
          "-define", "png:color-type=2", ""},
         2,
         8,
         true},
        {"RGB 16-bit",
         {"-size", "7x5", "gradient:red-blue", "-depth", "16", "PNG48:"},
         2,
         16,
         false},
        {"RGBA 16-bit",
         {"-size", "7x5", "gradient:red-none", "-depth", "16", "PNG64:"},
         6,
         16,
         false},
        {"RGBA interlaced",
         {"-size", "9x7", "gradient:#ff8000-#0000ff80", "-interlace", "PNG", "PNG32:"},
         6,
         8,
         false},
    };
    // The assertions before decoding check that convert really wrote the colour type, bit depth
    // and tRNS presence the case names, so a change in ImageMagick's choices fails loudly instead
    // of testing a different format.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto file = dir / "still.png";
        makePicture(c.convertArgs, file);
        const auto bytes = testing::readBytes(file);
        const auto chunks = testing::readChunks(bytes);
        ASSERT_FALSE(chunks.empty());
        ASSERT_EQ(static_cast<int>(chunks[0].data.at(9)), c.colourType);
        ASSERT_EQ(static_cast<int>(chunks[0].data.at(8)), c.bitDepth);
        bool transparency = false;
        for (const auto& chunk : chunks) {
            transparency |= chunk.type == "tRNS";
        }
        ASSERT_EQ(transparency, c.transparencyChunk);

        // A still PNG without acTL must decode as one frame with delay 0 and loop count 0.
        const auto animation = decodeApng(bytes);
        ASSERT_TRUE(animation) << animation.error().message;
        EXPECT_EQ(animation->loopCount, 0);
        ASSERT_EQ(animation->frames.size(), 1u);
        EXPECT_EQ(animation->frames[0].delayMs, 0);
        // Both sides reduce 16-bit samples to 8 bits with rounding of their own.
        EXPECT_TRUE(
            samePixels(animation->frames[0].pixels, magickPixels(file), c.bitDepth == 16 ? 1 : 0));
    }
}

TEST(ApngDecoder, Converts16BitAnimationFrames) {
    TempDir dir;
    // Both frames are 16 bits per channel; convert's Copy composite at +1+2 gives the expected
    // canvas for the second frame, which blends with Source (0) at x 1, y 2.
    makePicture({"-size", "4x4", "gradient:red-none", "-depth", "16", "PNG64:"}, dir / "base.png");
    makePicture({"-size", "2x2", "gradient:blue-lime", "-depth", "16", "PNG64:"}, dir / "top.png");
    ASSERT_EQ(testing::run({"convert", (dir / "base.png").string(), (dir / "top.png").string(),
                            "-geometry", "+1+2", "-compose", "Copy", "-composite", "-depth", "16",
                            "PNG64:" + (dir / "expected.png").string()}),
              0);
    const std::vector<ApngFrame> frames = {
        {dir / "base.png", 0, 0, 1, 10, 0, 0},
        {dir / "top.png", 1, 2, 1, 10, 0, 0},
    };
    const auto animation = decodeApng(testing::assembleApng(frames, 4, 4));
    ASSERT_TRUE(animation) << animation.error().message;
    ASSERT_EQ(animation->frames.size(), 2u);
    EXPECT_TRUE(samePixels(animation->frames[0].pixels, magickPixels(dir / "base.png"), 1));
    EXPECT_TRUE(samePixels(animation->frames[1].pixels, magickPixels(dir / "expected.png"), 1));
}

TEST(ApngDecoder, BlendsOverLikeImageMagickComposites) {
    TempDir dir;
    // Both gradients are partly transparent at every pixel, so the Over blend mixes colour and
    // alpha on each overlapping pixel, not just where one side is opaque.
    makePicture({"-size", "6x4", "gradient:#ff000040-#00ff00f0", "PNG32:"}, dir / "base.png");
    makePicture({"-size", "4x3", "gradient:#0000ffc0-#ffff0020", "PNG32:"}, dir / "top.png");
    ASSERT_EQ(testing::run({"convert", (dir / "base.png").string(), (dir / "top.png").string(),
                            "-geometry", "+2+1", "-compose", "Over", "-composite",
                            "PNG32:" + (dir / "expected.png").string()}),
              0);
    const std::vector<ApngFrame> frames = {
        {dir / "base.png", 0, 0, 1, 10, 0, 0},
        {dir / "top.png", 2, 1, 1, 10, 0, 1},
    };
    const auto animation = decodeApng(testing::assembleApng(frames, 6, 4));
    ASSERT_TRUE(animation) << animation.error().message;
    ASSERT_EQ(animation->frames.size(), 2u);
    // ImageMagick blends in 16 bits and rounds once more on the way out.
    EXPECT_TRUE(samePixels(animation->frames[1].pixels, magickPixels(dir / "expected.png"), 1));
}

// Four frames made by apngasm with its own choice of regions and operations.
std::vector<std::uint8_t> apngasmFixture(const TempDir& dir) {
    // The frames mix opaque gradients, a transparent background and fading alpha, and -kc keeps
    // RGBA, so apngasm picks its own frame regions, dispose and blend codes.
    std::vector<std::string> assemble = {"apngasm", (dir / "anim.png").string()};
    const std::vector<std::vector<std::string>> frames = {
        {"-size", "6x5", "gradient:red-blue"},
        {"-size", "6x5", "gradient:red-blue", "-fill", "lime", "-draw", "rectangle 1,1 3,2"},
        {"-size", "6x5", "xc:none", "-fill", "#1030f0", "-draw", "rectangle 0,0 2,2"},
        {"-size", "6x5", "gradient:yellow-none"},
    };
    for (std::size_t i = 0; i < frames.size(); ++i) {
        auto args = frames[i];
        args.push_back("PNG32:");
        const auto file = dir / ("frame" + std::to_string(i) + ".png");
        makePicture(args, file);
        assemble.push_back(file.string());
    }
    assemble.push_back("-kc");
    EXPECT_EQ(testing::run(assemble), 0);
    return testing::readBytes(dir / "anim.png");
}

TEST(ApngDecoder, TruncationAnywhereKeepsOnlyIntactFrames) {
    TempDir dir;
    const auto bytes = apngasmFixture(dir);
    const auto full = decodeApng(bytes);
    ASSERT_TRUE(full) << full.error().message;
    ASSERT_EQ(full->frames.size(), 4u);

    // A chunk spans its data plus 12 bytes: 4 for the length, 4 for the type and 4 for the CRC.
    // The loop keeps the end of the last IDAT chunk.
    std::size_t firstFrameEnd = 0; // where the first frame's data ends
    for (const auto& chunk : testing::readChunks(bytes)) {
        if (chunk.type == "IDAT") {
            firstFrameEnd = chunk.offset + chunk.data.size() + 12;
        }
    }
    ASSERT_GT(firstFrameEnd, 0u);
    int partial = 0;
    // Every prefix from zero bytes up to one byte short of the whole file is decoded.
    for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut) + " of " + std::to_string(bytes.size()));
        const std::vector<std::uint8_t> head(bytes.begin(), bytes.begin() + static_cast<long>(cut));
        const auto animation = decodeApng(head);
        // Until the default image's data is complete there is no frame at all, so decoding must
        // fail.
        if (cut < firstFrameEnd) {
            EXPECT_FALSE(animation);
            continue;
        }
        // After that point the decoder must still report all four frames declared in acTL. Frames
        // cut off or past the cut come back with empty pixels, and only at the tail; every
        // non-empty frame must match the full decode exactly.
        ASSERT_TRUE(animation) << animation.error().message;
        ASSERT_EQ(animation->frames.size(), 4u);
        bool ended = false;
        for (std::size_t i = 0; i < 4; ++i) {
            const auto& pixels = animation->frames[i].pixels;
            if (pixels.empty()) {
                ended = true;
                continue;
            }
            EXPECT_FALSE(ended) << "frame " << i << " decoded after an empty one";
            EXPECT_EQ(pixels, full->frames[i].pixels) << "frame " << i;
        }
        partial += ended ? 1 : 0;
    }
    // At least one cut must land inside the animation and yield a partial result, otherwise the
    // test never exercised truncation.
    EXPECT_GT(partial, 0);
}

TEST(ApngDecoder, DamagedThirdFramePlaysTheFirstTwo) {
    TempDir dir;
    const auto bytes = apngasmFixture(dir);
    const auto full = decodeApng(bytes);
    ASSERT_TRUE(full);
    const auto chunks = testing::readChunks(bytes);
    std::vector<const testing::Chunk*> controls;
    const testing::Chunk* thirdData = nullptr;
    for (const auto& chunk : chunks) {
        if (chunk.type == "fcTL") {
            controls.push_back(&chunk);
        } else if (chunk.type == "fdAT" && controls.size() == 3 && thirdData == nullptr) {
            thirdData = &chunk;
        }
    }
    ASSERT_NE(thirdData, nullptr);

    // Writes a chunk again with new data and a freshly computed CRC, so the only fault left is the
    // damage itself; the copy resumes 12 bytes past the old chunk's data.
    auto rewrite = [&](const testing::Chunk& target, std::vector<std::uint8_t> data) {
        std::vector<std::uint8_t> out(bytes.begin(),
                                      bytes.begin() + static_cast<long>(target.offset));
        testing::appendChunk(out, target.type, data);
        out.insert(out.end(),
                   bytes.begin() + static_cast<long>(target.offset + target.data.size() + 12),
                   bytes.end());
        return out;
    };
    struct DamageCase {
        const char* name;
        std::vector<std::uint8_t> file;
    };
    auto badCrc = bytes;
    // Data starts 8 bytes into the chunk, and byte 5 lies in the zlib stream after the 4-byte
    // sequence number; flipping one bit there without updating the CRC makes the CRC check fail.
    badCrc[thirdData->offset + 8 + 5] ^= 0x40;
    auto badZlib = thirdData->data;
    badZlib[4] = 0xFF; // the zlib header after the sequence number
    auto outOfSequence = controls[2]->data;
    // Adds 7 to the low byte of the third fcTL's big-endian sequence number, so it no longer
    // follows the chunk before it.
    outOfSequence[3] += 7;
    const DamageCase cases[] = {
        {"data fails its CRC", badCrc},
        {"data is not a zlib stream", rewrite(*thirdData, badZlib)},
        {"frame control out of sequence", rewrite(*controls[2], outOfSequence)},
    };
    // In every damage case the decoder keeps the frame count from acTL. Frames 0 and 1 must match
    // the undamaged decode, and the damaged frame and everything after it come back empty.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto animation = decodeApng(c.file);
        ASSERT_TRUE(animation) << animation.error().message;
        ASSERT_EQ(animation->frames.size(), 4u);
        EXPECT_EQ(animation->frames[0].pixels, full->frames[0].pixels);
        EXPECT_EQ(animation->frames[1].pixels, full->frames[1].pixels);
        EXPECT_TRUE(animation->frames[2].pixels.empty());
        EXPECT_TRUE(animation->frames[3].pixels.empty());
    }
}

// A still PNG with the header patched to claim another size.
std::vector<std::uint8_t> withHeader(const std::vector<std::uint8_t>& png, std::uint32_t width,
                                     std::uint32_t height, std::int64_t frames = -1) {
    // Copies the 8-byte signature and then each chunk, with IHDR's width and height overwritten
    // big-endian. When frames is non-negative, an acTL with that frame count and zero plays
    // follows IHDR. The image data stays that of the original small picture.
    const auto chunks = testing::readChunks(png);
    std::vector<std::uint8_t> out(png.begin(), png.begin() + 8);
    for (const auto& chunk : chunks) {
        auto data = chunk.data;
        if (chunk.type == "IHDR") {
            for (int b = 0; b < 4; ++b) {
                data[static_cast<std::size_t>(b)] =
                    static_cast<std::uint8_t>(width >> (24 - 8 * b));
                data[static_cast<std::size_t>(4 + b)] =
                    static_cast<std::uint8_t>(height >> (24 - 8 * b));
            }
            testing::appendChunk(out, "IHDR", data);
            if (frames >= 0) {
                std::vector<std::uint8_t> actl(8, 0);
                for (int b = 0; b < 4; ++b) {
                    actl[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(
                        static_cast<std::uint32_t>(frames) >> (24 - 8 * b));
                }
                testing::appendChunk(out, "acTL", actl);
            }
            continue;
        }
        testing::appendChunk(out, chunk.type, data);
    }
    return out;
}

// Every case declares a size the limits must refuse from the headers alone, without inflating any
// data.
TEST(ApngDecoder, RejectsHugeDeclaredSizesBeforeDecoding) {
    TempDir dir;
    makePicture({"-size", "2x2", "xc:red", "PNG32:"}, dir / "small.png");
    const auto small = testing::readBytes(dir / "small.png");
    struct HugeCase {
        const char* name;
        std::vector<std::uint8_t> file;
    };
    // For scale, 16384 x 16384 at 4 bytes a pixel is 1 GiB for one canvas, and ten thousand 1024 x
    // 1024 canvases come to about 40 GB.
    const HugeCase cases[] = {
        {"wider than any canvas", withHeader(small, 1u << 20, 2)},
        {"width beyond PNG's range", withHeader(small, 0xFFFFFFFFu, 2)},
        {"a gigabyte canvas", withHeader(small, 16384, 16384)},
        {"ten thousand large frames", withHeader(small, 1024, 1024, 10000)},
        {"four billion tiny frames", withHeader(small, 2, 2, 4000000000LL)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto animation = decodeApng(c.file);
        EXPECT_FALSE(animation);
    }

    // The memory limit counts every frame's canvas: three frames fit, four do not.
    const std::vector<ApngFrame> three(3, {dir / "small.png", 0, 0, 1, 10, 0, 0});
    auto four = three;
    four.push_back(three[0]);
    detail::Limits limits;
    // The budget is exactly three 2x2 frame costs, so the fourth frame pushes the total past
    // maxDecodedBytes and the error must mention the memory limit.
    limits.maxDecodedBytes = 3 * detail::frameCostBytes(2, 2);
    std::string damage;
    EXPECT_TRUE(detail::decodeApng(testing::assembleApng(three, 2, 2), limits, damage));
    const auto tooMany = detail::decodeApng(testing::assembleApng(four, 2, 2), limits, damage);
    ASSERT_FALSE(tooMany);
    EXPECT_NE(tooMany.error().message.find("memory limit"), std::string::npos);
}

TEST(ApngDecoder, RejectsPicturesWithoutFrames) {
    TempDir dir;
    makePicture({"-size", "2x2", "xc:red", "PNG32:"}, dir / "small.png");
    const auto small = testing::readBytes(dir / "small.png");
    // Keeps only IHDR and IEND, so the picture has a valid header but no IDAT.
    std::vector<std::uint8_t> noData(small.begin(), small.begin() + 8);
    for (const auto& chunk : testing::readChunks(small)) {
        if (chunk.type == "IHDR" || chunk.type == "IEND") {
            testing::appendChunk(noData, chunk.type, chunk.data);
        }
    }
    struct EmptyCase {
        const char* name;
        std::vector<std::uint8_t> file;
    };
    const EmptyCase cases[] = {
        {"no bytes", {}},
        {"signature only", std::vector<std::uint8_t>(small.begin(), small.begin() + 8)},
        {"header without image data", noData},
        {"acTL with zero frames", withHeader(small, 2, 2, 0)},
        {"a GIF", {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0, ';'}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(decodeApng(c.file));
    }
}

} // namespace
} // namespace glyphor::image
