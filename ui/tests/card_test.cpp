#define ZX_USE_UTF8

#include "glyphor/qr/qr_encoder.h"
#include "glyphor/ui/card.h"

#include <ZXing/ReadBarcode.h>
#include <array>
#include <gtest/gtest.h>
#include <memory>

namespace glyphor::ui {
namespace {

using Texts = std::array<std::u16string, 8>;

TEST(Card, ComposesOnlyTheFilledFieldsInOrder) {
    struct Case {
        Texts texts;
        std::u16string record;
    };
    const Case cases[] = {
        {{}, u"BEGIN:VCARD\nVERSION:3.0\nEND:VCARD"},
        {{u"", u"", u"", u"", u"", u"123"}, u"BEGIN:VCARD\nVERSION:3.0\nTEL;FAX:123\nEND:VCARD"},
        {{u"张三", u"", u"", u"", u"", u"", u"", u"z@example.com"},
         u"BEGIN:VCARD\nVERSION:3.0\nN:张三\nEMAIL:z@example.com\nEND:VCARD"},
        // Copied as typed: separators, backslashes and blanks are not escaped or trimmed.
        {{u"Doe;John", u"A, B", u" t ", u"1", u"2", u"3", u"x\\y", u"e"},
         u"BEGIN:VCARD\nVERSION:3.0\nN:Doe;John\nORG:A, B\nTITLE: t \nTEL;HOME:1\n"
         u"TEL;WORK:2\nTEL;FAX:3\nADR:x\\y\nEMAIL:e\nEND:VCARD"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ComposeCard(c.texts), c.record);
    }
    EXPECT_EQ(EmptyCard(), ComposeCard(Texts{}));
}

TEST(Card, AFullCardFitsOneSymbolAndDecodesToTheSameText) {
    // Every field at its limit with four-byte characters: the largest card there is.
    Texts texts;
    for (std::size_t i = 0; i < kCardFields.size(); ++i) {
        for (int k = 0; k < kCardFields[i].maxChars; ++k) {
            texts[i] += u"\U0001F4DE";
        }
    }
    const std::u16string record = ComposeCard(texts);
    auto encoder = std::make_unique<qr::CQrEncoder>();
    ASSERT_TRUE(encoder->EncodeWideText(record.c_str()));

    // Render to pixels with a quiet zone and decode.
    const int n = encoder->Size();
    const int scale = 4;
    const int side = (n + 8) * scale;
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(side * side), 0xFF);
    for (int y = 0; y < side; ++y) {
        for (int x = 0; x < side; ++x) {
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
    ASSERT_TRUE(result.isValid());
    const auto bytes = encoder->Data();
    EXPECT_EQ(std::string(result.bytes().begin(), result.bytes().end()),
              std::string(bytes.begin(), bytes.end()));
}

} // namespace
} // namespace glyphor::ui
