#pragma once

#include "glyphor/qr_export/symbol_export.h"

#include <filesystem>

// The pictures of the symbol the window hands out: saved files in the formats the save dialog
// offers, and the PNG that copying and dragging put on the clipboard or into another program.
namespace glyphor::ui {

struct SaveFormat {
    const char* filter; // the save dialog's name filter
    qr_export::PictureFormat format;
    int modulePixels; // PNG and SVG: pixels per module side; the bitmap has its own size
};

// In the order the save dialog lists them. The bitmap, the preview file's own format and
// exactly what it holds, comes first and is the default.
inline constexpr SaveFormat kSaveFormats[] = {
    {"BMP (*.bmp)", qr_export::PictureFormat::Bmp, 0},
    {"PNG, 8 pixels per module (*.png)", qr_export::PictureFormat::Png, 8},
    {"PNG, 16 pixels per module (*.png)", qr_export::PictureFormat::Png, 16},
    {"SVG (*.svg)", qr_export::PictureFormat::Svg, qr_export::kDefaultModulePixels},
};

// The format a chosen file is written in: the one its extension names (".bmp", ".png", ".svg",
// in any case), else the filter that was selected. Where the extension agrees with the selected
// filter, that filter's module size holds.
const SaveFormat& ChooseSaveFormat(const std::filesystem::path& file, int filterIndex);

// Copied and dragged pictures: a PNG with the quiet zone a reader needs, eight pixels a module,
// large enough to scan off a screen.
inline constexpr qr_export::PictureOptions kTransferPicture{qr_export::kDefaultQuietZoneModules,
                                                            qr_export::kDefaultModulePixels};

} // namespace glyphor::ui
