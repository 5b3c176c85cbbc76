#include "glyphor/qr/qr_encoder.h"

#include "qr_detail_p.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <iconv.h>
#include <langinfo.h>

namespace glyphor::qr {
namespace {

using detail::setBit;
using detail::testBit;

constexpr int kFinder[7] = {0b1111111, 0b1000001, 0b1011101, 0b1011101,
                            0b1011101, 0b1000001, 0b1111111};
constexpr int kAlignment[5] = {0b11111, 0b10001, 0b10101, 0b10001, 0b11111};

// Appends bits most significant first into a byte buffer.
class BitWriter {
public:
    explicit BitWriter(std::span<std::uint8_t> out)
        : out_(out) {
        std::fill(out_.begin(), out_.end(), std::uint8_t{0});
    }
    void put(std::uint32_t value, int bits) {
        for (int b = bits - 1; b >= 0; --b) {
            if ((value >> b) & 1U) {
                out_[position_ >> 3] |= static_cast<std::uint8_t>(0x80U >> (position_ & 7));
            }
            ++position_;
        }
    }
    // Whole bytes at a byte boundary are copied, not bit-shifted, when possible.
    void putBytes(std::span<const std::uint8_t> bytes) {
        if ((position_ & 7) == 0) {
            std::copy(bytes.begin(), bytes.end(), out_.begin() + static_cast<long>(position_ >> 3));
            position_ += bytes.size() * 8;
            return;
        }
        const unsigned shift = position_ & 7;
        for (std::uint8_t byte : bytes) {
            out_[position_ >> 3] |= static_cast<std::uint8_t>(byte >> shift);
            out_[(position_ >> 3) + 1] |= static_cast<std::uint8_t>(byte << (8 - shift));
            position_ += 8;
        }
    }
    std::size_t position() const { return position_; }

private:
    std::span<std::uint8_t> out_;
    std::size_t position_ = 0;
};

// Converts text in the locale's charset to UTF-8, up to its first NUL; bytes that are not valid
// there become U+FFFD, as the desktop's own conversion does. Returns nothing when the result
// does not fit in out.
std::optional<std::size_t> localToUtf8(iconv_t converter, const char* text,
                                       std::span<std::uint8_t> out) {
    iconv(converter, nullptr, nullptr, nullptr, nullptr);
    char* in = const_cast<char*>(text);
    std::size_t inLeft = std::strlen(text);
    char* dst = reinterpret_cast<char*>(out.data());
    std::size_t outLeft = out.size();
    while (inLeft > 0) {
        if (iconv(converter, &in, &inLeft, &dst, &outLeft) != static_cast<std::size_t>(-1)) {
            break;
        }
        if (errno == E2BIG) {
            return std::nullopt;
        }
        // EILSEQ or EINVAL (an incomplete sequence at the end): replace one byte and go on.
        if (outLeft < 3) {
            return std::nullopt;
        }
        *dst++ = '\xEF';
        *dst++ = '\xBF';
        *dst++ = '\xBD';
        outLeft -= 3;
        ++in;
        --inLeft;
    }
    // Flush any shift state the charset keeps.
    if (iconv(converter, nullptr, nullptr, &dst, &outLeft) == static_cast<std::size_t>(-1)) {
        return std::nullopt;
    }
    return out.size() - outLeft;
}

} // namespace

CQrEncoder::CQrEncoder() = default;

CQrEncoder::~CQrEncoder() {
    if (ansiConverter_ != nullptr) {
        iconv_close(static_cast<iconv_t>(ansiConverter_));
    }
}

bool CQrEncoder::EncodeAnsiText(const char* text) {
    if (ansiConverter_ == nullptr) {
        iconv_t converter = iconv_open("UTF-8", nl_langinfo(CODESET));
        if (converter == reinterpret_cast<iconv_t>(-1)) {
            // A charset iconv does not know: take the text as UTF-8, the desktop default.
            converter = iconv_open("UTF-8", "UTF-8");
        }
        if (converter == reinterpret_cast<iconv_t>(-1)) {
            return false;
        }
        ansiConverter_ = converter;
    }
    // One spare byte beyond the capacity tells "exactly full" from "too long".
    const auto length = localToUtf8(static_cast<iconv_t>(ansiConverter_), text,
                                    std::span(scratch_).first(kMaxDataBytes + 1));
    return length && encodeFromScratch(*length, kAutoMask);
}

bool CQrEncoder::EncodeWideText(const char16_t* text) {
    const auto length = detail::utf16ToUtf8(text, std::span(scratch_).first(kMaxDataBytes + 1));
    return length && encodeFromScratch(*length, kAutoMask);
}

bool CQrEncoder::EncodeNarrowString(std::string text) {
    return EncodeAnsiText(text.c_str());
}

bool CQrEncoder::EncodeBytes(std::span<const std::uint8_t> bytes, int mask) {
    if (bytes.size() > static_cast<std::size_t>(kMaxDataBytes)) {
        return false;
    }
    std::copy(bytes.begin(), bytes.end(), scratch_.begin());
    return encodeFromScratch(bytes.size(), mask);
}

bool CQrEncoder::encodeFromScratch(std::size_t length, int mask) {
    const int version = detail::chooseVersion(length);
    if (version == 0 || mask < kAutoMask || mask >= kMaskCount) {
        return false;
    }
    std::copy_n(scratch_.begin(), length, data_.begin());
    data_[length] = 0;
    dataLength_ = length;
    version_ = version;
    size_ = 4 * version + 17;
    functionRows_.fill({});
    functionColumns_.fill({});
    moduleRows_.fill({});
    moduleColumns_.fill({});

    buildCodewords();
    placeFunctionPatterns();
    placeDataBits();
    selectAndApplyMask(mask);
    placeFormatInfo();
    placeVersionInfo();
    return true;
}

void CQrEncoder::buildCodewords() {
    const int dataCount = detail::dataCodewords(version_);
    const int blocks = detail::kBlocksLow[static_cast<std::size_t>(version_)];
    const int eccCount = detail::kEccPerBlockLow[static_cast<std::size_t>(version_)];
    const int total = detail::kTotalCodewords[static_cast<std::size_t>(version_)];

    // The data codewords in block order: mode, count, payload, terminator, pad bytes.
    std::array<std::uint8_t, kMaxCodewords> stream;
    BitWriter writer{std::span(stream).first(static_cast<std::size_t>(dataCount))};
    writer.put(0b0100, 4);
    writer.put(static_cast<std::uint32_t>(dataLength_), version_ < 10 ? 8 : 16);
    writer.putBytes(Data());
    const std::size_t capacityBits = static_cast<std::size_t>(dataCount) * 8;
    const std::size_t left = capacityBits - writer.position();
    writer.put(0, static_cast<int>(std::min<std::size_t>(left, 4)));
    // The writer zero-filled the buffer, so reaching a byte boundary only moves the position.
    std::size_t next = (writer.position() + 7) / 8;
    for (bool high = true; next < static_cast<std::size_t>(dataCount); high = !high) {
        stream[next++] = high ? 0xEC : 0x11;
    }

    // Blocks: the first `shortBlocks` hold one data codeword less than the rest.
    const int shortBlocks = blocks - total % blocks;
    const int shortData = total / blocks - eccCount;
    std::array<std::uint8_t, 30 * 25> ecc; // at most 25 blocks of 30 at level L
    std::size_t offset = 0;
    for (int b = 0; b < blocks; ++b) {
        const auto blockData = static_cast<std::size_t>(shortData + (b < shortBlocks ? 0 : 1));
        detail::computeEcc(std::span(stream).subspan(offset, blockData),
                           std::span(ecc).subspan(static_cast<std::size_t>(b * eccCount),
                                                  static_cast<std::size_t>(eccCount)));
        offset += blockData;
    }

    // Interleave: codeword i of every block in turn, data first, then error correction.
    std::size_t out = 0;
    for (int i = 0; i <= shortData; ++i) {
        int start = 0;
        for (int b = 0; b < blocks; ++b) {
            const int blockData = shortData + (b < shortBlocks ? 0 : 1);
            if (i < blockData) {
                codewords_[out++] = stream[static_cast<std::size_t>(start + i)];
            }
            start += blockData;
        }
    }
    for (int i = 0; i < eccCount; ++i) {
        for (int b = 0; b < blocks; ++b) {
            codewords_[out++] = ecc[static_cast<std::size_t>(b * eccCount + i)];
        }
    }
    codewordCount_ = out;
}

void CQrEncoder::setFunctionModule(int row, int column, bool dark) {
    setBit(functionRows_[static_cast<std::size_t>(row)], column, true);
    setBit(functionColumns_[static_cast<std::size_t>(column)], row, true);
    setBit(moduleRows_[static_cast<std::size_t>(row)], column, dark);
    setBit(moduleColumns_[static_cast<std::size_t>(column)], row, dark);
}

void CQrEncoder::placeFunctionPatterns() {
    const int n = size_;
    // Finders with their light separators, in three corners.
    const int corners[3][2] = {{0, 0}, {0, n - 7}, {n - 7, 0}};
    for (const auto& corner : corners) {
        for (int dr = -1; dr <= 7; ++dr) {
            for (int dc = -1; dc <= 7; ++dc) {
                const int r = corner[0] + dr;
                const int c = corner[1] + dc;
                if (r < 0 || r >= n || c < 0 || c >= n) {
                    continue;
                }
                const bool inFinder = dr >= 0 && dr < 7 && dc >= 0 && dc < 7;
                setFunctionModule(r, c, inFinder && ((kFinder[dr] >> (6 - dc)) & 1));
            }
        }
    }
    // Alignment patterns at every pair of centres except the three under the finders.
    const auto centres = detail::alignmentCentres(version_);
    for (int a = 0; a < centres.count; ++a) {
        for (int b = 0; b < centres.count; ++b) {
            const int r = centres.coordinates[static_cast<std::size_t>(a)];
            const int c = centres.coordinates[static_cast<std::size_t>(b)];
            if (testBit(functionRows_[static_cast<std::size_t>(r)], c)) {
                continue;
            }
            for (int dr = 0; dr < 5; ++dr) {
                for (int dc = 0; dc < 5; ++dc) {
                    setFunctionModule(r - 2 + dr, c - 2 + dc, (kAlignment[dr] >> (4 - dc)) & 1);
                }
            }
        }
    }
    // Timing lines; where an alignment pattern crosses them they agree with it.
    for (int k = 8; k <= n - 8; ++k) {
        setFunctionModule(6, k, k % 2 == 0);
        setFunctionModule(k, 6, k % 2 == 0);
    }
    // Format areas (light until the mask is known) and the dark module's place.
    for (int k = 0; k <= 8; ++k) {
        if (k != 6) {
            setFunctionModule(k, 8, false);
            setFunctionModule(8, k, false);
        }
    }
    for (int k = n - 8; k < n; ++k) {
        setFunctionModule(k, 8, false);
        setFunctionModule(8, k, false);
    }
    if (version_ >= 7) {
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 6; ++j) {
                setFunctionModule(n - 11 + i, j, false);
                setFunctionModule(j, n - 11 + i, false);
            }
        }
    }
}

void CQrEncoder::placeDataBits() {
    const int n = size_;
    const std::size_t totalBits = codewordCount_ * 8;
    std::size_t bit = 0;
    bool upward = true;
    for (int right = n - 1; right >= 1; right -= 2) {
        if (right == 6) {
            right = 5; // the pair skips the vertical timing line
        }
        for (int step = 0; step < n; ++step) {
            const int r = upward ? n - 1 - step : step;
            const auto& function = functionRows_[static_cast<std::size_t>(r)];
            for (int c = right; c >= right - 1; --c) {
                if (testBit(function, c)) {
                    continue;
                }
                // Remainder bits past the last codeword stay light.
                if (bit < totalBits && ((codewords_[bit >> 3] >> (7 - (bit & 7))) & 1)) {
                    setBit(moduleRows_[static_cast<std::size_t>(r)], c, true);
                    setBit(moduleColumns_[static_cast<std::size_t>(c)], r, true);
                }
                ++bit;
            }
        }
        upward = !upward;
    }
}

void CQrEncoder::selectAndApplyMask(int forcedMask) {
    const auto n = static_cast<std::size_t>(size_);
    std::array<ModuleRow, kMaxSize> rows;
    std::array<ModuleRow, kMaxSize> columns;
    ModuleRow valid;
    for (int k = 0; k < size_; ++k) {
        setBit(valid, k, true);
    }
    // A masked line keeps function modules and flips data modules where the pattern holds.
    auto masked = [&valid](const ModuleRow& line, const ModuleRow& function,
                           const ModuleRow& pattern) {
        ModuleRow out;
        for (std::size_t w = 0; w < 3; ++w) {
            out.words[w] = line.words[w] ^ (pattern.words[w] & ~function.words[w] & valid.words[w]);
        }
        return out;
    };
    auto apply = [&](int m) {
        const auto& rowPatterns = detail::rowPatterns(m);
        const auto& columnPatterns = detail::columnPatterns(m);
        for (std::size_t i = 0; i < n; ++i) {
            rows[i] = masked(moduleRows_[i], functionRows_[i], rowPatterns[i % 12]);
            columns[i] = masked(moduleColumns_[i], functionColumns_[i], columnPatterns[i % 12]);
        }
    };

    maskScores_.fill(0);
    int chosen = forcedMask;
    if (forcedMask == kAutoMask) {
        int best = INT_MAX;
        for (int m = 0; m < kMaskCount; ++m) {
            apply(m);
            const int score =
                detail::scoreSymbol(std::span(rows).first(n), std::span(columns).first(n), size_);
            maskScores_[static_cast<std::size_t>(m)] = score;
            if (score < best) { // ties keep the lower mask
                best = score;
                chosen = m;
            }
        }
    }
    apply(chosen);
    std::copy_n(rows.begin(), n, moduleRows_.begin());
    std::copy_n(columns.begin(), n, moduleColumns_.begin());
    mask_ = chosen;
}

void CQrEncoder::placeFormatInfo() {
    const int n = size_;
    const int bits = detail::formatBits(mask_);
    auto put = [this, bits](int index, int r, int c) {
        const bool dark = (bits >> index) & 1;
        setBit(moduleRows_[static_cast<std::size_t>(r)], c, dark);
        setBit(moduleColumns_[static_cast<std::size_t>(c)], r, dark);
    };
    // First copy, around the top-left finder.
    for (int i = 0; i <= 5; ++i) {
        put(i, i, 8);
    }
    put(6, 7, 8);
    put(7, 8, 8);
    put(8, 8, 7);
    for (int i = 9; i <= 14; ++i) {
        put(i, 8, 14 - i);
    }
    // Second copy, split between the other two finders.
    for (int i = 0; i <= 7; ++i) {
        put(i, 8, n - 1 - i);
    }
    for (int i = 8; i <= 14; ++i) {
        put(i, n - 15 + i, 8);
    }
    setBit(moduleRows_[static_cast<std::size_t>(n - 8)], 8, true);
    setBit(moduleColumns_[8], n - 8, true);
}

void CQrEncoder::placeVersionInfo() {
    if (version_ < 7) {
        return;
    }
    const int n = size_;
    const int bits = detail::versionBits(version_);
    for (int i = 0; i < 6; ++i) {
        for (int k = 0; k < 3; ++k) {
            const bool dark = (bits >> (3 * i + k)) & 1;
            const int far = n - 11 + k;
            setBit(moduleRows_[static_cast<std::size_t>(i)], far, dark);
            setBit(moduleColumns_[static_cast<std::size_t>(far)], i, dark);
            setBit(moduleRows_[static_cast<std::size_t>(far)], i, dark);
            setBit(moduleColumns_[static_cast<std::size_t>(i)], far, dark);
        }
    }
}

bool CQrEncoder::Module(int row, int column) const {
    return testBit(moduleRows_[static_cast<std::size_t>(row)], column);
}

int CQrEncoder::FormatBits() const {
    return detail::formatBits(mask_);
}

} // namespace glyphor::qr
