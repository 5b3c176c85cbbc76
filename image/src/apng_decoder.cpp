// Animated PNG on stock libpng: the chunks of each frame are cut out of the file and rewrapped
// as a small PNG of their own (IHDR with the frame's size, PLTE/tRNS of the file, the frame's
// data as IDAT), which libpng then decodes like any still picture.

#include "decode_p.h"

#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <png.h>
#include <string>
#include <zlib.h>

namespace glyphor::image {
namespace detail {
namespace {

// The eight bytes every PNG starts with. frameStream writes them again at the head of each rebuilt
// frame.
constexpr std::array<std::uint8_t, 8> kPngSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
// PNG chunk lengths stop at 2^31−1; a larger length ends the reading as damage.
constexpr std::uint32_t kMaxChunkLength = 0x7FFFFFFF;

// Packs a four-letter chunk name big-endian, so chunkType("IHDR") equals readU32 of that chunk's
// type field.
constexpr std::uint32_t chunkType(const char (&name)[5]) {
    return (std::uint32_t{static_cast<std::uint8_t>(name[0])} << 24) |
           (std::uint32_t{static_cast<std::uint8_t>(name[1])} << 16) |
           (std::uint32_t{static_cast<std::uint8_t>(name[2])} << 8) |
           std::uint32_t{static_cast<std::uint8_t>(name[3])};
}

constexpr std::uint32_t kIHDR = chunkType("IHDR");
constexpr std::uint32_t kPLTE = chunkType("PLTE");
constexpr std::uint32_t kTRNS = chunkType("tRNS");
constexpr std::uint32_t kIDAT = chunkType("IDAT");
constexpr std::uint32_t kIEND = chunkType("IEND");
constexpr std::uint32_t kACTL = chunkType("acTL");
constexpr std::uint32_t kFCTL = chunkType("fcTL");
constexpr std::uint32_t kFDAT = chunkType("fdAT");

enum class Dispose : std::uint8_t { None = 0, Background = 1, Previous = 2 };

std::uint32_t readU32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

std::uint16_t readU16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

void appendU32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 24));
    out.push_back(static_cast<std::uint8_t>(value >> 16));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

// Bytes outside printable ASCII become '?', so a damaged type puts no control characters into a
// message.
std::string typeName(std::uint32_t type) {
    std::string name(4, '?');
    for (int i = 0; i < 4; ++i) {
        const auto c = static_cast<char>((type >> (24 - 8 * i)) & 0xFF);
        name[static_cast<std::size_t>(i)] = (c >= 0x20 && c < 0x7F) ? c : '?';
    }
    return name;
}

// Bit 5 of the first letter: lower case means a decoder may skip the chunk.
bool isCritical(std::uint32_t type) {
    // 0x20000000 is bit 5 of the top byte. For "tEXt" the lower-case 't' sets it, so the chunk is
    // not critical.
    return (type & 0x20000000u) == 0;
}

// Holds the fields of fcTL after its sequence number. These are the frame's size and offset on the
// canvas, its delay as delayNum/delayDen seconds, and its dispose and blend operations.
struct FrameControl {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint16_t delayNum = 0;
    std::uint16_t delayDen = 0;
    std::uint8_t dispose = 0;
    std::uint8_t blend = 0;
};

struct FrameChunks {
    FrameControl control;
    std::vector<std::span<const std::uint8_t>> data; // zlib stream, in pieces
};

// palette keeps PLTE and tRNS in file order, so frameStream can copy them into every frame's PNG.
// frameCount is what acTL declared; frames holds only the frames actually read.
struct ParsedPng {
    std::span<const std::uint8_t> ihdr; // the 13 data bytes
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::pair<std::uint32_t, std::span<const std::uint8_t>>> palette; // PLTE, tRNS
    bool animated = false;
    std::uint32_t frameCount = 0;
    std::uint32_t playCount = 0;
    std::vector<FrameChunks> frames;
    std::string stop; // why reading ended before IEND; empty when it reached IEND
};

// Splits the file into what the frames need. Structural faults before the first frame's data
// are errors; faults after it end the reading and are kept in `stop`, because the frames
// before them can still be shown.
Result<ParsedPng> parseChunks(std::span<const std::uint8_t> bytes) {
    // Input shorter than the signature plus one chunk's length and type fields cannot be a PNG.
    if (bytes.size() < kPngSignature.size() + 8 ||
        !std::equal(kPngSignature.begin(), kPngSignature.end(), bytes.begin())) {
        return makeError("not a PNG file");
    }
    ParsedPng parsed;
    // Collects every IDAT piece. It becomes the single frame when the file has no acTL.
    std::vector<std::span<const std::uint8_t>> defaultImage;
    bool seenIdat = false;
    // Set when an fcTL comes before the first IDAT, which makes the IDAT data frame one of the
    // animation.
    bool defaultIsFrame = false;
    // fcTL and fdAT share one sequence counter from 0. Each of them must carry the next number.
    std::uint32_t nextSequence = 0;
    std::size_t pos = kPngSignature.size();
    bool first = true;

    auto checkSequence = [&](std::span<const std::uint8_t> data) {
        if (readU32(data.data()) != nextSequence) {
            return false;
        }
        ++nextSequence;
        return true;
    };

    while (true) {
        // pos never passes bytes.size(), since a chunk is consumed only after its 12 + length
        // bytes were found to be present.
        const std::size_t left = bytes.size() - pos;
        if (left == 0) {
            parsed.stop = "the file ends without IEND";
            break;
        }
        if (left < 12) {
            parsed.stop = "the file ends inside a chunk header";
            break;
        }
        const std::uint32_t length = readU32(bytes.data() + pos);
        const std::uint32_t type = readU32(bytes.data() + pos + 4);
        if (length > kMaxChunkLength) {
            parsed.stop = "chunk " + typeName(type) + " has an invalid length";
            break;
        }
        // left ≥ 12 holds here, so this subtraction cannot wrap, unlike adding length to pos.
        if (left - 12 < length) {
            parsed.stop = "the file ends inside chunk " + typeName(type);
            break;
        }
        const auto data = bytes.subspan(pos + 8, length);
        const std::uint32_t storedCrc = readU32(bytes.data() + pos + 8 + length);
        // The CRC covers the type and the data, that is, length + 4 bytes from the type field on.
        const auto crc = crc32(0, bytes.data() + pos + 4, length + 4);
        // Advancing before the checks below means each continue goes on to the next chunk.
        pos += 12 + std::size_t{length};

        const bool apngChunk = type == kACTL || type == kFCTL || type == kFDAT;
        if (crc != storedCrc) {
            // A damaged ancillary chunk is skipped. A damaged critical or APNG chunk ends the
            // reading, since the frames depend on it.
            if (!isCritical(type) && !apngChunk) {
                continue; // a damaged note about the picture, not the picture
            }
            parsed.stop = "chunk " + typeName(type) + " fails its CRC";
            break;
        }
        if (first) {
            // IHDR's data is 13 bytes: a 4-byte width, a 4-byte height, then five one-byte fields.
            if (type != kIHDR || length != 13) {
                return makeError("the file does not start with IHDR");
            }
            parsed.ihdr = data;
            parsed.width = readU32(data.data());
            parsed.height = readU32(data.data() + 4);
            first = false;
            continue;
        }
        if (type == kIEND) {
            break;
        }
        if (type == kIHDR) {
            parsed.stop = "a second IHDR";
            break;
        }
        if (!seenIdat && (type == kPLTE || type == kTRNS)) {
            parsed.palette.emplace_back(type, data);
        } else if (type == kACTL && !seenIdat && !parsed.animated) {
            if (length != 8) {
                return makeError("acTL has the wrong length");
            }
            parsed.animated = true;
            parsed.frameCount = readU32(data.data());
            parsed.playCount = readU32(data.data() + 4);
        } else if (type == kFCTL && parsed.animated) {
            // fcTL is 26 bytes. It holds the sequence number, width, height, x and y at 4 bytes
            // each, the delay numerator and denominator at 2 bytes each, then dispose and blend at
            // 1 byte each.
            if (length != 26 || !checkSequence(data)) {
                parsed.stop = "frame control " + std::to_string(parsed.frames.size() + 1) +
                              (length != 26 ? " has the wrong length" : " is out of sequence");
                break;
            }
            FrameChunks frame;
            frame.control.width = readU32(data.data() + 4);
            frame.control.height = readU32(data.data() + 8);
            frame.control.x = readU32(data.data() + 12);
            frame.control.y = readU32(data.data() + 16);
            frame.control.delayNum = readU16(data.data() + 20);
            frame.control.delayDen = readU16(data.data() + 22);
            frame.control.dispose = data[24];
            frame.control.blend = data[25];
            if (!seenIdat) {
                defaultIsFrame = true;
            }
            parsed.frames.push_back(std::move(frame));
        } else if (type == kIDAT) {
            seenIdat = true;
            defaultImage.push_back(data);
            // IDAT data also goes to frame one only while that frame is the first and only fcTL
            // seen. In that case the IDAT stream is frame one's pixels.
            if (defaultIsFrame && parsed.frames.size() == 1) {
                parsed.frames[0].data.push_back(data);
            }
        } else if (type == kFDAT && parsed.animated) {
            const bool belongsToDefault = defaultIsFrame && parsed.frames.size() == 1;
            // An fdAT must follow some fcTL and must not add to a frame whose data is the IDAT
            // stream. Its first four bytes are the sequence number, cut off before the data is
            // stored.
            if (parsed.frames.empty() || belongsToDefault || length < 4 || !checkSequence(data)) {
                parsed.stop = "frame data of frame " + std::to_string(parsed.frames.size()) +
                              " is misplaced or out of sequence";
                break;
            }
            parsed.frames.back().data.push_back(data.subspan(4));
        }
    }
    // Reading stopped before any chunk was accepted, for example because the first chunk was cut
    // short or failed its CRC.
    if (first) {
        return makeError("the file ends before IHDR");
    }
    if (!parsed.animated) {
        // Without acTL before the data the file is a still picture, whatever else it holds.
        FrameChunks still;
        still.control.width = parsed.width;
        still.control.height = parsed.height;
        still.data = std::move(defaultImage);
        parsed.frames.assign(1, std::move(still));
        // A count of 1 makes decodeParsed build exactly one frame, from all IDAT pieces, at the
        // canvas size.
        parsed.frameCount = 1;
    }
    return parsed;
}

// Writes the length, the type, the data and a CRC. The CRC is computed over the type and data
// already placed in out, starting at typeAt.
void appendChunk(std::vector<std::uint8_t>& out, std::uint32_t type,
                 std::span<const std::uint8_t> data) {
    appendU32(out, static_cast<std::uint32_t>(data.size()));
    const std::size_t typeAt = out.size();
    appendU32(out, type);
    out.insert(out.end(), data.begin(), data.end());
    appendU32(out, static_cast<std::uint32_t>(
                       crc32(0, out.data() + typeAt, static_cast<uInt>(data.size() + 4))));
}

// Rebuilds a still PNG for one frame. It uses the file's IHDR with width and height replaced by
// the frame's, with depth, colour type and the remaining bytes unchanged. The palette chunks
// follow, then each data piece as its own IDAT, then IEND.
std::vector<std::uint8_t> frameStream(const ParsedPng& parsed, const FrameChunks& frame) {
    // 64 bytes cover the signature, IHDR and IEND (8 + 25 + 12 = 45). Each other chunk adds its
    // data plus 12 bytes of length, type and CRC, so the one reserve avoids regrowth.
    std::size_t size = 64;
    for (const auto& [type, data] : parsed.palette) {
        size += data.size() + 12;
    }
    for (const auto& piece : frame.data) {
        size += piece.size() + 12;
    }
    std::vector<std::uint8_t> out;
    out.reserve(size);
    out.assign(kPngSignature.begin(), kPngSignature.end());
    std::array<std::uint8_t, 13> ihdr{};
    std::copy(parsed.ihdr.begin(), parsed.ihdr.end(), ihdr.begin());
    for (int i = 0; i < 4; ++i) {
        ihdr[static_cast<std::size_t>(i)] =
            static_cast<std::uint8_t>(frame.control.width >> (24 - 8 * i));
        ihdr[static_cast<std::size_t>(4 + i)] =
            static_cast<std::uint8_t>(frame.control.height >> (24 - 8 * i));
    }
    appendChunk(out, kIHDR, ihdr);
    for (const auto& [type, data] : parsed.palette) {
        appendChunk(out, type, data);
    }
    for (const auto& piece : frame.data) {
        appendChunk(out, kIDAT, piece);
    }
    appendChunk(out, kIEND, {});
    return out;
}

struct PngSource {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    std::size_t pos = 0;
    // Holds libpng's error text, copied here by onPngError so it is still there after the longjmp.
    char message[128] = {};
};

// Never returns: png_longjmp goes back to the setjmp in readHeader or readRows, which then return
// false.
[[noreturn]] void onPngError(png_structp png, png_const_charp message) {
    auto* source = static_cast<PngSource*>(png_get_error_ptr(png));
    std::snprintf(source->message, sizeof source->message, "%s", message);
    png_longjmp(png, 1);
}

// Warnings are dropped, so libpng prints nothing for them.
void onPngWarning(png_structp, png_const_charp) {}

// Serves libpng's reads from the rebuilt stream in memory. A read past the stream's end raises a
// libpng error, so readHeader or readRows returns false.
void readFromSource(png_structp png, png_bytep out, std::size_t count) {
    auto* source = static_cast<PngSource*>(png_get_io_ptr(png));
    if (source->size - source->pos < count) {
        png_error(png, "io error");
    }
    std::memcpy(out, source->data + source->pos, count);
    source->pos += count;
}

// Owns libpng's read struct and info struct and frees both in its destructor. ok() is false when
// either could not be created, and decodeFrame then stops before using them.
class PngReader {
public:
    explicit PngReader(PngSource& source)
        : png_(png_create_read_struct(PNG_LIBPNG_VER_STRING, &source, onPngError, onPngWarning)) {
        if (png_ != nullptr) {
            info_ = png_create_info_struct(png_);
            png_set_read_fn(png_, &source, readFromSource);
        }
    }
    ~PngReader() {
        if (png_ != nullptr) {
            // When the info struct was never created, passing nullptr frees only the read struct.
            png_destroy_read_struct(&png_, info_ != nullptr ? &info_ : nullptr, nullptr);
        }
    }
    PngReader(const PngReader&) = delete;
    PngReader& operator=(const PngReader&) = delete;

    bool ok() const { return png_ != nullptr && info_ != nullptr; }
    png_structp png() const { return png_; }
    png_infop info() const { return info_; }

private:
    png_structp png_ = nullptr;
    png_infop info_ = nullptr;
};

// A libpng error jumps back into the frame that called setjmp, past libpng's own frames, so
// these two functions hold nothing that needs destroying.
bool readHeader(png_structp png, png_infop info, int maxSide, png_uint_32* width,
                png_uint_32* height) {
    if (setjmp(png_jmpbuf(png))) {
        return false;
    }
    // libpng itself refuses an IHDR wider or taller than maxSide.
    png_set_user_limits(png, static_cast<png_uint_32>(maxSide), static_cast<png_uint_32>(maxSide));
    png_read_info(png, info);
    // Every colour type, depth and tRNS ends up as 8-bit RGBA.
    png_set_expand(png);
    png_set_scale_16(png);
    png_set_gray_to_rgb(png);
    png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
    // Interlace handling makes png_read_image run every Adam7 pass, so each row comes out
    // complete.
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    *width = png_get_image_width(png, info);
    *height = png_get_image_height(png, info);
    // The transforms above are meant to give four 8-bit channels; anything else is reported as
    // unsupported.
    return png_get_channels(png, info) == 4 && png_get_bit_depth(png, info) == 8;
}

bool readRows(png_structp png, png_infop info, png_bytepp rows) {
    if (setjmp(png_jmpbuf(png))) {
        return false;
    }
    png_read_image(png, rows);
    png_read_end(png, info);
    return true;
}

Result<std::vector<std::uint32_t>> decodeFrame(const ParsedPng& parsed, const FrameChunks& frame,
                                               int maxSide) {
    const auto stream = frameStream(parsed, frame);
    PngSource source;
    source.data = stream.data();
    source.size = stream.size();
    PngReader reader(source);
    if (!reader.ok()) {
        return makeError("libpng could not start");
    }
    png_uint_32 width = 0;
    png_uint_32 height = 0;
    if (!readHeader(reader.png(), reader.info(), maxSide, &width, &height)) {
        // An empty message means libpng raised no error and only the format check failed.
        return makeError(source.message[0] != '\0' ? source.message : "unsupported pixel format");
    }
    // The rebuilt IHDR carries the fcTL size, so libpng should report that same size. Any other
    // size is refused before the pixel buffer is sized from it.
    if (width != frame.control.width || height != frame.control.height) {
        return makeError("libpng reports another frame size");
    }
    // The row pointers point straight into the pixel vector, 4 bytes per pixel, so libpng writes
    // RGBA there without an extra copy.
    std::vector<std::uint32_t> pixels(std::size_t{width} * height);
    std::vector<png_bytep> rows(height);
    for (png_uint_32 row = 0; row < height; ++row) {
        rows[row] = reinterpret_cast<png_bytep>(pixels.data() + std::size_t{row} * width);
    }
    if (!readRows(reader.png(), reader.info(), rows.data())) {
        return makeError(source.message);
    }
    // libpng wrote R, G, B, A in memory order. Each pixel is repacked as 0xAARRGGBB whatever the
    // machine's byte order, so R 0x11, G 0x22, B 0x33, A 0xFF becomes 0xFF112233.
    for (auto& pixel : pixels) {
        const auto* rgba = reinterpret_cast<const std::uint8_t*>(&pixel);
        pixel = (std::uint32_t{rgba[3]} << 24) | (std::uint32_t{rgba[0]} << 16) |
                (std::uint32_t{rgba[1]} << 8) | std::uint32_t{rgba[2]};
    }
    return pixels;
}

// The result is truncated to whole milliseconds. For example, 3 with denominator 0 gives
// 3*1000/100 = 30 ms, and 1/3 gives 333 ms.
int delayMs(const FrameControl& control) {
    // A zero denominator means hundredths of a second.
    const int den = control.delayDen == 0 ? 100 : control.delayDen;
    return static_cast<int>(static_cast<long>(control.delayNum) * 1000 / den);
}

Result<Animation> decodeParsed(const ParsedPng& parsed, const Limits& limits, std::string& damage) {
    const auto maxSide = static_cast<std::uint32_t>(limits.maxSide);
    // The canvas sides are checked first, so they fit int and frameCostBytes gets a nonzero area.
    if (parsed.width == 0 || parsed.height == 0 || parsed.width > maxSide ||
        parsed.height > maxSide) {
        return makeError("canvas of " + std::to_string(parsed.width) + "x" +
                         std::to_string(parsed.height) + " pixels is outside the allowed sizes");
    }
    const int width = static_cast<int>(parsed.width);
    const int height = static_cast<int>(parsed.height);
    if (parsed.frameCount == 0) {
        return makeError("acTL declares no frames");
    }
    // Both limits hold before anything is allocated. The division compares the frame count with
    // how many frames fit the byte budget, without a multiplication that could overflow.
    if (parsed.frameCount > static_cast<std::uint32_t>(limits.maxFrames) ||
        parsed.frameCount > limits.maxDecodedBytes / frameCostBytes(width, height)) {
        return makeError(std::to_string(parsed.frameCount) + " frames of " + std::to_string(width) +
                         "x" + std::to_string(height) + " pixels exceed the memory limit");
    }

    Animation animation;
    animation.width = width;
    animation.height = height;
    // A play count above INT_MAX is clamped, and 0 still means forever. A still PNG gets 0.
    animation.loopCount =
        parsed.animated ? static_cast<int>(std::min<std::uint32_t>(parsed.playCount, 0x7FFFFFFF))
                        : 0;
    // Frames are sized from the declared count. Those after a break below keep empty pixels but
    // their place in the sequence.
    animation.frames.resize(parsed.frameCount);
    Canvas canvas(width, height);
    std::vector<std::uint32_t> beforeFrame;

    for (std::size_t i = 0; i < animation.frames.size(); ++i) {
        const std::string label = "frame " + std::to_string(i + 1) + ": ";
        // The file had fewer fcTLs than acTL declared. damage names why reading stopped, or says
        // "missing" when it reached IEND.
        if (i >= parsed.frames.size()) {
            damage = label + (parsed.stop.empty() ? "missing" : parsed.stop);
            break;
        }
        const FrameChunks& frame = parsed.frames[i];
        const FrameControl& control = frame.control;
        animation.frames[i].delayMs = delayMs(control);
        // The bounds are written as subtractions so x + width cannot overflow. A 10-pixel-wide
        // canvas with x = 8 allows a width of at most 2.
        if (control.width == 0 || control.height == 0 || control.x > parsed.width ||
            control.y > parsed.height || control.width > parsed.width - control.x ||
            control.height > parsed.height - control.y) {
            damage = label + "lies outside the canvas";
            break;
        }
        if (control.dispose > 2 || control.blend > 1) {
            damage = label + "has an unknown dispose or blend operation";
            break;
        }
        auto block = decodeFrame(parsed, frame, limits.maxSide);
        if (!block) {
            damage = label + block.error().message;
            break;
        }
        auto dispose = static_cast<Dispose>(control.dispose);
        if (i == 0 && dispose == Dispose::Previous) {
            dispose = Dispose::Background; // nothing before the first frame to go back to
        }
        // The canvas is saved before drawing, so this frame can be undone after it is recorded.
        if (dispose == Dispose::Previous) {
            beforeFrame = canvas.pixels();
        }
        const int x = static_cast<int>(control.x);
        const int y = static_cast<int>(control.y);
        const int w = static_cast<int>(control.width);
        const int h = static_cast<int>(control.height);
        // Blend 0 replaces the region's pixels; blend 1 draws over them using alpha.
        canvas.draw(block->data(), x, y, w, h, control.blend == 0 ? Blend::Source : Blend::Over);
        // The composed canvas is copied into the frame before disposal, so disposal affects only
        // the frames after it.
        animation.frames[i].pixels = canvas.pixels();
        if (dispose == Dispose::Background) {
            canvas.clear(x, y, w, h);
        } else if (dispose == Dispose::Previous) {
            canvas.pixels().swap(beforeFrame);
        }
    }
    // Even the first frame has no pixels, so nothing can be shown. The damage text becomes the
    // error, and damage is left empty.
    if (animation.frames.front().pixels.empty()) {
        std::string reason = std::move(damage);
        damage.clear();
        return makeError(reason);
    }
    return animation;
}

} // namespace

// damage is cleared first, so a success with empty damage means every declared frame decoded.
// Allocation failures and other exceptions become errors, so no exception leaves this function.
Result<Animation> decodeApng(std::span<const std::uint8_t> bytes, const Limits& limits,
                             std::string& damage) {
    damage.clear();
    try {
        auto parsed = parseChunks(bytes);
        if (!parsed) {
            return parsed.error();
        }
        return decodeParsed(*parsed, limits, damage);
    } catch (const std::bad_alloc&) {
        return makeError("out of memory");
    } catch (const std::exception& e) {
        return makeError(e.what());
    }
}

} // namespace detail

// Runs with the default limits. A failure is logged and returned. Damage after a success is logged
// too, but the animation is still returned with its later frames empty.
Result<Animation> decodeApng(std::span<const std::uint8_t> bytes) {
    std::string damage;
    auto result = detail::decodeApng(bytes, detail::Limits{}, damage);
    if (!result) {
        return detail::logFailure("decodeApng", result.error());
    }
    if (!damage.empty()) {
        detail::logFailure("decodeApng", makeError("damaged, later frames stay empty: " + damage));
    }
    return result;
}

} // namespace glyphor::image
