// GIF through giflib's record-by-record reader, so that every allocation is sized by limits we
// check first rather than by whatever the file declares.

#include "decode_p.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <gif_lib.h>
#include <memory>
#include <new>
#include <optional>
#include <string>

namespace glyphor::image {
namespace detail {
namespace {

struct GifSource {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    std::size_t pos = 0;
};

// giflib treats a short read as the end of the data.
int readFromSource(GifFileType* gif, GifByteType* out, int count) {
    // UserData is the GifSource handed to DGifOpen. n is clamped to the bytes left, and a negative
    // count reads nothing, so pos never passes size.
    auto* source = static_cast<GifSource*>(gif->UserData);
    const std::size_t n =
        std::min(static_cast<std::size_t>(std::max(count, 0)), source->size - source->pos);
    std::memcpy(out, source->data + source->pos, n);
    source->pos += n;
    return static_cast<int>(n);
}

struct GifCloser {
    void operator()(GifFileType* gif) const {
        int error = 0;
        // giflib's close status is discarded; the deleter has no way to report it.
        DGifCloseFile(gif, &error);
    }
};
using GifHandle = std::unique_ptr<GifFileType, GifCloser>;

std::string gifError(const GifFileType* gif) {
    const char* text = GifErrorString(gif->Error);
    // Falls back to the numeric code when giflib has no text for it.
    return text != nullptr ? text : "giflib error " + std::to_string(gif->Error);
}

// Graphics control settings read before an image apply to that image only; they are reset after
// each frame.
struct FrameSettings {
    int disposal = DISPOSAL_UNSPECIFIED;
    int delayCs = 0; // hundredths of a second
    int transparent = NO_TRANSPARENT_COLOR;
};

// Reads one extension record. Returns false when giflib fails.
bool readExtension(GifFileType* gif, FrameSettings& settings, int& loopCount) {
    int code = 0;
    GifByteType* block = nullptr;
    if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) {
        return false;
    }
    // block[0] is the length of the first sub-block and block + 1 its data, as DGifExtensionToGCB
    // expects.
    if (code == GRAPHICS_EXT_FUNC_CODE && block != nullptr) {
        GraphicsControlBlock gcb{};
        if (DGifExtensionToGCB(block[0], block + 1, &gcb) == GIF_OK) {
            settings.disposal = gcb.DisposalMode;
            settings.delayCs = gcb.DelayTime;
            settings.transparent = gcb.TransparentColor;
        }
    }
    // The application identifier is the 11-byte first sub-block; both spellings mark the looping
    // extension.
    bool looping = code == APPLICATION_EXT_FUNC_CODE && block != nullptr && block[0] == 11 &&
                   (std::memcmp(block + 1, "NETSCAPE2.0", 11) == 0 ||
                    std::memcmp(block + 1, "ANIMEXTS1.0", 11) == 0);
    // Every remaining sub-block must be drained, or the next record read would start
    // mid-extension; DGifGetExtensionNext sets block to null at the end.
    while (block != nullptr) {
        if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) {
            return false;
        }
        // Sub-block 1 of the looping extension: 1, then the repetitions after the first play,
        // little-endian; 0 repeats forever.
        if (looping && block != nullptr) {
            // block[0] is the sub-block length. Example: bytes 03 01 02 00 give repetitions 2 and
            // loopCount 3, while 03 01 00 00 gives 0, looping forever.
            if (block[0] >= 3 && block[1] == 1) {
                const int repetitions = block[2] | (block[3] << 8);
                loopCount = repetitions == 0 ? 0 : repetitions + 1;
            }
            // Only the first data sub-block is examined.
            looping = false;
        }
    }
    return true;
}

// Consumes the image data of a frame that has no pixels to draw.
bool skipImageData(GifFileType* gif) {
    // The LZW data must still be consumed so the reader stays aligned on the next record.
    int codeSize = 0;
    GifByteType* block = nullptr;
    if (DGifGetCode(gif, &codeSize, &block) == GIF_ERROR) {
        return false;
    }
    while (block != nullptr) {
        if (DGifGetCodeNext(gif, &block) == GIF_ERROR) {
            return false;
        }
    }
    return true;
}

// Colour indices of the whole frame, rows top first whatever order the file stores them in.
bool readIndices(GifFileType* gif, int width, int height, bool interlaced,
                 std::vector<GifPixelType>& indices) {
    // The buffer is reused across frames and resized to this frame's area; each row starts at row
    // * width.
    indices.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    auto readRow = [&](int row) {
        return DGifGetLine(gif, indices.data() + static_cast<std::size_t>(row) * width, width) !=
               GIF_ERROR;
    };
    if (!interlaced) {
        for (int row = 0; row < height; ++row) {
            if (!readRow(row)) {
                return false;
            }
        }
        return true;
    }
    // The four interlace passes. Example for height 10: rows 0, 8; then 4; then 2, 6; then 1, 3,
    // 5, 7, 9.
    constexpr int kPassStart[] = {0, 4, 2, 1};
    constexpr int kPassStep[] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass) {
        for (int row = kPassStart[pass]; row < height; row += kPassStep[pass]) {
            if (!readRow(row)) {
                return false;
            }
        }
    }
    return true;
}

Result<Animation> decode(std::span<const std::uint8_t> bytes, const Limits& limits,
                         std::string& damage) {
    // A header needs six bytes and starts with GIF8; anything else is rejected before giflib sees
    // it.
    if (bytes.size() < 6 || std::memcmp(bytes.data(), "GIF8", 4) != 0) {
        return makeError("not a GIF file");
    }
    GifSource source{bytes.data(), bytes.size(), 0};
    int openError = 0;
    GifHandle gif(DGifOpen(&source, readFromSource, &openError));
    if (!gif) {
        const char* text = GifErrorString(openError);
        return makeError(text != nullptr ? text : "giflib could not open the data");
    }

    Animation animation;
    // Overwritten by readExtension when a looping extension appears.
    animation.loopCount = 1; // a GIF without the looping extension plays once
    std::optional<Canvas> canvas;
    FrameSettings settings;
    std::vector<GifPixelType> indices;
    std::vector<std::uint32_t> beforeFrame;
    std::string problem;

    // Stops at the terminator or as soon as problem is set. A problem after good frames becomes
    // damage; with no frames it becomes the error.
    for (bool done = false; !done && problem.empty();) {
        GifRecordType record = UNDEFINED_RECORD_TYPE;
        if (DGifGetRecordType(gif.get(), &record) == GIF_ERROR) {
            problem = gifError(gif.get());
            break;
        }
        switch (record) {
        case EXTENSION_RECORD_TYPE:
            if (!readExtension(gif.get(), settings, animation.loopCount)) {
                problem = gifError(gif.get());
            }
            break;
        case IMAGE_DESC_RECORD_TYPE: {
            // Exceeding a hard limit returns an error and discards frames already decoded, unlike
            // problem, which keeps them.
            if (animation.frames.size() >= static_cast<std::size_t>(limits.maxFrames)) {
                return makeError("more than " + std::to_string(limits.maxFrames) + " frames");
            }
            if (DGifGetImageDesc(gif.get()) == GIF_ERROR) {
                problem = gifError(gif.get());
                break;
            }
            const GifImageDesc desc = gif->Image;
            // The canvas is made once, at the first image descriptor, and fixes the animation
            // size.
            if (!canvas) {
                int width = gif->SWidth;
                int height = gif->SHeight;
                if (width <= 0 || height <= 0) {
                    // No logical screen: the first frame decides the canvas.
                    width = desc.Left + desc.Width;
                    height = desc.Top + desc.Height;
                }
                if (width <= 0 || height <= 0 || width > limits.maxSide ||
                    height > limits.maxSide) {
                    return makeError("canvas of " + std::to_string(width) + "x" +
                                     std::to_string(height) +
                                     " pixels is outside the allowed sizes");
                }
                // The screen a 35-byte file declares may be a gigabyte: priced before it is made.
                if (frameCostBytes(width, height) > limits.maxDecodedBytes) {
                    return makeError("a canvas of " + std::to_string(width) + "x" +
                                     std::to_string(height) + " pixels exceeds the memory limit");
                }
                canvas.emplace(width, height);
                animation.width = width;
                animation.height = height;
            }
            // Each frame costs a full canvas, so the frame count is bounded by the budget divided
            // by that cost. Example: if the quotient is 3, the fourth frame is rejected.
            if (animation.frames.size() + 1 >
                limits.maxDecodedBytes / frameCostBytes(canvas->width(), canvas->height())) {
                return makeError(std::to_string(animation.frames.size() + 1) + " frames of " +
                                 std::to_string(canvas->width()) + "x" +
                                 std::to_string(canvas->height()) +
                                 " pixels exceed the memory limit");
            }
            const std::string label = "frame " + std::to_string(animation.frames.size() + 1) + ": ";
            // Bounds the index buffer before any reading. Zero or negative sizes pass here and are
            // handled below.
            if (desc.Width > limits.maxSide || desc.Height > limits.maxSide ||
                std::size_t(desc.Width) * std::size_t(desc.Height) >
                    limits.maxDecodedBytes / sizeof(std::uint32_t)) {
                problem = label + "too large";
                break;
            }
            // A local colour table takes precedence over the global one.
            const ColorMapObject* colours =
                desc.ColorMap != nullptr ? desc.ColorMap : gif->SColorMap;
            if (colours == nullptr) {
                problem = label + "has no colour table";
                break;
            }
            // A frame with no area still has image data to skip, and is still stored as an
            // unchanged canvas.
            if (desc.Width <= 0 || desc.Height <= 0) {
                if (!skipImageData(gif.get())) {
                    problem = label + gifError(gif.get());
                    break;
                }
            } else if (!readIndices(gif.get(), desc.Width, desc.Height, desc.Interlace, indices)) {
                problem = label + gifError(gif.get());
                break;
            }

            // Snapshot taken before drawing so disposal can restore the canvas as it was.
            if (settings.disposal == DISPOSE_PREVIOUS) {
                beforeFrame = canvas->pixels();
            }
            // Only the part of the frame inside the logical screen is drawn.
            const int left = std::max(desc.Left, 0);
            const int top = std::max(desc.Top, 0);
            const int right = std::min(desc.Left + std::max(desc.Width, 0), canvas->width());
            const int bottom = std::min(desc.Top + std::max(desc.Height, 0), canvas->height());
            auto& pixels = canvas->pixels();
            for (int y = top; y < bottom; ++y) {
                const GifPixelType* row =
                    indices.data() + static_cast<std::size_t>(y - desc.Top) * desc.Width;
                std::uint32_t* out = pixels.data() + static_cast<std::size_t>(y) * canvas->width();
                for (int x = left; x < right; ++x) {
                    const int index = row[x - desc.Left];
                    // The transparent index and indices past the table leave the canvas pixel as
                    // it was; drawn pixels are fully opaque.
                    if (index == settings.transparent || index >= colours->ColorCount) {
                        continue;
                    }
                    const GifColorType& c = colours->Colors[index];
                    out[x] = 0xFF000000u | (std::uint32_t{c.Red} << 16) |
                             (std::uint32_t{c.Green} << 8) | std::uint32_t{c.Blue};
                }
            }
            Frame frame;
            // Stored as composed, before disposal changes the canvas for the next frame.
            frame.pixels = pixels;
            // Centiseconds to milliseconds, e.g. 5 becomes 50.
            frame.delayMs = settings.delayCs * 10;
            animation.frames.push_back(std::move(frame));
            // Disposal is applied after storing, so it affects only what the next frame draws on.
            if (settings.disposal == DISPOSE_BACKGROUND) {
                // Browsers clear to transparent rather than to the background colour.
                canvas->clear(desc.Left, desc.Top, desc.Width, desc.Height);
            } else if (settings.disposal == DISPOSE_PREVIOUS) {
                // Restores the snapshot; beforeFrame then holds stale pixels until the next
                // DISPOSE_PREVIOUS frame overwrites it.
                pixels.swap(beforeFrame);
            }
            // Without this reset, a frame lacking its own control extension would inherit the
            // previous frame's delay, transparency and disposal.
            settings = FrameSettings{};
            break;
        }
        case TERMINATE_RECORD_TYPE:
            done = true;
            break;
        default:
            problem = "unknown record";
            break;
        }
    }
    // With no frames the result is an error. Otherwise damage carries the problem, which stays
    // empty when the terminator was reached.
    if (animation.frames.empty()) {
        return makeError(problem.empty() ? "the file holds no frames" : problem);
    }
    damage = problem;
    return animation;
}

} // namespace

Result<Animation> decodeGif(std::span<const std::uint8_t> bytes, const Limits& limits,
                            std::string& damage) {
    // Cleared first so a stale value from an earlier call never survives.
    damage.clear();
    try {
        return decode(bytes, limits, damage);
    } catch (const std::bad_alloc&) {
        return makeError("out of memory");
    } catch (const std::exception& e) {
        return makeError(e.what());
    }
}

} // namespace detail

// Public entry with default limits. A damaged file is logged yet its frames up to the damage are
// still returned.
Result<Animation> decodeGif(std::span<const std::uint8_t> bytes) {
    std::string damage;
    auto result = detail::decodeGif(bytes, detail::Limits{}, damage);
    if (!result) {
        return detail::logFailure("decodeGif", result.error());
    }
    if (!damage.empty()) {
        detail::logFailure("decodeGif", makeError("damaged, later frames dropped: " + damage));
    }
    return result;
}

} // namespace glyphor::image
