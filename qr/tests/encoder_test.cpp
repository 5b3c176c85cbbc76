/*
 * Tests for the QR encoder: fixed worked symbols, choice of version by byte count, refusal of
 * oversized input, conversion of UTF-16 and locale text into UTF-8, and when the UTF-8 designator
 * is put in front. Most tests reuse one heap-allocated encoder across cases. Each successful
 * Encode call replaces the previous symbol, and accessors such as Codewords, Mask and Data read
 * the latest result, so failed calls are checked for leaving that result untouched. External
 * decoders read the written bitmap, and the detail functions are compared against the standard's
 * format, version and alignment tables.
 */
#include "bitmap_decoder.h"
#include "byte_files.h"
#include "glyphor/qr/qr_encoder.h"
#include "qr_detail_p.h"

#include <clocale>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace glyphor::qr {
namespace {

// Copies the span into a vector so that gtest compares contents and can print both sides when they
// differ.
std::vector<std::uint8_t> bytesOf(std::span<const std::uint8_t> s) {
    return {s.begin(), s.end()};
}

// Each int is narrowed to one byte, so character literals such as 'a' and hex values can be mixed
// in one list.
std::vector<std::uint8_t> hex(std::initializer_list<int> values) {
    return {values.begin(), values.end()};
}

// The encoder record is large; keep it off the test's stack.
std::unique_ptr<CQrEncoder> makeEncoder() {
    return std::make_unique<CQrEncoder>();
}

struct WorkedExample {
    const char* text;
    std::vector<std::uint8_t> codewords; // data, then error correction
    // One penalty per mask 0 to 7, and the lowest one picks the mask: for "abc" the smallest,
    // 1131, sits at index 2, matching mask 2; for "" it is 1140 at index 3.
    std::array<int, 8> maskScores;
    int mask;
    int formatBits;
};

TEST(Encoder, ReproducesWorkedExamples) {
    const WorkedExample examples[] = {
        {"abc",
         hex({0x40, 0x36, 0x16, 0x26, 0x30, 0xEC, 0x11, 0xEC, 0x11, 0xEC, 0x11, 0xEC, 0x11,
              0xEC, 0x11, 0xEC, 0x11, 0xEC, 0x11, 0xB6, 0xA0, 0x2C, 0x78, 0xBA, 0x19, 0x6A}),
         {1180, 1443, 1131, 1201, 1165, 1276, 1275, 1187},
         2,
         0x7DAA},
        {"",
         hex({0x40, 0x00, 0xEC, 0x11, 0xEC, 0x11, 0xEC, 0x11, 0xEC, 0x11, 0xEC, 0x11, 0xEC,
              0x11, 0xEC, 0x11, 0xEC, 0x11, 0xEC, 0xF9, 0xAA, 0x03, 0xCB, 0x06, 0xE3, 0xD2}),
         {1414, 1395, 1168, 1140, 1172, 1158, 1195, 1274},
         3,
         0x789D},
    };
    auto encoder = makeEncoder();
    for (const auto& e : examples) {
        SCOPED_TRACE(e.text);
        ASSERT_TRUE(
            encoder->EncodeWideText(std::u16string(e.text, e.text + std::strlen(e.text)).c_str()));
        EXPECT_EQ(encoder->Version(), 1);
        EXPECT_EQ(bytesOf(encoder->Codewords()), e.codewords);
        EXPECT_EQ(encoder->MaskScores(), e.maskScores);
        EXPECT_EQ(encoder->Mask(), e.mask);
        EXPECT_EQ(encoder->FormatBits(), e.formatBits);
    }
}

// 17 bytes still fit version 1 and 18 need version 2; the cases also cover the switch to a 16-bit
// count and the very largest input.
TEST(Encoder, ChoosesSmallestVersionThatHoldsTheBytes) {
    struct Case {
        std::size_t length;
        int version;
    };
    // Around the 8-to-16-bit count switch and both ends.
    const Case cases[] = {{0, 1},    {17, 1},   {18, 2},    {230, 9},   {231, 10},
                          {271, 10}, {272, 11}, {2809, 39}, {2810, 40}, {2953, 40}};
    auto encoder = makeEncoder();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        const std::vector<std::uint8_t> bytes(c.length, '7'); // digits still go in byte mode
        ASSERT_TRUE(encoder->EncodeBytes(bytes));
        EXPECT_EQ(encoder->Version(), c.version);
        // The side is 4 modules per version plus 17, e.g. 21 at version 1 and 177 at version 40.
        EXPECT_EQ(encoder->Size(), 4 * c.version + 17);
        // Byte mode indicator and the count field in every symbol.
        const auto cw = encoder->Codewords();
        // The high four bits of the first codeword are the byte mode 0100 for every length, digits
        // included.
        EXPECT_EQ(cw[0] >> 4, 0b0100);
    }
}

TEST(Encoder, RejectsTooLongTextAndKeepsThePreviousSymbol) {
    auto encoder = makeEncoder();
    // A known symbol is encoded first so that each rejected call below can be checked for leaving
    // Data, Codewords and Mask as they were.
    ASSERT_TRUE(encoder->EncodeNarrowString("keep me"));
    const auto before = bytesOf(encoder->Codewords());
    const int mask = encoder->Mask();

    const std::string tooLong(kMaxDataBytes + 1, 'x');
    EXPECT_FALSE(encoder->EncodeNarrowString(tooLong));
    EXPECT_FALSE(encoder->EncodeBytes(std::vector<std::uint8_t>(kMaxDataBytes + 1, 1)));
    // 985 three-byte characters are 2955 bytes: too long although far fewer characters.
    const std::u16string wide(985, u'汉');
    EXPECT_FALSE(encoder->EncodeWideText(wide.c_str()));

    EXPECT_EQ(bytesOf(encoder->Data()),
              bytesOf(std::span(reinterpret_cast<const std::uint8_t*>("keep me"), 7)));
    EXPECT_EQ(bytesOf(encoder->Codewords()), before);
    EXPECT_EQ(encoder->Mask(), mask);
}

TEST(Encoder, ConvertsWideTextToUtf8) {
    struct Case {
        const char16_t* text;
        std::vector<std::uint8_t> utf8;
    };
    const Case cases[] = {
        {u"abc", hex({'a', 'b', 'c'})},
        {u"汉", hex({0xE6, 0xB1, 0x89})},               // basic plane: 3 bytes
        {u"\U0001F600", hex({0xF0, 0x9F, 0x98, 0x80})}, // surrogate pair: 4 bytes
        {u"a\xD800"
         "b",
         hex({'a', 0xEF, 0xBF, 0xBD, 'b'})},  // lone high surrogate
        {u"\xDC00", hex({0xEF, 0xBF, 0xBD})}, // lone low surrogate
        {u"\xD83D", hex({0xEF, 0xBF, 0xBD})}, // high surrogate at the end
    };
    auto encoder = makeEncoder();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.utf8.size());
        ASSERT_TRUE(encoder->EncodeWideText(c.text));
        EXPECT_EQ(bytesOf(encoder->Data()), c.utf8);
        // The count field holds bytes, not characters (8 bits after the mode at version 1);
        // text beyond ASCII has the UTF-8 designator (mode 0111, number 26) in front.
        const auto cw = encoder->Codewords();
        // Only the "abc" case has three bytes starting with 'a'; the replacement-character cases
        // are also three bytes long but start with 0xEF.
        const bool ascii = c.utf8.size() == 3 && c.utf8[0] == 'a';
        EXPECT_EQ(encoder->HasUtf8Eci(), !ascii);
        if (ascii) {
            // The 4-bit mode comes first, so the 8-bit count spans the low half of cw[0] and the
            // high half of cw[1]; for "abc" the codewords begin 0x40, 0x36, giving (0 << 4) | 3 =
            // 3.
            EXPECT_EQ(((cw[0] & 0x0F) << 4) | (cw[1] >> 4), static_cast<int>(c.utf8.size()));
        } else {
            // The 4-bit mode 0111, the 8-bit number 26 and the byte mode 0100 packed together fill
            // exactly two codewords, so the byte count lands whole in the third.
            EXPECT_EQ(cw[0], 0x71);
            EXPECT_EQ(cw[1], 0xA4);
            EXPECT_EQ(cw[2], static_cast<int>(c.utf8.size()));
        }
    }
}

TEST(Encoder, AnsiTextFollowsTheLocaleCharset) {
    // Copied into a std::string because the pointer setlocale returns may be overwritten by the
    // next setlocale call.
    const std::string saved = std::setlocale(LC_CTYPE, nullptr);
    ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
    auto ansi = makeEncoder();
    auto wide = makeEncoder();

    ASSERT_TRUE(ansi->EncodeAnsiText("二维码 QR"));
    // The same characters through the UTF-16 path must give identical bytes and codewords,
    // designator included.
    ASSERT_TRUE(wide->EncodeWideText(u"二维码 QR"));
    EXPECT_EQ(bytesOf(ansi->Data()), bytesOf(wide->Data()));
    EXPECT_EQ(bytesOf(ansi->Codewords()), bytesOf(wide->Codewords()));

    // A byte that is not UTF-8 becomes U+FFFD instead of ending or dropping the text.
    ASSERT_TRUE(ansi->EncodeNarrowString("a\xFF"
                                         "b"));
    // 0xFF is not valid UTF-8 in this locale, so it becomes the three bytes of U+FFFD while 'a'
    // and 'b' around it are kept.
    EXPECT_EQ(bytesOf(ansi->Data()), hex({'a', 0xEF, 0xBF, 0xBD, 'b'}));
    std::setlocale(LC_CTYPE, saved.c_str());
}

// Byte mode names no character set and readers guess (zbar takes much Chinese UTF-8 for
// Shift_JIS), so text beyond ASCII carries the UTF-8 designator; ASCII keeps the exact symbol
// it always had, and bytes that are not UTF-8 are never labelled as such.
TEST(Encoder, TextBeyondAsciiCarriesTheUtf8Designator) {
    auto text = makeEncoder();
    auto bytes = makeEncoder();
    // Pure ASCII, so no designator is added and the symbol must equal the one made from the raw
    // bytes, down to the rendered bitmap.
    const std::u16string ascii = u"https://example.com/Zenku_obj_20261213150000.html";
    ASSERT_TRUE(text->EncodeWideText(ascii.c_str()));
    ASSERT_TRUE(bytes->EncodeBytes(text->Data()));
    EXPECT_FALSE(text->HasUtf8Eci());
    EXPECT_EQ(bytesOf(text->Codewords()), bytesOf(bytes->Codewords()));
    std::array<std::uint8_t, kMaxBitmapBytes> a;
    std::array<std::uint8_t, kMaxBitmapBytes> b;
    // RenderBitmap returns the number of bytes written; the arrays are left uninitialised, so only
    // that prefix is compared.
    const std::size_t length = text->RenderBitmap(a);
    ASSERT_EQ(bytes->RenderBitmap(b), length);
    EXPECT_TRUE(std::equal(a.begin(), a.begin() + static_cast<long>(length), b.begin()));

    ASSERT_TRUE(text->EncodeWideText(u"二维码测试ABCDE"));
    EXPECT_TRUE(text->HasUtf8Eci());
    EXPECT_EQ(text->Level(), Ecc::Low);

    struct Case {
        const char* label;
        std::vector<std::uint8_t> bytes;
        bool designator;
    };
    const Case cases[] = {
        {"ASCII", hex({'a', 'b', 'c'}), false},
        {"UTF-8", hex({0xE4, 0xBA, 0x8C, 'x'}), true},
        {"Latin-1, not UTF-8", hex({'c', 0xE9}), false},
        {"a cut character", hex({'a', 0xE4, 0xBA}), false},
        {"an encoded surrogate", hex({0xED, 0xA0, 0x80}), false},
        {"an overlong slash", hex({0xC0, 0xAF}), false},
        {"past U+10FFFF", hex({0xF4, 0x90, 0x80, 0x80}), false},
        {"U+10FFFF", hex({0xF4, 0x8F, 0xBF, 0xBF}), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // With Eci::Auto the designator is added only for valid UTF-8 that has at least one
        // non-ASCII character; every malformed case below goes out unlabelled.
        ASSERT_TRUE(bytes->EncodeBytes(c.bytes, EncodeOptions{Ecc::Low, kAutoMask, Eci::Auto}));
        EXPECT_EQ(bytes->HasUtf8Eci(), c.designator);
        EXPECT_EQ(bytesOf(bytes->Data()), c.bytes);
    }

    // The designator's 12 bits give way where only the bytes alone fit version 40.
    const std::u16string nearlyFull = u"码" + std::u16string(kMaxDataBytes - 4, u'x');
    ASSERT_TRUE(text->EncodeWideText(nearlyFull.c_str())); // 2952 bytes
    EXPECT_TRUE(text->HasUtf8Eci());
    ASSERT_TRUE(text->EncodeWideText((nearlyFull + u"x").c_str())); // 2953 bytes
    EXPECT_FALSE(text->HasUtf8Eci());
    EXPECT_EQ(text->Version(), kMaxVersion);
    // Forcing the designator on those same bytes leaves no way to fit them, so the encode fails.
    EXPECT_FALSE(
        bytes->EncodeBytes(std::span(text->Data()), EncodeOptions{Ecc::Low, kAutoMask, Eci::Utf8}));
}

// The window's bitmap of Chinese text reads right in both decoders in their default modes.
TEST(Encoder, WindowBitmapOfChineseReadsRight) {
    // The process id in the folder name keeps concurrent test runs from sharing files.
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("glyphor-qr-eci-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::u16string text = u"二维码测试ABCDE我的微信号是zenku2024";
    const std::string utf8 = "二维码测试ABCDE我的微信号是zenku2024";
    auto encoder = makeEncoder();
    ASSERT_TRUE(encoder->EncodeWideText(text.c_str()));
    const std::filesystem::path bmp = dir / "QRCode.bmp";
    ASSERT_TRUE(encoder->WriteBitmapFile(bmp));
    const auto zxing = testing::decodeBitmapFile(bmp);
    ASSERT_TRUE(zxing.decoded);
    EXPECT_EQ(zxing.text, utf8);
    const std::filesystem::path png = dir / "framed.png";
    // ImageMagick adds a 40-pixel white border as a quiet zone and writes a PNG; zbarimg with
    // --raw prints only the decoded text and a newline, which is why the expected text ends in a
    // newline.
    const std::string zbar = "convert '" + bmp.string() + "' -bordercolor white -border 40 '" +
                             png.string() + "' && zbarimg --quiet --raw '" + png.string() +
                             "' > '" + (dir / "zbar.txt").string() + "' 2>/dev/null";
    // The shell's exit status is 0 only when both commands joined by && succeed.
    ASSERT_EQ(std::system(zbar.c_str()), 0);
    const std::string got = glyphor::platform::testing::readText(dir / "zbar.txt");
    EXPECT_EQ(got, utf8 + "\n");
    std::filesystem::remove_all(dir);
}

TEST(Encoder, ForcedMaskIsUsedAndNotScored) {
    auto encoder = makeEncoder();
    const std::vector<std::uint8_t> bytes = {'a', 'b', 'c'};
    for (int m = 0; m < kMaskCount; ++m) {
        // The integer second argument forces that mask, so no candidates are scored and all eight
        // scores stay zero.
        ASSERT_TRUE(encoder->EncodeBytes(bytes, m));
        EXPECT_EQ(encoder->Mask(), m);
        EXPECT_EQ(encoder->FormatBits(), detail::formatBits(Ecc::Low, m));
        EXPECT_EQ(encoder->MaskScores(), (std::array<int, 8>{}));
    }
    // Masks run from 0 to 7, so 8 is out of range and refused.
    EXPECT_FALSE(encoder->EncodeBytes(bytes, 8));
}

TEST(Encoder, FormatAndVersionBitsMatchTheStandardTables) {
    // Indexed by mask at level Low; entries 2 and 3 equal the format bits of the worked examples
    // that chose masks 2 and 3.
    const int format[] = {0x77C4, 0x72F3, 0x7DAA, 0x789D, 0x662F, 0x6318, 0x6C41, 0x6976};
    for (int m = 0; m < 8; ++m) {
        EXPECT_EQ(detail::formatBits(Ecc::Low, m), format[m]) << "mask " << m;
    }
    // Version information exists only from version 7 upward, so the first and last such versions
    // are checked.
    EXPECT_EQ(detail::versionBits(7), 0x07C94);
    EXPECT_EQ(detail::versionBits(40), 0x28C69);
}

// Entry 0 is a placeholder so the table can be indexed by version, and version 1 has no alignment
// patterns.
TEST(Encoder, AlignmentCentresMatchTheStandardTable) {
    // clang-format off
    const std::vector<std::vector<int>> table = {
        {}, {}, {6, 18}, {6, 22}, {6, 26}, {6, 30}, {6, 34},
        {6, 22, 38}, {6, 24, 42}, {6, 26, 46}, {6, 28, 50}, {6, 30, 54}, {6, 32, 58}, {6, 34, 62},
        {6, 26, 46, 66}, {6, 26, 48, 70}, {6, 26, 50, 74}, {6, 30, 54, 78}, {6, 30, 56, 82},
        {6, 30, 58, 86}, {6, 34, 62, 90},
        {6, 28, 50, 72, 94}, {6, 26, 50, 74, 98}, {6, 30, 54, 78, 102}, {6, 28, 54, 80, 106},
        {6, 32, 58, 84, 110}, {6, 30, 58, 86, 114}, {6, 34, 62, 90, 118},
        {6, 26, 50, 74, 98, 122}, {6, 30, 54, 78, 102, 126}, {6, 26, 52, 78, 104, 130},
        {6, 30, 56, 82, 108, 134}, {6, 34, 60, 86, 112, 138}, {6, 30, 58, 86, 114, 142},
        {6, 34, 62, 90, 118, 146},
        {6, 30, 54, 78, 102, 126, 150}, {6, 24, 50, 76, 102, 128, 154},
        {6, 28, 54, 80, 106, 132, 158}, {6, 32, 58, 84, 110, 136, 162},
        {6, 26, 54, 82, 110, 138, 166}, {6, 30, 58, 86, 114, 142, 170}};
    // clang-format on
    for (int v = 1; v <= kMaxVersion; ++v) {
        const auto centres = detail::alignmentCentres(v);
        // The coordinates array has a fixed size, and only its first count entries belong to the
        // version.
        const std::vector<int> got(centres.coordinates.begin(),
                                   centres.coordinates.begin() + centres.count);
        EXPECT_EQ(got, table[static_cast<std::size_t>(v)]) << "version " << v;
    }
}

} // namespace
} // namespace glyphor::qr
