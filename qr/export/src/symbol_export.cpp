/*
 * Builds ModuleMatrix values from the encoder, validates the picture options that the PNG and SVG
 * writers share, and chooses the renderer for a format. BMP skips ModuleMatrix and takes the
 * encoder's own bitmap, while PNG and SVG copy the encoder's modules into a matrix first.
 * parseFormatName matches against formatName, so a name produced by formatName always reads back
 * as the same format.
 */
#include "glyphor/qr_export/symbol_export.h"

#include "glyphor/qr/qr_encoder.h"
#include "symbol_export_p.h"

#include <array>
#include <cassert>
#include <memory>

namespace glyphor::qr_export {

ModuleMatrix::ModuleMatrix(int sizeModules, std::vector<std::uint8_t> dark)
    : size_(sizeModules)
    , dark_(std::move(dark)) {
    // Checked only in builds where assert is active.
    assert(sizeModules >= 0);
    assert(dark_.size() ==
           static_cast<std::size_t>(sizeModules) * static_cast<std::size_t>(sizeModules));
}

ModuleMatrix ModuleMatrix::fromEncoder(const qr::CQrEncoder& encoder) {
    // Size 0 when the encoder has made no symbol, giving an empty matrix that checkPicture
    // refuses.
    const int n = encoder.Size();
    std::vector<std::uint8_t> dark(static_cast<std::size_t>(n) * static_cast<std::size_t>(n));
    for (int r = 0; r < n; ++r) {
        for (int c = 0; c < n; ++c) {
            dark[static_cast<std::size_t>(r * n + c)] = encoder.Module(r, c) ? 1 : 0;
        }
    }
    return ModuleMatrix(n, std::move(dark));
}

namespace detail {

Result<void> checkPicture(const ModuleMatrix& matrix, const PictureOptions& options) {
    // Checked first, so this message comes before any complaint about the options.
    if (matrix.size() == 0) {
        return makeError("there is no symbol to draw");
    }
    if (options.quietZoneModules < 0 || options.quietZoneModules > kMaxQuietZoneModules) {
        return makeError("the quiet zone must be 0 to " + std::to_string(kMaxQuietZoneModules) +
                         " modules, not " + std::to_string(options.quietZoneModules));
    }
    if (options.modulePixels < 1 || options.modulePixels > kMaxModulePixels) {
        return makeError("the module size must be 1 to " + std::to_string(kMaxModulePixels) +
                         " pixels, not " + std::to_string(options.modulePixels));
    }
    return {};
}

} // namespace detail

Result<std::string> renderPicture(const qr::CQrEncoder& encoder, PictureFormat format,
                                  const PictureOptions& options) {
    switch (format) {
    case PictureFormat::Bmp: {
        // Checked here because the BMP path does not go through checkPicture.
        if (encoder.Size() == 0) {
            return makeError("there is no symbol to draw");
        }
        // The largest bitmap is about 300 KB: on the heap, not on a caller's thread stack.
        auto buffer = std::make_unique<std::array<std::uint8_t, qr::kMaxBitmapBytes>>();
        // RenderBitmap fills the buffer and returns how many bytes it used; only those are copied
        // into the result.
        const std::size_t length = encoder.RenderBitmap(*buffer);
        return std::string(reinterpret_cast<const char*>(buffer->data()), length);
    }
    case PictureFormat::Png:
        return renderPng(ModuleMatrix::fromEncoder(encoder), options);
    case PictureFormat::Svg:
        return renderSvg(ModuleMatrix::fromEncoder(encoder), options);
    }
    // Reached only for a value outside the enum's three named values.
    return makeError("unknown picture format");
}

std::string_view formatName(PictureFormat format) {
    switch (format) {
    case PictureFormat::Bmp:
        return "bmp";
    case PictureFormat::Png:
        return "png";
    case PictureFormat::Svg:
        return "svg";
    }
    // Same case: a value that names no format.
    return "";
}

std::optional<PictureFormat> parseFormatName(std::string_view name) {
    for (const PictureFormat format :
         {PictureFormat::Bmp, PictureFormat::Png, PictureFormat::Svg}) {
        if (name == formatName(format)) {
            return format;
        }
    }
    // Names match exactly, so "PNG" or " png" gives no format.
    return std::nullopt;
}

} // namespace glyphor::qr_export
