#pragma once

// Test fixtures made by independent tools (ImageMagick, apngasm, giflib's encoder) in a
// temporary folder, and ImageMagick's own decoding of them as the expected pixels.

#include "byte_files.h"
#include "temp_folder.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace glyphor::image::testing {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir : public platform::testing::TempFolder {
public:
    TempDir()
        : TempFolder("image") {}
};

// Runs a program found on PATH without a shell; returns its exit status (-1 when it could not
// run) and, when asked, what it wrote to standard output. What it writes to standard error goes
// to the test's.
int run(const std::vector<std::string>& args, std::string* output = nullptr);

using platform::testing::readBytes;
using platform::testing::writeBytes;

// Every frame of a picture as ImageMagick decodes it, 8-bit RGBA turned into 0xAARRGGBB; with
// coalesce, animation frames come back composed on the full canvas.
std::vector<std::vector<std::uint32_t>> magickFrames(const std::filesystem::path& file,
                                                     bool coalesce);

// PNG chunks as stored, for tests that cut, patch or rewrap them.
struct Chunk {
    std::string type;
    std::vector<std::uint8_t> data;
    std::size_t offset = 0; // of the length field in the file
};
std::vector<Chunk> readChunks(const std::vector<std::uint8_t>& png);
void appendChunk(std::vector<std::uint8_t>& out, const std::string& type,
                 const std::vector<std::uint8_t>& data);

// A frame for the test-side APNG writer: the PNG file's pixels placed at (x, y).
struct ApngFrame {
    std::filesystem::path png;
    std::uint32_t x = 0, y = 0;
    std::uint16_t delayNum = 0, delayDen = 0;
    std::uint8_t dispose = 0, blend = 0;
};
// Wraps the PNG files' data into one APNG with exactly the given frame controls. All PNGs must
// share colour type and depth; the first one gives IHDR unless canvas sizes are set. With
// hiddenDefault, the first PNG becomes a default image that is not part of the animation.
std::vector<std::uint8_t> assembleApng(const std::vector<ApngFrame>& frames,
                                       std::uint32_t canvasWidth, std::uint32_t canvasHeight,
                                       std::uint32_t plays = 0, bool hiddenDefault = false);

// One frame for the test-side GIF writer (giflib's encoder), colours given by palette index.
struct GifFrame {
    int left = 0, top = 0, width = 0, height = 0;
    std::vector<std::uint8_t> indices; // width*height
    int disposal = 0;
    int delayCs = 0;
    int transparent = -1;
};
// The palette has the given 0xRRGGBB colours (padded to a power of two with black).
void writeGif(const std::filesystem::path& file, int screenWidth, int screenHeight,
              const std::vector<std::uint32_t>& palette, const std::vector<GifFrame>& frames);

} // namespace glyphor::image::testing
