/*
 * Checks that loadAnimation picks its decoder from a file's bytes rather than from its extension,
 * using fixtures made by ImageMagick and apngasm. It also checks that every path it cannot show is
 * refused with an error message that names the reason. These paths are a missing file, an empty
 * file, text, a BMP, a folder, an oversized sparse file, a FIFO and a link to one. Finally, it
 * checks that opening the FIFO never waited for a writer.
 */
#include "fixtures.h"
#include "glyphor/image/animation.h"
#include "support/fifo_trap.h"

#include <gtest/gtest.h>

namespace glyphor::image {
namespace {

using testing::TempDir;

TEST(LoadAnimation, ChoosesTheDecoderByContentNotByName) {
    TempDir dir;
    // A GIF that claims to be a PNG and an animated PNG that claims to be a GIF.
    ASSERT_EQ(testing::run({"convert", "-size", "3x2", "xc:red", "xc:blue",
                            "GIF:" + (dir / "anim.png").string()}),
              0);
    // PNG32 makes both frame files 8-bit RGBA PNGs, so apngasm is given two PNGs of the same kind.
    ASSERT_EQ(
        testing::run({"convert", "-size", "3x2", "xc:red", "PNG32:" + (dir / "f1.png").string()}),
        0);
    ASSERT_EQ(
        testing::run({"convert", "-size", "3x2", "xc:blue", "PNG32:" + (dir / "f2.png").string()}),
        0);
    ASSERT_EQ(testing::run({"apngasm", (dir / "anim.gif").string(), (dir / "f1.png").string(),
                            (dir / "f2.png").string(), "-kc"}),
              0);
    for (const char* name : {"anim.png", "anim.gif"}) {
        SCOPED_TRACE(name);
        const auto animation = loadAnimation(dir / name);
        ASSERT_TRUE(animation) << animation.error().message;
        ASSERT_EQ(animation->frames.size(), 2u);
        // 3x2 makes six pixels: opaque red in the first frame and opaque blue in the second, as
        // 0xAARRGGBB.
        EXPECT_EQ(animation->frames[0].pixels, std::vector<std::uint32_t>(6, 0xFFFF0000));
        EXPECT_EQ(animation->frames[1].pixels, std::vector<std::uint32_t>(6, 0xFF0000FF));
    }
}

TEST(LoadAnimation, FailsOnFilesItCannotShow) {
    TempDir dir;
    testing::writeBytes(dir / "empty.png", {});
    testing::writeBytes(dir / "text.gif", {'h', 'e', 'l', 'l', 'o', '\n'});
    ASSERT_EQ(testing::run({"convert", "-size", "3x2", "xc:red", (dir / "still.bmp").string()}), 0);
    std::filesystem::create_directory(dir / "folder.png");
    // Sparse, so the test costs no disk; refused by its size before anything is read.
    testing::writeBytes(dir / "huge.gif", {'G', 'I', 'F', '8', '9', 'a'});
    std::filesystem::resize_file(dir / "huge.gif", kMaxFileBytes + 1);
    glyphor::testing::FifoTrap fifo(dir / "fifo.gif");
    // The name ends in .png and the target is a FIFO, so the link must be followed to report the
    // FIFO.
    std::filesystem::create_symlink(dir / "fifo.gif", dir / "to-fifo.png");
    struct Case {
        const char* name;
        const char* reason;
    };
    const Case cases[] = {
        {"missing.png", "No such file"},
        {"empty.png", "neither a PNG nor a GIF"},
        {"text.gif", "neither a PNG nor a GIF"},
        {"still.bmp", "neither a PNG nor a GIF"},
        {"folder.png", "it is a folder"},
        {"huge.gif", "is larger than"},
        {"fifo.gif", "it is a FIFO"},
        {"to-fifo.png", "it is a FIFO"},
    };
    // Each reason only has to appear somewhere in the error message, not match it whole.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto animation = loadAnimation(dir / c.name);
        ASSERT_FALSE(animation);
        EXPECT_NE(animation.error().message.find(c.reason), std::string::npos)
            << animation.error().message;
    }
    EXPECT_FALSE(fifo.released()) << "loadAnimation waited for a writer on the FIFO";
}

} // namespace
} // namespace glyphor::image
