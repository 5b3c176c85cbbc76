/*
 * Tests ComposeCard, which turns eight card fields into a vCard 3.0 record, first by exact text
 * and then by round trip. In the round trip each record is encoded as a QR symbol, drawn into
 * greyscale pixels, read back with ZXing and parsed, so the checks are on what a scanner would
 * see. ZX_USE_UTF8 is defined ahead of the ZXing headers so that they see it when they are
 * included.
 */
#define ZX_USE_UTF8

#include "glyphor/qr/qr_encoder.h"
#include "glyphor/ui/card.h"
#include "ui_test_support.h"

#include <ZXing/ReadBarcode.h>
#include <array>
#include <gtest/gtest.h>
#include <memory>
#include <optional>

namespace glyphor::ui {
namespace {

using Texts = std::array<std::u16string, 8>;

std::string utf8(const std::u16string& text) {
    // Both sides are compared as UTF-8, so a failed expectation prints readable text.
    return skin::CDuiString(text).toUtf8();
}

// The record encoded in a symbol and read back by ZXing, as a phone's camera would.
std::optional<std::string> throughASymbol(const std::u16string& record) {
    auto encoder = std::make_unique<qr::CQrEncoder>();
    if (!encoder->EncodeWideText(record.c_str())) {
        return std::nullopt;
    }
    const int n = encoder->Size();
    const int scale = 4;
    // A quiet zone of four modules goes round each side, at 4 pixels a module: a 21-module symbol
    // gives (21 + 8) * 4 = 116 pixels a side.
    const int side = (n + 8) * scale;
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(side * side), 0xFF);
    for (int y = 0; y < side; ++y) {
        for (int x = 0; x < side; ++x) {
            // Quiet-zone pixels give negative or out-of-range rows and columns, so they stay
            // white.
            const int r = y / scale - 4;
            const int c = x / scale - 4;
            if (r >= 0 && r < n && c >= 0 && c < n && encoder->Module(r, c)) {
                pixels[static_cast<std::size_t>(y * side + x)] = 0;
            }
        }
    }
    const auto result =
        ZXing::ReadBarcode({pixels.data(), side, side, ZXing::ImageFormat::Lum},
                           ZXing::DecodeHints().setFormats(ZXing::BarcodeFormat::QRCode));
    if (!result.isValid()) {
        return std::nullopt;
    }
    // Taking the raw bytes, not decoded text, makes the comparison one of the exact bytes stored
    // in the symbol.
    return std::string(result.bytes().begin(), result.bytes().end());
}

TEST(Card, ComposesOnlyTheFilledFieldsInOrder) {
    struct Case {
        Texts texts;
        std::u16string record;
    };
    // Fields go, in order, name, organisation, title, home, work and fax phone, address and email.
    // A name fills both N and FN, and with no name FN is still written, but empty, once any field
    // is set.
    const Case cases[] = {
        {{}, u"BEGIN:VCARD\r\nVERSION:3.0\r\nEND:VCARD\r\n"},
        {{u"", u"", u"", u"", u"", u"123"},
         u"BEGIN:VCARD\r\nVERSION:3.0\r\nFN:\r\nTEL;FAX:123\r\nEND:VCARD\r\n"},
        {{u"张三", u"", u"", u"", u"", u"", u"", u"z@example.com"},
         u"BEGIN:VCARD\r\nVERSION:3.0\r\nN:张三\r\nFN:张三\r\nEMAIL:z@example.com\r\n"
         u"END:VCARD\r\n"},
        // Separators and backslashes are escaped; blanks are kept; line breaks become spaces.
        {{u"Doe;John", u"A, B", u" t ", u"1", u"2", u"3", u"x\\y\r\nz\rw\nv", u"e"},
         u"BEGIN:VCARD\r\nVERSION:3.0\r\nN:Doe\\;John\r\nFN:Doe\\;John\r\nORG:A\\, B\r\n"
         u"TITLE: t \r\nTEL;HOME:1\r\nTEL;WORK:2\r\nTEL;FAX:3\r\nADR:x\\\\y z w v\r\n"
         u"EMAIL:e\r\nEND:VCARD\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(utf8(c.record));
        EXPECT_EQ(utf8(ComposeCard(c.texts)), utf8(c.record));
    }
    // EmptyCard must equal the record composed from eight empty fields.
    EXPECT_EQ(EmptyCard(), ComposeCard(Texts{}));
}

// What a phone reads from the symbol is what the user typed, field by field: a pasted line
// break cannot add a property, and a separator cannot split a value.
TEST(Card, APhoneReadsEveryFieldAsTyped) {
    struct Case {
        const char* name;
        Texts texts;
        std::map<std::string, std::vector<std::string>> read;
    };
    const Case cases[] = {
        {"a pasted line break",
         {u"", u"", u"", u"", u"", u"", u"1 Road\nTEL;CELL:999"},
         {{"FN", {""}}, {"ADR", {"1 Road TEL;CELL:999"}}}},
        {"separators and backslashes",
         {u"Doe;John", u"A, B; C\\", u"a\\,b", u"1,2", u"3;4", u"", u"x;y;z", u"a,b@example.com"},
         {{"N", {"Doe;John"}},
          {"FN", {"Doe;John"}},
          {"ORG", {"A, B; C\\"}},
          {"TITLE", {"a\\,b"}},
          {"TEL;HOME", {"1,2"}},
          {"TEL;WORK", {"3;4"}},
          {"ADR", {"x;y;z"}},
          {"EMAIL", {"a,b@example.com"}}}},
        {"every kind of line break", {u"a\r\nb\rc\nd"}, {{"N", {"a b c d"}}, {"FN", {"a b c d"}}}},
        {"other scripts and blanks",
         {u" 李 雷 ", u"", u"", u"", u"", u"", u"北京\u00A0路"},
         {{"N", {" 李 雷 "}}, {"FN", {" 李 雷 "}}, {"ADR", {"北京\u00A0路"}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::u16string record = ComposeCard(c.texts);
        const auto scanned = throughASymbol(record);
        ASSERT_TRUE(scanned);
        EXPECT_EQ(*scanned, utf8(record));
        const auto card = testing::parseVCard(*scanned);
        ASSERT_TRUE(card);
        EXPECT_TRUE(card->valid);
        // Comparing whole property maps also shows that no extra property was created from a
        // field's contents.
        EXPECT_EQ(card->properties, c.read);
    }
}

TEST(Card, AFullCardFitsOneSymbolAndDecodesToTheSameText) {
    // Every field at its limit with four-byte characters: the largest card there is.
    Texts texts;
    for (std::size_t i = 0; i < kCardFields.size(); ++i) {
        for (int k = 0; k < kCardFields[i].maxChars; ++k) {
            // Each character lies outside the BMP: two UTF-16 units and four UTF-8 bytes, so a
            // full card reaches its largest size in bytes.
            texts[i] += u"\U0001F4DE";
        }
    }
    const std::u16string record = ComposeCard(texts);
    // A failed encode or scan gives nullopt, which also fails this comparison.
    EXPECT_EQ(throughASymbol(record), utf8(record));
}

} // namespace
} // namespace glyphor::ui
