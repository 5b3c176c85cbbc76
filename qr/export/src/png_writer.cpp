/*
 * Renders a module matrix to a 1-bit greyscale PNG in memory with libpng. renderPng checks the
 * options and the side length. It builds one packed row of pixels per symbol row, while all
 * quiet-zone rows point at one shared white row. writeImage then writes each row modulePixels
 * times. Any libpng error, including a failed append to the in-memory sink, longjmps back to
 * writeImage's setjmp. That becomes an error result, and allocation failures in the rest of
 * renderPng are caught as std::bad_alloc.
 */
#include "glyphor/qr_export/symbol_export.h"
#include "symbol_export_p.h"

#include <csetjmp>
#include <new>
#include <png.h>

namespace glyphor::qr_export {
namespace {

// Where libpng's output goes; a failed append is reported back through libpng's error path.
struct PngSink {
    std::string bytes;
};

// libpng's write callback: appends each chunk libpng produces to the sink's string.
void appendToSink(png_structp png, png_bytep data, png_size_t length) {
    auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
    bool appended = true;
    try {
        sink->bytes.append(reinterpret_cast<const char*>(data), length);
    } catch (const std::bad_alloc&) {
        appended = false;
    }
    // Outside the handler: png_error does not return.
    if (!appended) {
        png_error(png, "out of memory");
    }
}

void flushNothing(png_structp) {}

// libpng's messages would go to standard error; the failure is reported as our result instead.
void warnNowhere(png_structp, png_const_charp) {}

void failByJump(png_structp png, png_const_charp) {
    // Every libpng error unwinds to the setjmp in writeImage; the message is dropped.
    png_longjmp(png, 1);
}

class PngWriter {
public:
    PngWriter() {
        // Either creation can fail and leave null; ok() reports that.
        png_ = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, failByJump, warnNowhere);
        if (png_ != nullptr) {
            info_ = png_create_info_struct(png_);
        }
    }
    ~PngWriter() {
        if (png_ != nullptr) {
            // info_ is passed only when it was created.
            png_destroy_write_struct(&png_, info_ != nullptr ? &info_ : nullptr);
        }
    }
    PngWriter(const PngWriter&) = delete;
    PngWriter& operator=(const PngWriter&) = delete;

    bool ok() const { return png_ != nullptr && info_ != nullptr; }
    png_structp png() const { return png_; }
    png_infop info() const { return info_; }

private:
    png_structp png_ = nullptr;
    png_infop info_ = nullptr;
};

// A libpng error jumps back here past libpng's frames, so this function holds nothing that
// needs destroying. rows holds one packed pixel row per picture module row.
bool writeImage(png_structp png, png_infop info, PngSink* sink, png_uint_32 side,
                const png_byte* const* moduleRows, int moduleCount, int modulePixels) {
    // setjmp returns 0 on the first pass and non-zero when a libpng error jumps back; after that
    // the structs are only destroyed.
    if (setjmp(png_jmpbuf(png))) {
        return false;
    }
    png_set_write_fn(png, sink, appendToSink, flushNothing);
    // Bit depth 1 and grey: one bit a pixel, where 1 is white and 0 is black.
    png_set_IHDR(png, info, side, side, 1, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int m = 0; m < moduleCount; ++m) {
        for (int y = 0; y < modulePixels; ++y) {
            png_write_row(png, moduleRows[m]);
        }
    }
    png_write_end(png, info);
    return true;
}

} // namespace

Result<std::string> renderPng(const ModuleMatrix& matrix, const PictureOptions& options) {
    if (auto checked = detail::checkPicture(matrix, options); !checked) {
        return checked.error();
    }
    const int modules = detail::pictureModules(matrix, options);
    // Example: a 21-module symbol with a quiet zone of 4 is 21 + 2 * 4 = 29 modules, and at 8
    // pixels a module that is 232 pixels a side.
    const long side = static_cast<long>(modules) * options.modulePixels;
    if (side > kMaxPngSidePixels) {
        return makeError("the picture would be " + std::to_string(side) +
                         " pixels a side; at most " + std::to_string(kMaxPngSidePixels) +
                         " fit (take a smaller module size or quiet zone)");
    }
    try {
        // Each module row becomes one packed pixel row (1 bit a pixel, 1 = white), written
        // modulePixels times; quiet-zone rows share one all-white row.
        const std::size_t rowBytes = (static_cast<std::size_t>(side) + 7) / 8;
        const int n = matrix.size();
        const int quiet = options.quietZoneModules;
        std::vector<png_byte> light(rowBytes, 0xFF);
        std::vector<std::vector<png_byte>> symbolRows(static_cast<std::size_t>(n));
        // Every slot starts as the shared white row; symbol rows then overwrite their own slots,
        // offset by the quiet zone.
        std::vector<const png_byte*> rows(static_cast<std::size_t>(modules), light.data());
        for (int r = 0; r < n; ++r) {
            auto& row = symbolRows[static_cast<std::size_t>(r)];
            row.assign(rowBytes, 0xFF);
            for (int c = 0; c < n; ++c) {
                if (!matrix.dark(r, c)) {
                    continue;
                }
                // First pixel column of module c, counted from the picture's left edge, past the
                // quiet zone.
                const std::size_t first = static_cast<std::size_t>(quiet + c) *
                                          static_cast<std::size_t>(options.modulePixels);
                for (std::size_t x = first;
                     x < first + static_cast<std::size_t>(options.modulePixels); ++x) {
                    // libpng packs 1-bit pixels from the most significant bit down, so pixel x is
                    // bit 7 - x % 8 of byte x / 8; clearing it makes the pixel black.
                    row[x / 8] = static_cast<png_byte>(row[x / 8] & ~(0x80u >> (x % 8)));
                }
            }
            rows[static_cast<std::size_t>(quiet + r)] = row.data();
        }

        PngWriter writer;
        if (!writer.ok()) {
            return makeError("the PNG writer could not start (out of memory)");
        }
        PngSink sink;
        if (!writeImage(writer.png(), writer.info(), &sink, static_cast<png_uint_32>(side),
                        rows.data(), modules, options.modulePixels)) {
            return makeError("the PNG could not be made (out of memory)");
        }
        // Moves the bytes out instead of copying them.
        return std::move(sink.bytes);
    } catch (const std::bad_alloc&) {
        return makeError("the PNG could not be made (out of memory)");
    }
}

} // namespace glyphor::qr_export
