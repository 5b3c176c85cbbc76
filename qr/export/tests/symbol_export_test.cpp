// Exported pictures read back by other programs: ImageMagick for the pixels, rsvg-convert for
// SVG, zbarimg for the text.
#include "byte_files.h"
#include "glyphor/qr/qr_encoder.h"
#include "glyphor/qr_export/symbol_export.h"
#include "picture_checks.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using glyphor::qr::CQrEncoder;
using glyphor::qr_export::ModuleMatrix;
using glyphor::qr_export::PictureFormat;
using glyphor::qr_export::PictureOptions;
using namespace glyphor::qr_export::testing;

// The text's UTF-8 bytes as they are, whatever the test's locale.
bool encodeUtf8(CQrEncoder& encoder, const std::string& text) {
    // The chars are passed as raw bytes, so the symbol holds exactly the text's UTF-8 bytes at
    // level L with no designator, with no locale conversion, and zbarimg should print those bytes
    // back unchanged.
    return encoder.EncodeBytes(
        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

ModuleMatrix encode(const std::string& text) {
    // The encoder keeps all its buffers inline (tens of kilobytes of module rows and codewords),
    // so it is made on the heap rather than the stack.
    auto encoder = std::make_unique<CQrEncoder>();
    // EXPECT rather than ASSERT: gtest's ASSERT returns from the enclosing function, which only
    // compiles in functions returning void.
    EXPECT_TRUE(encodeUtf8(*encoder, text));
    return ModuleMatrix::fromEncoder(*encoder);
}

// Gives the same '1'/'0' text form that glyphor-qr --matrix prints, so differenceFromMatrix can
// check pictures of encoded symbols and hand-made shapes alike; a version 1 symbol gives 21
// strings of 21 characters.
MatrixRows rowsOf(const ModuleMatrix& matrix) {
    MatrixRows rows(static_cast<std::size_t>(matrix.size()));
    for (int r = 0; r < matrix.size(); ++r) {
        for (int c = 0; c < matrix.size(); ++c) {
            rows[static_cast<std::size_t>(r)] += matrix.dark(r, c) ? '1' : '0';
        }
    }
    return rows;
}

// The inverse of rowsOf, flattened row by row: {"10", "01"} gives size 2 and modules {1, 0, 0, 1}.
// Every row must have rows.size() characters.
ModuleMatrix matrixOf(const MatrixRows& rows) {
    std::vector<std::uint8_t> dark;
    for (const auto& row : rows) {
        for (const char module : row) {
            dark.push_back(module == '1' ? 1 : 0);
        }
    }
    return ModuleMatrix(static_cast<int>(rows.size()), std::move(dark));
}

// The largest texts of versions 1, 10 and 40 at level L.
struct VersionText {
    int version;
    std::string text;
};
// Each length is the full byte capacity of its version at level L, so one more byte would need the
// next version; makeText mixes in three-byte Chinese characters, so the payloads are not plain
// ASCII.
const VersionText kVersionTexts[] = {{1, makeText(17)}, {10, makeText(271)}, {40, makeText(2953)}};

class SymbolExport : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps concurrent test runs apart; every test in a process uses this one
        // folder, and TearDown removes it.
        dir_ = fs::temp_directory_path() / ("glyphor-export-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path save(const std::string& name, const std::string& bytes) {
        const fs::path file = dir_ / name;
        // The temporary stream is closed at the end of this statement, so the bytes are on disk
        // before an outside program opens the file.
        std::ofstream(file, std::ios::binary) << bytes;
        return file;
    }

    // The picture as pixels: PNG as it is, SVG rasterised at its stated size.
    std::optional<GreyPicture> pixelsOf(PictureFormat format, const std::string& bytes) {
        // PNG is read as written; the SVG is rasterised without a width, so its pixel size comes
        // from the SVG's own width and height, which differenceFromMatrix then checks.
        if (format == PictureFormat::Png) {
            return readGrey(save("picture.png", bytes));
        }
        const fs::path svg = save("picture.svg", bytes);
        if (!rasteriseSvg(svg, dir_ / "svg.png")) {
            return std::nullopt;
        }
        return readGrey(dir_ / "svg.png");
    }

    // Files in it have fixed names and are overwritten by each save, so the cases in one test read
    // their pictures one after another.
    fs::path dir_;
};

TEST_F(SymbolExport, ZbarReadsTheTextBackFromPngAndSvg) {
    for (const auto& [version, text] : kVersionTexts) {
        SCOPED_TRACE(version);
        auto encoder = std::make_unique<CQrEncoder>();
        ASSERT_TRUE(encodeUtf8(*encoder, text));
        // Guards the texts' lengths: a text that landed in another version would test a different
        // symbol size than the trace names.
        ASSERT_EQ(encoder->Version(), version);
        const auto matrix = ModuleMatrix::fromEncoder(*encoder);

        const auto png = glyphor::qr_export::renderPng(matrix, {});
        ASSERT_TRUE(png) << png.error().message;
        EXPECT_EQ(decodeWithZbar(save("symbol.png", *png)), text);

        const auto svg = glyphor::qr_export::renderSvg(matrix, {});
        ASSERT_TRUE(svg) << svg.error().message;
        const fs::path svgFile = save("symbol.svg", *svg);
        // At its own size, and at a width that is no whole number of pixels a module.
        for (const int width : {0, 1237}) {
            SCOPED_TRACE(width);
            // 1237 is prime, so no symbol side of 21 modules or more divides it, and module edges
            // fall between pixels.
            ASSERT_TRUE(rasteriseSvg(svgFile, dir_ / "svg.png", width));
            EXPECT_EQ(decodeWithZbar(dir_ / "svg.png"), text);
        }
    }
}

// Every pixel belongs to its module, and the light margin is the quiet zone, measured.
TEST_F(SymbolExport, PicturesHoldEveryModuleInsideTheQuietZone) {
    struct Case {
        const char* label;
        MatrixRows rows;
        PictureOptions options;
    };
    // Options are {quietZoneModules, modulePixels}, in the order the labels describe; {0, 3} is no
    // quiet zone at 3 pixels a module.
    const Case cases[] = {
        {"version 1, defaults", rowsOf(encode(kVersionTexts[0].text)), {}},
        {"version 10, no quiet zone, 3 px", rowsOf(encode(kVersionTexts[1].text)), {0, 3}},
        {"version 40, 1 px", rowsOf(encode(kVersionTexts[2].text)), {4, 1}},
        {"version 1, wide zone, odd scale", rowsOf(encode("zone")), {10, 5}},
        // Shapes whose outlines are easy to get wrong: corners touching, a hole, a lone module.
        {"checkerboard", {"1010", "0101", "1010", "0101"}, {1, 4}},
        {"ring around a hole", {"111", "101", "111"}, {2, 6}},
        {"two holes touching at a corner", {"11111", "10111", "11011", "11111", "00000"}, {1, 3}},
        {"one dark module", {"1"}, {3, 2}},
        {"all light", {"00", "00"}, {1, 2}},
    };
    for (const Case& c : cases) {
        for (const PictureFormat format : {PictureFormat::Png, PictureFormat::Svg}) {
            SCOPED_TRACE(std::string(c.label) + ", " +
                         std::string(glyphor::qr_export::formatName(format)));
            const ModuleMatrix matrix = matrixOf(c.rows);
            const auto bytes = format == PictureFormat::Png
                                   ? glyphor::qr_export::renderPng(matrix, c.options)
                                   : glyphor::qr_export::renderSvg(matrix, c.options);
            ASSERT_TRUE(bytes) << bytes.error().message;
            const auto picture = pixelsOf(format, *bytes);
            ASSERT_TRUE(picture);
            // An empty string means every pixel matched its module or the quiet zone.
            EXPECT_EQ(differenceFromMatrix(*picture, c.rows, c.options.quietZoneModules,
                                           c.options.modulePixels),
                      "");
            // Only when the top-left module is dark does the first dark pixel sit exactly at the
            // quiet zone's edge: for {10, 5} that is 50 pixels from the top and left.
            if (c.rows[0][0] == '1') {
                const int zone = c.options.quietZoneModules * c.options.modulePixels;
                const Margins m = measureMargins(*picture);
                EXPECT_EQ(m.top, zone);
                EXPECT_EQ(m.left, zone);
                // Symbols end in a finder pattern at the bottom left and top right.
                if (c.rows.size() >= 21) {
                    EXPECT_EQ(m.bottom, zone);
                    EXPECT_EQ(m.right, zone);
                }
            }
        }
    }
}

TEST_F(SymbolExport, SvgDrawsTheModulesAsOnePath) {
    const auto svg = glyphor::qr_export::renderSvg(encode(kVersionTexts[1].text), {4, 8});
    ASSERT_TRUE(svg);
    auto count = [&](std::string_view what) {
        std::size_t n = 0;
        // Searching again from at + 1 counts every occurrence, overlapping ones included.
        for (auto at = svg->find(what); at != std::string::npos; at = svg->find(what, at + 1)) {
            ++n;
        }
        return n;
    };
    EXPECT_EQ(count("<path"), 1u);
    EXPECT_EQ(count("<rect"), 1u); // the light background, quiet zone included
    // Version 10 is 57 modules a side; with 4 quiet modules on each side that is 65, and at 8
    // pixels a module 520 pixels.
    EXPECT_NE(svg->find("viewBox=\"0 0 65 65\""), std::string::npos);
    EXPECT_NE(svg->find("width=\"520\" height=\"520\""), std::string::npos);
}

TEST_F(SymbolExport, RefusesWhatCannotBeDrawn) {
    const ModuleMatrix symbol = encode("abc");
    const ModuleMatrix largest = encode(kVersionTexts[2].text);
    struct Case {
        const char* label;
        const ModuleMatrix* matrix;
        PictureOptions options;
        bool pngOk;
        bool svgOk;
    };
    // A default-made matrix holds no modules, which both renderers refuse.
    const ModuleMatrix empty;
    const Case cases[] = {
        {"no symbol", &empty, {}, false, false},
        {"negative quiet zone", &symbol, {-1, 8}, false, false},
        {"quiet zone too wide",
         &symbol,
         {glyphor::qr_export::kMaxQuietZoneModules + 1, 8},
         false,
         false},
        {"widest quiet zone", &symbol, {glyphor::qr_export::kMaxQuietZoneModules, 1}, true, true},
        {"no pixels a module", &symbol, {4, 0}, false, false},
        {"too many pixels a module",
         &symbol,
         {4, glyphor::qr_export::kMaxModulePixels + 1},
         false,
         false},
        // 185 modules of 89 pixels: 16,465 pixels a side, too large a PNG, a fine SVG.
        {"PNG larger than the limit", &largest, {4, 89}, false, true},
        {"PNG at the limit", &largest, {4, 88}, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const auto png = glyphor::qr_export::renderPng(*c.matrix, c.options);
        const auto svg = glyphor::qr_export::renderSvg(*c.matrix, c.options);
        // The largest symbol is 185 modules a side with its quiet zone; 88 pixels a module gives
        // 16,280 pixels and is accepted, 89 gives 16,465 and is refused, so the PNG limit lies
        // between them while SVG takes both.
        EXPECT_EQ(png.has_value(), c.pngOk);
        EXPECT_EQ(svg.has_value(), c.svgOk);
        if (!png) {
            EXPECT_FALSE(png.error().message.empty());
        }
    }
}

// BMP stays the encoder's own file, whatever the options say.
TEST_F(SymbolExport, BmpIsTheFileTheEncoderWrites) {
    auto encoder = std::make_unique<CQrEncoder>();
    // A fresh encoder has no symbol yet, so there is nothing to render.
    EXPECT_FALSE(glyphor::qr_export::renderPicture(*encoder, PictureFormat::Bmp, {}));
    for (const auto& [version, text] : kVersionTexts) {
        SCOPED_TRACE(version);
        // The same encoder is reused; each encode replaces its last symbol.
        ASSERT_TRUE(encodeUtf8(*encoder, text));
        ASSERT_TRUE(encoder->WriteBitmapFile(dir_ / "encoder.bmp"));
        const std::string written = glyphor::platform::testing::readText(dir_ / "encoder.bmp");
        const auto rendered =
            glyphor::qr_export::renderPicture(*encoder, PictureFormat::Bmp, {10, 3});
        ASSERT_TRUE(rendered);
        // Equal bytes despite the {10, 3} options show that BMP ignores the quiet zone and scale.
        EXPECT_EQ(*rendered, written);
    }
}

// Terminal text, character for character, for a 3 x 3 matrix with a quiet zone of one:
//   . . . . .
//   . # . # .
//   . . # . .
//   . # # . .
//   . . . . .
TEST(TerminalText, DrawsEveryModuleAndTheQuietZone) {
    using glyphor::qr_export::renderText;
    using glyphor::qr_export::TextStyle;
    // Row by row: 101, 010, 110, as the picture above shows inside its margin.
    const ModuleMatrix matrix(3, {1, 0, 1, 0, 1, 0, 1, 1, 0});
    struct Case {
        const char* label;
        TextStyle style;
        bool invert;
        std::string text;
    };
    const std::string light = "\x1b[47m";
    const std::string dark = "\x1b[40m";
    const std::string end = "\x1b[0m\n";
    // The 5-row picture pairs rows 0-1 and 2-3, then row 4 with a row past the edge, which counts
    // as light; inverted, that lone light row draws as full blocks on the last line.
    const Case cases[] = {
        {"half blocks", TextStyle::Utf8HalfBlocks, false,
         " \u2584 \u2584 \n \u2584\u2588  \n     \n"},
        {"half blocks inverted", TextStyle::Utf8HalfBlocks, true,
         "\u2588\u2580\u2588\u2580\u2588\n\u2588\u2580 "
         "\u2588\u2588\n\u2588\u2588\u2588\u2588\u2588\n"},
        {"colours", TextStyle::AnsiColours, false,
         light + "          " + end +                                                       //
             light + "  " + dark + "  " + light + "  " + dark + "  " + light + "  " + end + //
             light + "    " + dark + "  " + light + "    " + end +                          //
             light + "  " + dark + "    " + light + "    " + end +                          //
             light + "          " + end},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const auto text = renderText(matrix, c.style, 1, c.invert);
        ASSERT_TRUE(text);
        EXPECT_EQ(*text, c.text);
    }
    EXPECT_FALSE(renderText(ModuleMatrix(), TextStyle::Utf8HalfBlocks, 4));
    EXPECT_FALSE(renderText(matrix, TextStyle::AnsiColours, -1));
    // The matrix is fine here, so the failure comes from 65 being a wider quiet zone than
    // renderText allows.
    EXPECT_FALSE(renderText(matrix, TextStyle::AnsiColours, 65));
}

} // namespace
