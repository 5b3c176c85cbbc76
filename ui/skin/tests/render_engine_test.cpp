/*
 * Tests the render engine's picture drawing and loading against in-memory canvases and a temporary
 * resource folder. The drawing tests paint a picture onto a transparent canvas through
 * CRenderEngine::DrawImage and check single pixels. The loading tests write files with
 * testing::ResourceFolder and load them by name with LoadImageW. Each picture that loads is held
 * in a unique_ptr that releases it through FreeImage. Every test calls testing::app() before any
 * Qt image or painting work.
 */
#include "glyphor/skin/render_engine.h"
#include "skin_test_support.h"

#include <QPainter>
#include <filesystem>
#include <gtest/gtest.h>

namespace glyphor::skin {
namespace {

// A 30x30 picture: 10-pixel corners red, edges green, middle blue.
QImage nineGridPicture() {
    QImage image(30, 30, QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < 30; ++y) {
        for (int x = 0; x < 30; ++x) {
            // A pixel is a corner when both x and y fall in a 10-pixel border band, an edge when
            // only one does, and middle otherwise; for example (5,15) is an edge pixel and so
            // green.
            const bool edgeX = x < 10 || x >= 20;
            const bool edgeY = y < 10 || y >= 20;
            image.setPixel(
                x, y, edgeX && edgeY ? 0xFFFF0000 : (edgeX || edgeY ? 0xFF00FF00 : 0xFF0000FF));
        }
    }
    return image;
}

TEST(RenderEngine, NineGridKeepsCornersAndStretchesTheRest) {
    testing::app();
    QImage canvas(100, 60, QImage::Format_ARGB32_Premultiplied);
    canvas.fill(Qt::transparent);
    {
        QPainter painter(&canvas);
        const QImage picture = nineGridPicture();
        CRenderEngine::DrawImage(painter, picture, canvas.rect(), canvas.rect(), picture.rect(),
                                 QMargins(10, 10, 10, 10), true);
    }
    struct Probe {
        int x, y;
        QRgb expected;
    };
    // With 10-pixel margins on a 100x60 canvas the corners stay 10x10, so (9,9) and (90,0) are
    // still red. The edge bands stretch to 80 or 40 pixels long, so (50,3) is green. The middle
    // fills x 10..89 and y 10..49, so (12,12) is blue.
    const Probe probes[] = {{0, 0, 0xFFFF0000},   {9, 9, 0xFFFF0000},   {99, 59, 0xFFFF0000},
                            {90, 0, 0xFFFF0000},  {50, 3, 0xFF00FF00},  {3, 30, 0xFF00FF00},
                            {96, 30, 0xFF00FF00}, {50, 30, 0xFF0000FF}, {12, 12, 0xFF0000FF}};
    for (const auto& p : probes) {
        SCOPED_TRACE(::testing::Message() << p.x << "," << p.y);
        EXPECT_EQ(canvas.pixel(p.x, p.y), p.expected);
    }
}

TEST(RenderEngine, FadeAndClipApply) {
    testing::app();
    QImage canvas(20, 20, QImage::Format_ARGB32_Premultiplied);
    canvas.fill(Qt::transparent);
    QImage white(4, 4, QImage::Format_ARGB32_Premultiplied);
    white.fill(0xFFFFFFFF);
    {
        QPainter painter(&canvas);
        // QRect(0,0,10,20) covers only the left half of the canvas and 128 fades the white, so the
        // test expects (5,5) near half alpha and (15,5) still transparent.
        CRenderEngine::DrawImage(painter, white, canvas.rect(), QRect(0, 0, 10, 20), white.rect(),
                                 QMargins(), true, 128);
    }
    // A tolerance of 2 leaves room for rounding when alpha 255 is scaled by 128.
    EXPECT_NEAR(qAlpha(canvas.pixel(5, 5)), 128, 2);
    EXPECT_EQ(qAlpha(canvas.pixel(15, 5)), 0);
}

TEST(RenderEngine, LoadImageResolvesNamesInTheResourceFolder) {
    testing::app();
    testing::ResourceFolder folder;
    folder.writePicture("half.png", 6, 4, 0x80FF0000);
    std::unique_ptr<TImageInfo, decltype(&CRenderEngine::FreeImage)> image(
        CRenderEngine::LoadImageW(u"half.png"), &CRenderEngine::FreeImage);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->nX, 6);
    EXPECT_EQ(image->nY, 4);
    EXPECT_TRUE(image->bAlpha);
    // A missing name and a PNG signature followed by junk both give nullptr rather than a partial
    // picture.
    EXPECT_EQ(CRenderEngine::LoadImageW(u"nothing.png"), nullptr);
    folder.write("junk.png", "\x89PNG\r\n\x1a\n truncated");
    EXPECT_EQ(CRenderEngine::LoadImageW(u"junk.png"), nullptr);
}

// The format is told by the data, whatever the name says.
TEST(RenderEngine, LoadsEachPictureFormatByItsContent) {
    testing::app();
    testing::ResourceFolder folder;
    QImage red(4, 3, QImage::Format_RGB32);
    red.fill(0xFFFF0000);
    ASSERT_TRUE(red.save(QString::fromStdString((folder / "red.png").string()), "PNG"));
    ASSERT_TRUE(red.save(QString::fromStdString((folder / "red.bmp").string()), "BMP"));
    ASSERT_TRUE(red.save(QString::fromStdString((folder / "red.jpg").string()), "JPEG", 100));
    // This file holds PNG data under a .bmp name, so it loads as red only if the format is taken
    // from the bytes.
    ASSERT_TRUE(red.save(QString::fromStdString((folder / "png-named.bmp").string()), "PNG"));
    // One red pixel, written out by hand.
    folder.write("red.gif", std::string("GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\x00\x00\xff\xff"
                                        "\xff,\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02"
                                        "D\x01\x00;",
                                        35));
    for (const char16_t* name :
         {u"red.png", u"red.bmp", u"red.jpg", u"png-named.bmp", u"red.gif"}) {
        SCOPED_TRACE(CDuiString(name).toUtf8());
        std::unique_ptr<TImageInfo, decltype(&CRenderEngine::FreeImage)> image(
            CRenderEngine::LoadImageW(name), &CRenderEngine::FreeImage);
        ASSERT_NE(image, nullptr);
        const QRgb pixel = image->hBitmap.pixel(0, 0);
        // The loose bounds admit the colour drift of JPEG compression, even at quality 100.
        EXPECT_GT(qRed(pixel), 240);
        EXPECT_LT(qGreen(pixel), 16);
        EXPECT_LT(qBlue(pixel), 16);
    }
}

// Pictures of the resource folder that are not what they seem: none may hang or flood the
// reader, and a link to a picture is still a picture.
TEST(RenderEngine, LoadsOnlyRegularPictureFilesOfPictureSize) {
    namespace fs = std::filesystem;
    testing::app();
    testing::ResourceFolder folder;
    folder.writePicture("real.png", 3, 2, 0xFF00FF00);
    testing::FifoTrap fifo(folder / "fifo.png");
    fs::create_directory(folder / "folder.png");
    // Sparse: refused by its size without being read.
    folder.write("huge.png", "\x89PNG\r\n\x1a\n");
    // 64u << 20 is 67,108,864 bytes, so the file is one byte over that size.
    fs::resize_file(folder / "huge.png", (64u << 20) + 1);
    // One link points at the FIFO by full path and the other at real.png by relative name, so each
    // load lands on its target's kind of file.
    fs::create_symlink(folder / "fifo.png", folder / "to-fifo.png");
    fs::create_symlink("real.png", folder / "to-real.png");
    for (const char16_t* name : {u"fifo.png", u"to-fifo.png", u"folder.png", u"huge.png"}) {
        SCOPED_TRACE(CDuiString(name).toUtf8());
        EXPECT_EQ(CRenderEngine::LoadImageW(name), nullptr);
    }
    std::unique_ptr<TImageInfo, decltype(&CRenderEngine::FreeImage)> linked(
        CRenderEngine::LoadImageW(u"to-real.png"), &CRenderEngine::FreeImage);
    ASSERT_NE(linked, nullptr);
    EXPECT_EQ(linked->hBitmap.pixel(2, 1), 0xFF00FF00u);
    EXPECT_FALSE(fifo.released()) << "the picture reader waited for a writer on the FIFO";
}

} // namespace
} // namespace glyphor::skin
