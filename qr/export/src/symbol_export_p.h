#pragma once

#include "glyphor/qr_export/symbol_export.h"

namespace glyphor::qr_export::detail {

// Refuses an empty matrix and options out of their ranges, with a reason fit for a user.
Result<void> checkPicture(const ModuleMatrix& matrix, const PictureOptions& options);

// Modules per side of the picture, quiet zone included.
inline int pictureModules(const ModuleMatrix& matrix, const PictureOptions& options) {
    return matrix.size() + 2 * options.quietZoneModules;
}

} // namespace glyphor::qr_export::detail
