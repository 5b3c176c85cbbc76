/*
 * Helpers for the image tests: running external tools and reading ImageMagick's pixels, splitting
 * PNG files into chunks and writing chunks back, assembling APNG files from still PNGs, and
 * writing GIFs through giflib. PNG integers are big-endian both when read and when written, and
 * each chunk written here ends with a CRC computed over its type and data. Because assembleApng
 * takes its chunks from stills made by the tests, the frames it builds share the first still's
 * header fields, palette and transparency.
 */
#include "fixtures.h"

#include "child_process.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <gif_lib.h>
#include <gtest/gtest.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

namespace glyphor::image::testing {
namespace {

// Reads a big-endian 32-bit value; the caller guarantees four readable bytes.
std::uint32_t readU32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

void putU32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<std::uint8_t>(v >> shift));
    }
}

void putU16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

} // namespace

// Searches PATH for the program and allows five minutes. The child's stderr is copied to this
// process's stderr, and stdout goes to output when given. The result is the exit status, or -1 if
// the child did not finish or was ended by a signal.
int run(const std::vector<std::string>& args, std::string* output) {
    platform::testing::RunOptions options;
    options.searchPath = true;
    options.limit = std::chrono::minutes(5);
    const platform::testing::ProcessResult result = platform::testing::runProcess(args, options);
    std::fwrite(result.err.data(), 1, result.err.size(), stderr);
    if (output != nullptr) {
        *output = result.out;
    }
    return result.finished && WIFEXITED(result.status) ? WEXITSTATUS(result.status) : -1;
}

std::vector<std::vector<std::uint32_t>> magickFrames(const std::filesystem::path& file,
                                                     bool coalesce) {
    std::vector<std::vector<std::uint32_t>> frames;
    std::string sizes;
    // identify must read the file first; if it fails, the test gets a failure and no frames are
    // returned.
    if (run({"identify", "-format", "%W %H\n", file.string()}, &sizes) != 0) {
        ADD_FAILURE() << "identify failed on " << file;
        return frames;
    }
    std::vector<std::string> args = {"convert", file.string()};
    if (coalesce) {
        args.push_back("-coalesce");
    }
    // One raw file per frame keeps the frame boundaries.
    const auto pattern = file.parent_path() / (file.filename().string() + "-frame-%d.rgba");
    // Eight bits per channel makes each pixel exactly 4 RGBA bytes, so a file of n bytes holds n /
    // 4 pixels.
    args.insert(args.end(), {"-depth", "8", "rgba:" + pattern.string()});
    if (run(args) != 0) {
        ADD_FAILURE() << "convert failed on " << file;
        return frames;
    }
    // Reads frame files 0, 1, 2 and so on until one is missing; the raw files stay next to the
    // input.
    for (int i = 0;; ++i) {
        const auto name = file.parent_path() /
                          (file.filename().string() + "-frame-" + std::to_string(i) + ".rgba");
        if (!std::filesystem::exists(name)) {
            break;
        }
        const auto bytes = readBytes(name);
        std::vector<std::uint32_t> pixels(bytes.size() / 4);
        for (std::size_t p = 0; p < pixels.size(); ++p) {
            const std::uint8_t* rgba = bytes.data() + p * 4;
            // Packs RGBA bytes into the 0xAARRGGBB words the decoder produces.
            pixels[p] = (std::uint32_t{rgba[3]} << 24) | (std::uint32_t{rgba[0]} << 16) |
                        (std::uint32_t{rgba[1]} << 8) | std::uint32_t{rgba[2]};
        }
        frames.push_back(std::move(pixels));
    }
    return frames;
}

// Skips the 8-byte signature and reads each chunk as length, type, data and CRC without checking
// the CRC. It stops at the first chunk whose declared length runs past the end, so a truncated
// tail is dropped. The check is written as a subtraction so that pos + 12 + length cannot
// overflow.
std::vector<Chunk> readChunks(const std::vector<std::uint8_t>& png) {
    std::vector<Chunk> chunks;
    std::size_t pos = 8;
    while (pos + 12 <= png.size()) {
        const std::uint32_t length = readU32(png.data() + pos);
        if (png.size() - pos - 12 < length) {
            break;
        }
        Chunk chunk;
        chunk.type.assign(reinterpret_cast<const char*>(png.data() + pos + 4), 4);
        chunk.data.assign(png.begin() + static_cast<std::ptrdiff_t>(pos + 8),
                          png.begin() + static_cast<std::ptrdiff_t>(pos + 8 + length));
        chunk.offset = pos;
        chunks.push_back(std::move(chunk));
        pos += 12 + length;
    }
    return chunks;
}

void appendChunk(std::vector<std::uint8_t>& out, const std::string& type,
                 const std::vector<std::uint8_t>& data) {
    putU32(out, static_cast<std::uint32_t>(data.size()));
    // The CRC covers the type and data but not the length, so start marks where the type begins.
    const std::size_t start = out.size();
    out.insert(out.end(), type.begin(), type.end());
    out.insert(out.end(), data.begin(), data.end());
    putU32(out, static_cast<std::uint32_t>(
                    crc32(0, out.data() + start, static_cast<uInt>(out.size() - start))));
}

// The first frame supplies the IHDR, with the canvas size written over its own size, followed by
// acTL and its PLTE and tRNS; later frames' palettes are not copied. fcTL and fdAT share one
// sequence counter starting at 0. The first frame's data stays IDAT as the default image, and with
// hiddenDefault it gets no fcTL and is left out of the acTL count.
std::vector<std::uint8_t> assembleApng(const std::vector<ApngFrame>& frames,
                                       std::uint32_t canvasWidth, std::uint32_t canvasHeight,
                                       std::uint32_t plays, bool hiddenDefault) {
    std::vector<std::uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::uint32_t sequence = 0;
    // The frame count in acTL leaves out the hidden default image, so three files with
    // hiddenDefault declare two frames.
    const std::size_t animated = frames.size() - (hiddenDefault ? 1 : 0);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const auto chunks = readChunks(readBytes(frames[i].png));
        const auto& ihdr = chunks.at(0).data;
        if (i == 0) {
            auto header = ihdr;
            for (int b = 0; b < 4; ++b) {
                header[static_cast<std::size_t>(b)] =
                    static_cast<std::uint8_t>(canvasWidth >> (24 - 8 * b));
                header[static_cast<std::size_t>(4 + b)] =
                    static_cast<std::uint8_t>(canvasHeight >> (24 - 8 * b));
            }
            appendChunk(out, "IHDR", header);
            std::vector<std::uint8_t> actl;
            putU32(actl, static_cast<std::uint32_t>(animated));
            putU32(actl, plays);
            appendChunk(out, "acTL", actl);
            for (const auto& chunk : chunks) {
                if (chunk.type == "PLTE" || chunk.type == "tRNS") {
                    appendChunk(out, chunk.type, chunk.data);
                }
            }
        }
        const bool isDefault = i == 0;
        if (!(isDefault && hiddenDefault)) {
            std::vector<std::uint8_t> fctl;
            putU32(fctl, sequence++);
            fctl.insert(fctl.end(), ihdr.begin(), ihdr.begin() + 8); // the frame's own size
            putU32(fctl, frames[i].x);
            putU32(fctl, frames[i].y);
            putU16(fctl, frames[i].delayNum);
            putU16(fctl, frames[i].delayDen);
            fctl.push_back(frames[i].dispose);
            fctl.push_back(frames[i].blend);
            appendChunk(out, "fcTL", fctl);
        }
        for (const auto& chunk : chunks) {
            if (chunk.type != "IDAT") {
                continue;
            }
            // Only the default image's data is written as IDAT; every later frame's data becomes
            // fdAT with a sequence number in front.
            if (isDefault) {
                appendChunk(out, "IDAT", chunk.data);
            } else {
                std::vector<std::uint8_t> fdat;
                putU32(fdat, sequence++);
                fdat.insert(fdat.end(), chunk.data.begin(), chunk.data.end());
                appendChunk(out, "fdAT", fdat);
            }
        }
    }
    appendChunk(out, "IEND", {});
    return out;
}

void writeGif(const std::filesystem::path& file, int screenWidth, int screenHeight,
              const std::vector<std::uint32_t>& palette, const std::vector<GifFrame>& frames) {
    // giflib needs a colour map sized to a power of two of at least 2, so 3 colours become 4
    // entries and the extra entries are black.
    int size = 2;
    while (size < static_cast<int>(palette.size())) {
        size *= 2;
    }
    std::vector<GifColorType> colours(static_cast<std::size_t>(size), GifColorType{0, 0, 0});
    for (std::size_t i = 0; i < palette.size(); ++i) {
        colours[i] = {static_cast<GifByteType>(palette[i] >> 16),
                      static_cast<GifByteType>(palette[i] >> 8),
                      static_cast<GifByteType>(palette[i])};
    }
    ColorMapObject* map = GifMakeMapObject(size, colours.data());
    int error = 0;
    GifFileType* gif = EGifOpenFileName(file.c_str(), false, &error);
    ASSERT_NE(gif, nullptr) << GifErrorString(error);
    // GIF89 is selected because each frame carries a graphics control extension.
    EGifSetGifVersion(gif, true);
    ASSERT_EQ(EGifPutScreenDesc(gif, screenWidth, screenHeight, GifBitSize(size), 0, map), GIF_OK);
    // Each frame writes a graphics control extension with its disposal mode, its delay in
    // hundredths of a second and its transparent index. Then come the image descriptor and the
    // rows, taken from indices in row-major order with width entries per row.
    for (const auto& frame : frames) {
        GraphicsControlBlock gcb{};
        gcb.DisposalMode = frame.disposal;
        gcb.DelayTime = frame.delayCs;
        gcb.TransparentColor = frame.transparent;
        GifByteType extension[4];
        const size_t length = EGifGCBToExtension(&gcb, extension);
        ASSERT_EQ(
            EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(length), extension),
            GIF_OK);
        ASSERT_EQ(
            EGifPutImageDesc(gif, frame.left, frame.top, frame.width, frame.height, false, nullptr),
            GIF_OK);
        for (int row = 0; row < frame.height; ++row) {
            auto* line = const_cast<GifPixelType*>(frame.indices.data() +
                                                   static_cast<std::size_t>(row) * frame.width);
            ASSERT_EQ(EGifPutLine(gif, line, frame.width), GIF_OK);
        }
    }
    ASSERT_EQ(EGifCloseFile(gif, &error), GIF_OK);
    // The map is freed only after the file is closed, since EGifPutScreenDesc was given it for the
    // screen descriptor.
    GifFreeMapObject(map);
}

} // namespace glyphor::image::testing
