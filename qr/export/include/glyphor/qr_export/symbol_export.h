#pragma once

#include "glyphor/base/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Pictures of a symbol for other programs: PNG and SVG with a light quiet zone around the
// modules, beside the encoder's own BMP (which keeps its fixed size and has no quiet zone).
// Everything is rendered into memory; the caller decides where the bytes go (a file, the
// clipboard, a drag). Safe to call from any thread: no state is shared between calls.

namespace glyphor::qr {
class CQrEncoder;
}

namespace glyphor::qr_export {

enum class PictureFormat { Bmp, Png, Svg };

// What a reader needs around a symbol to find it: four light modules on every side.
constexpr int kDefaultQuietZoneModules = 4;
// Eight pixels a module scans well from a screen and keeps version 40 under 1,500 pixels.
constexpr int kDefaultModulePixels = 8;
constexpr int kMaxQuietZoneModules = 64;
constexpr int kMaxModulePixels = 256;
// A PNG larger than this on a side is refused: common viewers and our own decoders stop here.
constexpr int kMaxPngSidePixels = 16384;

// The modules of one square symbol, row 0 at the top, column 0 at the left.
class ModuleMatrix {
public:
    ModuleMatrix() = default;
    // dark holds sizeModules * sizeModules entries, row by row, non-zero = dark.
    ModuleMatrix(int sizeModules, std::vector<std::uint8_t> dark);
    // The last symbol the encoder made; empty when it has made none.
    static ModuleMatrix fromEncoder(const qr::CQrEncoder& encoder);

    int size() const { return size_; } // modules per side; 0 when empty
    bool dark(int row, int column) const {
        return dark_[static_cast<std::size_t>(row) * static_cast<std::size_t>(size_) +
                     static_cast<std::size_t>(column)] != 0;
    }

private:
    int size_ = 0;
    std::vector<std::uint8_t> dark_;
};

struct PictureOptions {
    // Light modules on each side of the symbol, 0 to kMaxQuietZoneModules. PNG and SVG only.
    int quietZoneModules = kDefaultQuietZoneModules;
    // Pixels per module side, 1 to kMaxModulePixels: the PNG's pixels, the SVG's stated width
    // and height (it scales to any size without losing its edges). PNG and SVG only.
    int modulePixels = kDefaultModulePixels;
};

// A 1-bit greyscale PNG, (size + 2 * quiet zone) * modulePixels pixels a side, black modules
// on white. Fails for an empty matrix, options out of range, or a side over kMaxPngSidePixels.
[[nodiscard]] Result<std::string> renderPng(const ModuleMatrix& matrix,
                                            const PictureOptions& options);

// An SVG document whose view box counts modules: a white square (quiet zone included) and all
// dark modules as one path of their outlines, so no seams show between neighbouring modules at
// any zoom. Fails for an empty matrix or options out of range.
[[nodiscard]] Result<std::string> renderSvg(const ModuleMatrix& matrix,
                                            const PictureOptions& options);

// Text a terminal shows as the symbol, one line per text line, each ending in "\n":
//   Utf8HalfBlocks  two module rows a line, one character a module: ' ', U+2580 (upper half),
//                   U+2584 (lower half), U+2588 (full block) in the terminal's text colour
//                   over its background. Drawn blocks are the dark modules, or with invert the
//                   light ones (for light text on a dark background). An odd last row is
//                   paired with a light one.
//   AnsiColours     one module row a line, two spaces a module on a black (SGR 40) or white
//                   (SGR 47) background, the colour reset (SGR 0) before each line ends; it
//                   sets both colours itself, so it reads alike on light and dark terminals.
enum class TextStyle { Utf8HalfBlocks, AnsiColours };

// The quiet zone (0 to kMaxQuietZoneModules light modules) is drawn around the symbol; invert
// applies to Utf8HalfBlocks (AnsiColours sets both colours and ignores it). Fails for
// an empty matrix or a quiet zone out of range.
[[nodiscard]] Result<std::string> renderText(const ModuleMatrix& matrix, TextStyle style,
                                             int quietZoneModules, bool invert = false);

// The encoder's last symbol in the given format. BMP is the encoder's own bitmap, byte for byte
// what CQrEncoder::WriteBitmapFile writes; options do not apply to it.
[[nodiscard]] Result<std::string> renderPicture(const qr::CQrEncoder& encoder, PictureFormat format,
                                                const PictureOptions& options);

// "bmp", "png", "svg": the format's name on command lines and its file extension.
std::string_view formatName(PictureFormat format);
// Reads a format's name, lower case as formatName gives it.
std::optional<PictureFormat> parseFormatName(std::string_view name);

} // namespace glyphor::qr_export
