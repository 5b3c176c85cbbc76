#include "glyphor/skin/render_engine.h"

#include "glyphor/platform/file_io.h"
#include "glyphor/skin/paint_manager.h"
#include "glyphor/stats/log.h"

#include <QBuffer>
#include <QImageReader>
#include <QPainter>
#include <string_view>

namespace glyphor::skin {

namespace {

// Pictures larger than this are refused before Qt allocates them; no skin picture comes close.
constexpr int kMaxImageSide = 8192;

// The format by the data's signature. Told the format, the reader goes straight to its decoder;
// otherwise it loads every image format plugin to ask each whether it knows the data.
QByteArray formatOf(const std::string& bytes) {
    const auto starts = [&](std::string_view signature) { return bytes.starts_with(signature); };
    if (starts("\x89PNG\r\n\x1a\n")) {
        return "png";
    }
    if (starts("BM")) {
        return "bmp";
    }
    if (starts("GIF87a") || starts("GIF89a")) {
        return "gif";
    }
    if (starts("\xFF\xD8\xFF")) {
        return "jpeg";
    }
    return {};
}

} // namespace

TImageInfo* CRenderEngine::LoadImageW(const CDuiString& file, const char16_t*, unsigned) {
    if (file.IsEmpty()) {
        return nullptr;
    }
    const std::filesystem::path path = CPaintManagerUI::ResolveResource(file);
    // The bytes come through the one bounded reader, so a FIFO, a device or a folder in the
    // resource folder is refused instead of hanging or flooding the decoder.
    const Result<std::string> content =
        platform::readRegularFile(path, platform::kMaxResourceFileBytes);
    if (!content) {
        stats::Log(stats::kLogFailure, "skin", "CRenderEngine::LoadImage. %s",
                   content.error().message.c_str());
        return nullptr;
    }
    QByteArray bytes =
        QByteArray::fromRawData(content->data(), static_cast<qsizetype>(content->size()));
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    const QByteArray format = formatOf(*content);
    if (!format.isEmpty()) {
        reader.setFormat(format);
        reader.setAutoDetectImageFormat(false);
    }
    reader.setAutoTransform(false);
    const QSize size = reader.size();
    if (size.isValid() && (size.width() > kMaxImageSide || size.height() > kMaxImageSide)) {
        stats::Log(stats::kLogFailure, "skin", "CRenderEngine::LoadImage. %s is %dx%d, too large.",
                   path.c_str(), size.width(), size.height());
        return nullptr;
    }
    QImage image;
    if (!reader.read(&image) || image.isNull()) {
        stats::Log(stats::kLogFailure, "skin", "CRenderEngine::LoadImage. cannot read %s: %s",
                   path.c_str(), reader.errorString().toUtf8().constData());
        return nullptr;
    }
    auto* info = new TImageInfo;
    info->bAlpha = image.hasAlphaChannel();
    info->hBitmap = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    info->nX = info->hBitmap.width();
    info->nY = info->hBitmap.height();
    return info;
}

void CRenderEngine::FreeImage(TImageInfo* image) {
    delete image;
}

void CRenderEngine::DrawImage(QPainter& painter, const QImage& image, const QRect& dest,
                              const QRect& paint, const QRect& source, const QMargins& corners,
                              bool alpha, unsigned char fade) {
    if (image.isNull() || dest.isEmpty() || source.isEmpty()) {
        return;
    }
    painter.save();
    painter.setClipRect(paint, Qt::IntersectClip);
    painter.setOpacity(fade / 255.0);
    painter.setCompositionMode(alpha ? QPainter::CompositionMode_SourceOver
                                     : QPainter::CompositionMode_Source);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);

    if (corners.isNull()) {
        painter.drawImage(dest, image, source);
        painter.restore();
        return;
    }
    // Nine-grid: corners at their own size, edges stretched along one axis, middle along both.
    // Corners larger than the destination are shrunk so the pieces never overlap.
    const int l = std::min(corners.left(), dest.width() / 2);
    const int r = std::min(corners.right(), dest.width() - l);
    const int t = std::min(corners.top(), dest.height() / 2);
    const int b = std::min(corners.bottom(), dest.height() - t);
    const int sl = std::min(corners.left(), source.width() / 2);
    const int sr = std::min(corners.right(), source.width() - sl);
    const int st = std::min(corners.top(), source.height() / 2);
    const int sb = std::min(corners.bottom(), source.height() - st);
    const int dxs[4] = {dest.left(), dest.left() + l, dest.left() + dest.width() - r,
                        dest.left() + dest.width()};
    const int dys[4] = {dest.top(), dest.top() + t, dest.top() + dest.height() - b,
                        dest.top() + dest.height()};
    const int sxs[4] = {source.left(), source.left() + sl, source.left() + source.width() - sr,
                        source.left() + source.width()};
    const int sys[4] = {source.top(), source.top() + st, source.top() + source.height() - sb,
                        source.top() + source.height()};
    for (int row = 0; row < 3; ++row) {
        for (int col = 0; col < 3; ++col) {
            const QRect d(QPoint(dxs[col], dys[row]), QPoint(dxs[col + 1] - 1, dys[row + 1] - 1));
            const QRect s(QPoint(sxs[col], sys[row]), QPoint(sxs[col + 1] - 1, sys[row + 1] - 1));
            if (d.width() > 0 && d.height() > 0 && s.width() > 0 && s.height() > 0) {
                painter.drawImage(d, image, s);
            }
        }
    }
    painter.restore();
}

} // namespace glyphor::skin
