// The symbol checked from outside: module for module against an independent encoder, the mask
// penalty against a direct reading of the rules, and the written bitmap through a real decoder.
#include "bitmap_decoder.h"
#include "glyphor/qr/qr_encoder.h"
#include "qr_detail_p.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <qrcodegen/qrcodegen.hpp>
#include <random>
#include <string>
#include <vector>

namespace glyphor::qr {
namespace {

namespace fs = std::filesystem;

// A payload of exactly `length` bytes in one of four flavours, so that every version is reached
// with text of each kind.
std::vector<std::uint8_t> payload(int kind, std::size_t length, unsigned seed) {
    static const std::string pieces[] = {"Glyphor QR 0123456789 ", "二维码输入法", "😀🀄🎉", ""};
    std::vector<std::uint8_t> out;
    if (kind == 3) { // bytes that look binary, NUL and 0xFF included
        std::mt19937 random(seed);
        for (std::size_t i = 0; i < length; ++i) {
            out.push_back(static_cast<std::uint8_t>(random()));
        }
        return out;
    }
    const std::string& piece = pieces[kind];
    // Whole characters while they fit, ASCII after that, so the bytes stay valid UTF-8.
    std::size_t at = 0;
    while (out.size() + 4 <= length) {
        const auto lead = static_cast<std::uint8_t>(piece[at % piece.size()]);
        const std::size_t charBytes = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
        for (std::size_t k = 0; k < charBytes; ++k) {
            out.push_back(static_cast<std::uint8_t>(piece[(at + k) % piece.size()]));
        }
        at += charBytes;
    }
    while (out.size() < length) {
        out.push_back('a' + out.size() % 26);
    }
    return out;
}

std::unique_ptr<CQrEncoder> makeEncoder() {
    return std::make_unique<CQrEncoder>();
}

constexpr Ecc kLevels[] = {Ecc::Low, Ecc::Medium, Ecc::Quartile, Ecc::High};

qrcodegen::QrCode::Ecc referenceLevel(Ecc ecc) {
    switch (ecc) {
    case Ecc::Low:
        return qrcodegen::QrCode::Ecc::LOW;
    case Ecc::Medium:
        return qrcodegen::QrCode::Ecc::MEDIUM;
    case Ecc::Quartile:
        return qrcodegen::QrCode::Ecc::QUARTILE;
    case Ecc::High:
        break;
    }
    return qrcodegen::QrCode::Ecc::HIGH;
}

const char* levelName(Ecc ecc) {
    constexpr const char* kNames[] = {"L", "M", "Q", "H"};
    return kNames[static_cast<int>(ecc)];
}

// Every version at every level, full, with a forced mask (the reference scores masks its own
// way) and without the designator (the reference has no byte segment with one in front).
TEST(Symbol, MatchesAnIndependentEncoderModuleForModule) {
    auto encoder = makeEncoder();
    for (const Ecc ecc : kLevels) {
        for (int v = 1; v <= kMaxVersion; ++v) {
            const int mask = (v + static_cast<int>(ecc)) % kMaskCount;
            const auto bytes =
                payload(v % 4, static_cast<std::size_t>(detail::byteCapacity(v, ecc)),
                        static_cast<unsigned>(v));
            SCOPED_TRACE(std::string(levelName(ecc)) + " version " + std::to_string(v));
            ASSERT_TRUE(encoder->EncodeBytes(bytes, EncodeOptions{ecc, mask, Eci::None}));
            ASSERT_EQ(encoder->Version(), v);
            ASSERT_EQ(encoder->Level(), ecc);
            const auto reference = qrcodegen::QrCode::encodeSegments(
                {qrcodegen::QrSegment::makeBytes(bytes)}, referenceLevel(ecc), v, v, mask, false);
            ASSERT_EQ(reference.getSize(), encoder->Size());
            int differences = 0;
            for (int r = 0; r < encoder->Size(); ++r) {
                for (int c = 0; c < encoder->Size(); ++c) {
                    differences += reference.getModule(c, r) != encoder->Module(r, c);
                }
            }
            EXPECT_EQ(differences, 0);
        }
    }
}

// The penalty rules read directly, one module at a time.
int directScore(const std::vector<std::vector<int>>& m) {
    const int n = static_cast<int>(m.size());
    auto at = [&](int i, int j, bool transposed) { return transposed ? m[j][i] : m[i][j]; };
    int score = 0;
    for (int t = 0; t < 2; ++t) {
        for (int i = 0; i < n; ++i) {
            int run = 1;
            for (int j = 1; j <= n; ++j) {
                if (j < n && at(i, j, t) == at(i, j - 1, t)) {
                    ++run;
                    continue;
                }
                if (run >= 5) {
                    score += run - 2;
                }
                run = 1;
            }
            static const int finder[7] = {1, 0, 1, 1, 1, 0, 1};
            for (int j = 0; j + 7 <= n; ++j) {
                bool match = true;
                for (int k = 0; k < 7; ++k) {
                    match = match && at(i, j + k, t) == finder[k];
                }
                score += match ? 40 : 0;
            }
        }
    }
    int dark = 0;
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            dark += m[i][j];
            if (i + 1 < n && j + 1 < n && m[i][j] == m[i][j + 1] && m[i][j] == m[i + 1][j] &&
                m[i][j] == m[i + 1][j + 1]) {
                score += 3;
            }
        }
    }
    return score + std::abs((200 * dark / n) / n - 100);
}

TEST(Symbol, MaskScoresAgreeWithADirectReadingOfTheRules) {
    auto encoder = makeEncoder();
    auto forced = makeEncoder();
    int step = 0;
    for (int v = 1; v <= kMaxVersion; v += (v < 10 ? 1 : 3)) {
        // Each version at one level, every level in turn; the designator on every other one.
        const Ecc ecc = kLevels[step % 4];
        const Eci eci = step++ % 2 == 0 ? Eci::Utf8 : Eci::None;
        SCOPED_TRACE(std::string(levelName(ecc)) + " version " + std::to_string(v));
        // Not full, so that the pad bytes are scored too, but past what the version below holds.
        const bool withEci = eci == Eci::Utf8;
        const int full = detail::byteCapacity(v, ecc, withEci);
        const int below = v > 1 ? detail::byteCapacity(v - 1, ecc, withEci) + 1 : 0;
        const auto bytes = payload(v % 4, static_cast<std::size_t>(std::max(below, full - 9)),
                                   static_cast<unsigned>(v) + 100);
        ASSERT_TRUE(encoder->EncodeBytes(bytes, EncodeOptions{ecc, kAutoMask, eci}));
        ASSERT_EQ(encoder->Version(), v);
        EXPECT_EQ(encoder->FormatBits(), detail::formatBits(ecc, encoder->Mask()));
        for (int mask = 0; mask < kMaskCount; ++mask) {
            ASSERT_TRUE(forced->EncodeBytes(bytes, EncodeOptions{ecc, mask, eci}));
            const int n = forced->Size();
            // Candidates are scored before format, version and dark module are written.
            std::vector<std::vector<int>> m(n, std::vector<int>(n));
            for (int r = 0; r < n; ++r) {
                for (int c = 0; c < n; ++c) {
                    const bool format =
                        (r == 8 && (c <= 8 || c >= n - 8)) || (c == 8 && (r <= 8 || r >= n - 8));
                    const bool timing = r == 6 || c == 6;
                    const bool version =
                        forced->Version() >= 7 && ((r < 6 && c >= n - 11 && c < n - 8) ||
                                                   (c < 6 && r >= n - 11 && r < n - 8));
                    m[r][c] = ((format && !timing) || version) ? 0 : forced->Module(r, c);
                }
            }
            EXPECT_EQ(directScore(m), encoder->MaskScores()[static_cast<std::size_t>(mask)])
                << "mask " << mask;
        }
        // The chosen mask is the lowest score, the lower number on a tie.
        const auto& scores = encoder->MaskScores();
        EXPECT_EQ(encoder->Mask(), std::min_element(scores.begin(), scores.end()) - scores.begin());
    }
}

// The four-masks-at-once scorer (where the processor has 256-bit vectors) and the one-mask
// scorer every processor runs agree on every size, for random modules and random data areas.
TEST(Symbol, BothScoringPathsAgree) {
    std::mt19937 random(7);
    for (int v = 1; v <= kMaxVersion; ++v) {
        SCOPED_TRACE("version " + std::to_string(v));
        const int n = 4 * v + 17;
        std::vector<ModuleRow> rows(static_cast<std::size_t>(n));
        std::vector<ModuleRow> columns(rows.size());
        std::vector<ModuleRow> free(rows.size());
        for (int r = 0; r < n; ++r) {
            for (int c = 0; c < n; ++c) {
                detail::setBit(rows[static_cast<std::size_t>(r)], c, random() % 2 == 0);
                detail::setBit(free[static_cast<std::size_t>(r)], c, random() % 8 != 0);
            }
        }
        detail::transpose(rows, columns, n);
        std::array<int, kMaskCount> fastest{};
        std::array<int, kMaskCount> portable{};
        detail::scoreMasks(rows, columns, free, n, fastest, detail::ScoringPath::Fastest);
        detail::scoreMasks(rows, columns, free, n, portable, detail::ScoringPath::Portable);
        EXPECT_EQ(fastest, portable);
    }
}

TEST(Symbol, EveryVersionDecodesBackToTheSameBytes) {
    const fs::path dir = fs::temp_directory_path() / ("glyphor-qr-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    auto encoder = makeEncoder();
    for (int v = 1; v <= kMaxVersion; ++v) {
        for (int kind : {v % 4, 3}) { // every kind somewhere, binary at every version
            SCOPED_TRACE("version " + std::to_string(v) + " kind " + std::to_string(kind));
            // Full capacity, except that one in four also tries the smallest length of v.
            const std::size_t length =
                v > 1 && kind == 3 && v % 4 == 1
                    ? static_cast<std::size_t>(detail::byteCapacity(v - 1)) + 1
                    : static_cast<std::size_t>(detail::byteCapacity(v));
            const auto bytes = payload(kind, length, static_cast<unsigned>(v * 7 + kind));
            ASSERT_TRUE(encoder->EncodeBytes(bytes));
            ASSERT_EQ(encoder->Version(), v);
            const fs::path file = dir / "QRCode.bmp";
            ASSERT_TRUE(encoder->WriteBitmapFile(file));

            // One-pixel modules of the largest versions are scaled up for the sampler.
            const int pixelsPerModule = kMaxPicturePixels / encoder->Size();
            const auto read = testing::decodeBitmapFile(file, pixelsPerModule < 3 ? 3 : 1);
            ASSERT_TRUE(read.read) << "ImageMagick could not read the bitmap";
            ASSERT_TRUE(read.decoded) << "not decoded";
            EXPECT_EQ(read.bytes, bytes);
            EXPECT_EQ(read.ecLevel, "L");
        }
    }
    fs::remove_all(dir);
}

} // namespace
} // namespace glyphor::qr
