// glyphor-qr driven as a user would: through its command line, with its files read back by
// independent decoders.
#include "bitmap_decoder.h"
#include "picture_checks.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <qrcodegen/qrcodegen.hpp>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

using glyphor::qr_export::testing::Outcome;

// Runs a shell command line and returns its exit status and standard output.
Outcome run(const std::string& command) {
    // Every test goes through the shell, so arguments here are quoted by hand with single quotes,
    // and the texts used contain none.
    return glyphor::qr_export::testing::runCommand(command);
}

// The tool's path is wrapped in single quotes so that a path with spaces stays one word when the
// command line is built by concatenation.
std::string tool() {
    return std::string("'") + GLYPHOR_QR_TOOL + "'";
}

// Each test gets a folder named only after the process id, so the tests of one binary reuse the
// same path in turn. TearDown removes it and SetUp makes it again, which is what lets later tests
// check that it is empty or count its entries.
class GlyphorQr : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("glyphor-qr-tool-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

TEST_F(GlyphorQr, WritesAPictureThatZbarReadsBack) {
    // Chinese characters and an emoji make the round trip cover multi-byte UTF-8; the expected
    // output adds the newline that the --raw output ends with.
    const std::string text = "Glyphor 二维码 😀";
    const fs::path file = dir_ / "out.bmp";
    ASSERT_EQ(run(tool() + " -o '" + file.string() + "' '" + text + "'").status, 0);
    const Outcome decoded = run("zbarimg --quiet --raw '" + file.string() + "'");
    ASSERT_EQ(decoded.status, 0);
    EXPECT_EQ(decoded.out, text + "\n");
}

TEST_F(GlyphorQr, DefaultFileIsQRCodeBmpInTheWorkingFolder) {
    // Only a text is given and the command runs in dir_, so the picture can only land under the
    // default name there.
    ASSERT_EQ(run("cd '" + dir_.string() + "' && " + tool() + " hello").status, 0);
    EXPECT_TRUE(fs::exists(dir_ / "QRCode.bmp"));
}

TEST_F(GlyphorQr, StandardInputIsTakenByteForByte) {
    const fs::path file = dir_ / "stdin.bmp";
    // No text argument is given, so the tool reads standard input; the decoded bytes must keep
    // both newlines, the last one included, so nothing is trimmed.
    ASSERT_EQ(
        run("printf 'line one\\nline two\\n' | " + tool() + " -o '" + file.string() + "'").status,
        0);
    const auto read = glyphor::qr::testing::decodeBitmapFile(file);
    ASSERT_TRUE(read.decoded);
    EXPECT_EQ(std::string(read.bytes.begin(), read.bytes.end()), "line one\nline two\n");
}

TEST_F(GlyphorQr, MatrixWithAForcedMaskMatchesAnIndependentEncoder) {
    // All eight masks, 0 to 7, are forced in turn and the tool's --matrix output is compared with
    // an independent encoder set to the same mask.
    for (int mask = 0; mask < 8; ++mask) {
        SCOPED_TRACE(mask);
        const Outcome got = run(tool() + " --matrix --mask " + std::to_string(mask) +
                                " 'https://example.com/Zenku_obj.html'");
        ASSERT_EQ(got.status, 0);
        const std::string text = "https://example.com/Zenku_obj.html";
        // These are one byte segment, level LOW, versions 1 to 40 and the forced mask; the last
        // argument false keeps the level at LOW instead of letting the reference raise it, so both
        // sides encode at the same level.
        const auto reference = qrcodegen::QrCode::encodeSegments(
            {qrcodegen::QrSegment::makeBytes(std::vector<std::uint8_t>(text.begin(), text.end()))},
            qrcodegen::QrCode::Ecc::LOW, 1, 40, mask, false);
        // The expected text is row by row with y outer, '1' for a dark module and '0' for a light
        // one, and each row ends in '\n'.
        std::string expected;
        for (int y = 0; y < reference.getSize(); ++y) {
            for (int x = 0; x < reference.getSize(); ++x) {
                expected += reference.getModule(x, y) ? '1' : '0';
            }
            expected += '\n';
        }
        EXPECT_EQ(got.out, expected);
    }
    // Printing alone writes no picture.
    ASSERT_EQ(run("cd '" + dir_.string() + "' && " + tool() + " --matrix --info abc").status, 0);
    EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(GlyphorQr, AnswersAndExitStatuses) {
    // 2954 bytes is one past the 2953 that the case below accepts at version 40.
    const std::string longText(2954, 'x');
    struct Case {
        std::string arguments;
        int status;
        std::string out; // how standard output starts, or empty to skip
    };
    // Statuses: 0 for success, 1 for a failure while running (text too long, or a path that cannot
    // be written), 2 for wrong usage. Output is compared only as a prefix, and an empty prefix
    // always matches. "-- -o" checks that "--" ends the options, so "-o" is taken as the text.
    const Case cases[] = {
        {"--info abc", 0, "version 1 mask 2\n"},
        {"--info ''", 0, "version 1 mask 3\n"},
        {"--info --mask 5 abc", 0, "version 1 mask 5\n"},
        {"--info -- -o", 0, "version 1 mask "},
        {"--help", 0, ""},
        {"--info " + std::string(2953, 'x'), 0, "version 40 mask "},
        {"--info " + longText, 1, ""},
        {"-o '" + (dir_ / "missing" / "x.bmp").string() + "' abc", 1, ""},
        {"--mask 8 abc", 2, ""},
        {"--frobnicate abc", 2, ""},
        {"one two", 2, ""},
        {"-o", 2, ""},
        {"-t", 2, ""},
        {"-t gif abc", 2, ""},
        {"-t PNG abc", 2, ""},
        {"-t png --scale 0 abc", 2, ""},
        {"-t png --scale 257 abc", 2, ""},
        {"-t png --scale 4x abc", 2, ""},
        {"-t svg --quiet-zone -1 abc", 2, ""},
        {"-t svg --quiet-zone 65 abc", 2, ""},
        {"-t svg --quiet-zone", 2, ""},
        {"--scale 4 abc", 2, ""},
        {"-t bmp --quiet-zone 0 abc", 2, ""},
        {"--quiet-zone 2 -t png --info abc", 0, "version 1 mask 2\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.substr(0, 60));
        // Standard error is thrown away so that only standard output is compared with the expected
        // start.
        const Outcome got = run(tool() + " " + c.arguments + " 2>/dev/null");
        EXPECT_EQ(got.status, c.status);
        EXPECT_EQ(got.out.substr(0, c.out.size()), c.out);
    }
    // A failed -o into a folder that does not exist must not have made that folder.
    EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

// Standard input is read only up to one byte past what fits, and a read error is an error, not
// an empty text.
TEST_F(GlyphorQr, StandardInputIsBoundedAndItsErrorsAreFailures) {
    // Two inputs for redirection: exactly 2953 bytes, and the same with one byte more.
    const std::string fits(2953, 'x');
    std::ofstream(dir_ / "fits") << fits;
    std::ofstream(dir_ / "one-more") << fits << 'x';
    struct Case {
        const char* label;
        std::string input; // shell redirection or pipe feeding the tool
        int status;
        std::string says; // in the output (standard error joined)
    };
    // A folder as standard input makes the read itself fail, and "<&-" leaves descriptor 0 closed.
    // Both must be reported as read errors rather than read as no text.
    const Case cases[] = {
        {"exactly the limit", "< '" + (dir_ / "fits").string() + "'", 0, "version 40 mask "},
        {"one byte more", "< '" + (dir_ / "one-more").string() + "'", 1, "longer than 2953"},
        {"100 MB through a pipe", "head -c 100000000 /dev/zero |", 1, "longer than 2953"},
        {"an endless device", "< /dev/zero", 1, "longer than 2953"},
        {"a folder", "< '" + dir_.string() + "'", 1, "cannot read standard input"},
        {"closed", "<&-", 1, "cannot read standard input"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Pipe cases end in '|' and go in front of the tool; redirections go after its arguments.
        const bool piped = c.input.back() == '|';
        const std::string command = piped ? c.input + " " + tool() + " --info 2>&1"
                                          : tool() + " --info " + c.input + " 2>&1";
        const Outcome got = run(command);
        EXPECT_EQ(got.status, c.status) << got.out;
        EXPECT_NE(got.out.find(c.says), std::string::npos) << got.out;
        // An empty text would encode at version 1, so its absence shows that no failed or cut-off
        // read was taken for a short text.
        EXPECT_EQ(got.out.find("version 1 mask"), std::string::npos) << got.out;
    }
}

// "-o -", devices and pipes get the picture written into them; only a regular file (or none) is
// replaced by rename.
TEST_F(GlyphorQr, PictureGoesIntoPipesAndStandardOutputWithoutReplacingThem) {
    const std::string text = "into a pipe";
    // This is true only when the bitmap decodes and its bytes equal the text exactly.
    auto decodes = [&](const fs::path& file) {
        const auto read = glyphor::qr::testing::decodeBitmapFile(file);
        return read.decoded && std::string(read.bytes.begin(), read.bytes.end()) == text;
    };
    const fs::path fifo = dir_ / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A link to this process's standard output, as /dev/stdout is.
    const fs::path stdoutLink = dir_ / "stdout";
    // /proc/self/fd/1 resolves in whichever process opens it, so the tool opening this link
    // reaches its own standard output, which here is a pipe to cat.
    fs::create_symlink("/proc/self/fd/1", stdoutLink);
    struct Case {
        const char* label;
        std::string command; // writes the picture to "got.bmp" in dir_
    };
    const std::string got = "'" + (dir_ / "got.bmp").string() + "'";
    // Each case leaves the picture in got.bmp. In the FIFO case cat starts in the background as
    // the reader, and wait keeps the shell until cat has copied everything.
    const Case cases[] = {
        {"-o - into a pipe", tool() + " -o - '" + text + "' | cat > " + got},
        {"-o - into a file", tool() + " -o - '" + text + "' > " + got},
        {"a link to standard output, a pipe",
         tool() + " -o '" + stdoutLink.string() + "' '" + text + "' | cat > " + got},
        {"a FIFO with a reader", "cat '" + fifo.string() + "' > " + got + " & " + tool() + " -o '" +
                                     fifo.string() + "' '" + text + "'; wait"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // got.bmp is removed before each case so that a case which writes nothing cannot pass on
        // the previous case's file.
        fs::remove(dir_ / "got.bmp");
        ASSERT_EQ(run(c.command).status, 0);
        EXPECT_TRUE(decodes(dir_ / "got.bmp"));
    }
    // After all cases the FIFO and the link must still be a FIFO and a link to the same target,
    // not regular files put in their place by rename.
    EXPECT_TRUE(fs::is_fifo(fifo));
    EXPECT_TRUE(fs::is_symlink(stdoutLink));
    EXPECT_EQ(fs::read_symlink(stdoutLink), "/proc/self/fd/1");
}

TEST_F(GlyphorQr, OutputThatCannotBeWrittenIsAFailure) {
    struct Case {
        const char* label;
        std::string command;
        int status;
        std::string says;
    };
    // Writes to /dev/full fail, so these failures appear only when output is written or flushed
    // and must still give status 1. A folder as -o gives 1, and "-o -" with --info is a usage
    // error, 2.
    const Case cases[] = {
        {"full device as standard output", tool() + " -o - abc > /dev/full", 1, "standard output"},
        {"printing into a full device", tool() + " --info abc > /dev/full", 1, "standard output"},
        {"a folder", tool() + " -o '" + dir_.string() + "' abc", 1, "folder"},
        {"-o - with --info", tool() + " -o - --info abc", 2, "mix"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The subshell with 2>&1 gathers the tool's standard error into the output searched for
        // the message.
        const Outcome got = run("(" + c.command + ") 2>&1");
        EXPECT_EQ(got.status, c.status) << got.out;
        EXPECT_NE(got.out.find(c.says), std::string::npos) << got.out;
    }
    // The folder given as -o must still be a folder afterwards.
    EXPECT_TRUE(fs::is_directory(dir_));
}

// Wrong usage names the word that was wrong, wherever TEXT stands.
TEST_F(GlyphorQr, WrongUsageNamesTheWrongWord) {
    // Each wrong word stands either before or after the text. The message must quote the word
    // exactly as given, "=3" included.
    const std::pair<const char*, const char*> cases[] = {
        {"hello --bogus", "unknown option '--bogus'"},
        {"--bogus=3 hello", "unknown option '--bogus=3'"},
        {"-x hello", "unknown option '-x'"},
        {"hello --scale", "--scale needs a value"},
        {"hello -o", "-o needs a file name"},
        {"hello -l", "-l needs a level"},
    };
    for (const auto& [arguments, says] : cases) {
        SCOPED_TRACE(arguments);
        const Outcome got = run("(" + tool() + " " + arguments + ") 2>&1");
        EXPECT_EQ(got.status, 2) << got.out;
        EXPECT_NE(got.out.find(says), std::string::npos) << got.out;
    }
}

using glyphor::qr_export::testing::decodeWithZbar;
using glyphor::qr_export::testing::makeText;

// The largest texts of versions 1, 10 and 40 at level L, with the UTF-8 designator in front
// (the text is Chinese and Latin).
struct VersionText {
    int version;
    std::string text;
};
const VersionText kVersionTexts[] = {{1, makeText(16)}, {10, makeText(270)}, {40, makeText(2952)}};

TEST_F(GlyphorQr, EveryPictureFormatDecodesToTheText) {
    // Each of the three texts is written in every format and read back by zbar.
    for (const auto& [version, text] : kVersionTexts) {
        const std::string expected = "version " + std::to_string(version) + " mask";
        // --info first confirms that the text lands at its intended version, so a decoding failure
        // below belongs to the picture and not to a different version.
        ASSERT_EQ(run(tool() + " --info '" + text + "'").out.substr(0, expected.size()), expected);
        for (const char* type : {"bmp", "png", "svg"}) {
            SCOPED_TRACE(std::to_string(version) + " " + type);
            const fs::path file = dir_ / (std::string("symbol.") + type);
            ASSERT_EQ(
                run(tool() + " -t " + type + " -o '" + file.string() + "' '" + text + "'").status,
                0);
            fs::path readable = file;
            // The SVG is rasterised to PNG first so that zbar, which reads raster pictures, can
            // decode it.
            if (std::string_view(type) == "svg") {
                readable = dir_ / "svg.png";
                ASSERT_TRUE(glyphor::qr_export::testing::rasteriseSvg(file, readable));
            } else if (std::string_view(type) == "bmp") {
                // The bitmap has no quiet zone and one-pixel modules in large versions: give
                // the reader both, as a window showing it does.
                readable = dir_ / "bmp.png";
                // The bitmap is scaled to 400% with 64 white pixels added on each side before zbar
                // reads it.
                ASSERT_EQ(run("convert '" + file.string() + "' -scale 400% -bordercolor white " +
                              "-border 64 '" + readable.string() + "'")
                              .status,
                          0);
            }
            EXPECT_EQ(decodeWithZbar(readable), text);
        }
    }
}

// The quiet zone and the module size, measured in the pixels of the written pictures.
TEST_F(GlyphorQr, QuietZoneAndScaleShowInThePixels) {
    using namespace glyphor::qr_export::testing;
    struct Case {
        std::string options;
        int quiet;
        int scale;
    };
    const Case cases[] = {
        {"-t png", 4, 8},
        {"-t svg", 4, 8},
        {"-t png --quiet-zone 0 --scale 1", 0, 1},
        {"-t svg --scale 3 --quiet-zone 10", 10, 3},
        {"--quiet-zone 2 -t png --scale 5", 2, 5},
    };
    for (const auto& [version, text] : kVersionTexts) {
        const MatrixRows rows = matrixRowsFromText(run(tool() + " --matrix '" + text + "'").out);
        // A symbol is 4·version+17 modules wide: 21, 57 and 177 rows for versions 1, 10 and 40.
        ASSERT_EQ(rows.size(), static_cast<std::size_t>(4 * version + 17));
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(version) + " " + c.options);
            const bool svg = c.options.find("svg") != std::string::npos;
            const fs::path file = dir_ / (svg ? "symbol.svg" : "symbol.png");
            ASSERT_EQ(
                run(tool() + " " + c.options + " -o '" + file.string() + "' '" + text + "'").status,
                0);
            fs::path png = file;
            if (svg) {
                png = dir_ / "svg.png";
                ASSERT_TRUE(rasteriseSvg(file, png));
            }
            const auto picture = readGrey(png);
            ASSERT_TRUE(picture);
            const Margins m = measureMargins(*picture);
            // The margin expected on each side is the quiet zone in modules times the scale. For
            // example, plain "-t png" gives 4×8 = 32 pixels, and "--quiet-zone 0 --scale 1" gives
            // 0.
            const int zone = c.quiet * c.scale;
            EXPECT_EQ(m.top, zone);
            EXPECT_EQ(m.left, zone);
            EXPECT_EQ(m.bottom, zone);
            EXPECT_EQ(m.right, zone);
            // An empty result means every module, placed at that margin and scale, matches the
            // matrix printed by --matrix.
            EXPECT_EQ(differenceFromMatrix(*picture, rows, c.quiet, c.scale), "");
        }
    }
}

// The bitmap is what the input method has always read: the same bytes as before PNG and SVG
// came, whether -t bmp is given or not, into a file or standard output. Without the designator
// (--no-eci) any text gives the symbol it always gave; an ASCII text gives it by default too.
TEST_F(GlyphorQr, BmpStaysByteForByteAsItWas) {
    struct Case {
        std::string text;
        std::string options;
        std::string sha256;
    };
    const Case cases[] = {
        {makeText(17), "--no-eci",
         "1fb470a86dd035312a3db6d83e2aad2033c127f0c5d089ea04b8be01506004b3"},
        {makeText(271), "--no-eci",
         "970e0b6cfb0eb4636f63bf7800314ff9668077db49fae46f7ec898382a7be02a"},
        {makeText(2953), "--no-eci",
         "864b1e09b8d2b459f9faf65b37df74ffd8fe90899ba102b5792557e04cd89048"},
        {makeText(2953), "", "864b1e09b8d2b459f9faf65b37df74ffd8fe90899ba102b5792557e04cd89048"},
    };
    const std::string ascii = "https://example.com/Zenku_obj_20261213150000.html?k=1";
    const std::string file = "'" + (dir_ / "out.bmp").string() + "'";
    // The file is removed before each run so that a run which writes nothing cannot have an old
    // picture hashed. sha256sum reads standard input here, and its first 64 characters are the hex
    // digest.
    const auto hashOf = [&](const std::string& command) {
        fs::remove(dir_ / "out.bmp");
        EXPECT_EQ(run(command).status, 0);
        return run("sha256sum < " + file).out.substr(0, 64);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.text.size()) + " bytes " + c.options);
        // The default type, an explicit -t bmp, and -o - redirected into the file must all give
        // the same recorded digest.
        for (const std::string& command :
             {tool() + " " + c.options + " -o " + file + " '" + c.text + "'",
              tool() + " " + c.options + " -t bmp -o " + file + " '" + c.text + "'",
              tool() + " -o - " + c.options + " -t bmp '" + c.text + "' > " + file}) {
            SCOPED_TRACE(command.substr(0, 80));
            EXPECT_EQ(hashOf(command), c.sha256);
        }
    }
    // For an ASCII text the default and --no-eci must give the same bytes.
    EXPECT_EQ(hashOf(tool() + " -o " + file + " '" + ascii + "'"),
              hashOf(tool() + " --no-eci -o " + file + " '" + ascii + "'"));
}

TEST_F(GlyphorQr, DefaultFileIsNamedAfterTheFormat) {
    for (const char* type : {"png", "svg", "bmp"}) {
        SCOPED_TRACE(type);
        ASSERT_EQ(run("cd '" + dir_.string() + "' && " + tool() + " -t " + type + " hello").status,
                  0);
        EXPECT_TRUE(fs::is_regular_file(dir_ / (std::string("QRCode.") + type)));
    }
    // Exactly three entries remain, one per format, so no other file is left behind in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 3);
}

// A PNG too large to open is refused before anything is written, with a way out.
TEST_F(GlyphorQr, TooLargeAPngIsRefusedAndNothingIsWritten) {
    const fs::path file = dir_ / "huge.png";
    // Version 40 is 177 modules wide and the default quiet zone is 4 modules per side, so at scale
    // 100 the picture is (177 + 2×4) × 100 = 18500 pixels wide, the number the message must name.
    const Outcome got = run(tool() + " -t png --scale 100 -o '" + file.string() + "' '" +
                            kVersionTexts[2].text + "' 2>&1");
    EXPECT_EQ(got.status, 1);
    EXPECT_NE(got.out.find("18500 pixels"), std::string::npos) << got.out;
    EXPECT_NE(got.out.find("smaller"), std::string::npos) << got.out;
    // The refusal comes before any writing, so not even a partial file exists.
    EXPECT_FALSE(fs::exists(file));
}

} // namespace
