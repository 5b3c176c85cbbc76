#include "glyphor/qr_export/symbol_export.h"
#include "symbol_export_p.h"

#include <new>

namespace glyphor::qr_export {
namespace {

constexpr std::string_view kUpperHalf = "\u2580";
constexpr std::string_view kLowerHalf = "\u2584";
constexpr std::string_view kFullBlock = "\u2588";
constexpr std::string_view kDarkBackground = "\x1b[40m";
constexpr std::string_view kLightBackground = "\x1b[47m";
constexpr std::string_view kReset = "\x1b[0m";

} // namespace

Result<std::string> renderText(const ModuleMatrix& matrix, TextStyle style, int quietZoneModules,
                               bool invert) {
    PictureOptions options;
    options.quietZoneModules = quietZoneModules;
    if (auto checked = detail::checkPicture(matrix, options); !checked) {
        return checked.error();
    }
    const int n = matrix.size();
    const int side = detail::pictureModules(matrix, options);
    // Modules of the picture, quiet zone included; past its edge counts as light.
    auto dark = [&](int row, int column) {
        const int r = row - quietZoneModules;
        const int c = column - quietZoneModules;
        return r >= 0 && c >= 0 && r < n && c < n && matrix.dark(r, c);
    };
    try {
        std::string text;
        if (style == TextStyle::Utf8HalfBlocks) {
            text.reserve(static_cast<std::size_t>((side + 1) / 2) *
                         (static_cast<std::size_t>(side) * 3 + 1));
            for (int row = 0; row < side; row += 2) {
                for (int column = 0; column < side; ++column) {
                    // A drawn half is a dark module, or a light one when inverted; the row past
                    // an odd last one is part of the margin, so it is light too.
                    const bool top = dark(row, column) != invert;
                    const bool bottom = (row + 1 < side && dark(row + 1, column)) != invert;
                    text += top && bottom ? kFullBlock
                            : top         ? kUpperHalf
                            : bottom      ? kLowerHalf
                                          : std::string_view(" ");
                }
                text += '\n';
            }
            return text;
        }
        text.reserve(static_cast<std::size_t>(side) * (static_cast<std::size_t>(side) * 4 + 16));
        for (int row = 0; row < side; ++row) {
            // One colour change per run of like modules.
            int current = -1;
            for (int column = 0; column < side; ++column) {
                const int colour = dark(row, column) ? 1 : 0;
                if (colour != current) {
                    text += colour == 1 ? kDarkBackground : kLightBackground;
                    current = colour;
                }
                text += "  ";
            }
            text += kReset;
            text += '\n';
        }
        return text;
    } catch (const std::bad_alloc&) {
        return makeError("the text could not be made (out of memory)");
    }
}

} // namespace glyphor::qr_export
