#pragma once

#include "glyphor/skin/dui_string.h"

#include <QImage>
#include <QMargins>
#include <QRect>

class QPainter;

namespace glyphor::skin {

// A loaded picture: the bitmap (premultiplied ARGB), its size and whether any pixel is not opaque.
struct TImageInfo {
    QImage hBitmap;
    int nX = 0;
    int nY = 0;
    bool bAlpha = false;
};

class CRenderEngine {
public:
    // Loads a picture file in any format Qt reads (PNG, BMP, GIF's first frame, JPEG). A name
    // without a folder resolves in the resource folder. type and mask are accepted for callers
    // that pass them and are ignored: formats are told by content. Null when the file is missing
    // or not a picture (logged). The caller owns the result and frees it with FreeImage.
    static TImageInfo* LoadImageW(const CDuiString& file, const char16_t* type = nullptr,
                                  unsigned mask = 0);
    static void FreeImage(TImageInfo* image);

    // Draws the source part of image into dest, clipped to paint. Non-zero corners keep that many
    // source pixels unscaled at each edge and stretch only the middle (nine-grid), so borders and
    // shadows keep their width at any size. fade is a constant opacity, 255 for none. Without
    // alpha the picture is drawn opaque.
    static void DrawImage(QPainter& painter, const QImage& image, const QRect& dest,
                          const QRect& paint, const QRect& source, const QMargins& corners,
                          bool alpha, unsigned char fade = 255);
};

} // namespace glyphor::skin
