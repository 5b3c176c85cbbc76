#include "glyphor/qr/qr_encoder.h"

#include "qr_detail_p.h"

#include <algorithm>
#include <bit>
#include <cerrno>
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
// The assignment number of UTF-8, written in one byte (numbers below 128 take the short form).
constexpr std::uint32_t kUtf8Designator = 26;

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

// 64 bits of the stream from bit `position` on, the first in the top bit. The stream must
// have 9 readable bytes from position / 8.
std::uint64_t fetchBits(const std::uint8_t* stream, std::size_t position) {
    const std::uint8_t* at = stream + position / 8;
    std::uint64_t word = 0;
    for (int k = 0; k < 8; ++k) {
        word = (word << 8) | at[k];
    }
    const unsigned shift = position % 8;
    return shift == 0 ? word : (word << shift) | (at[8] >> (8 - shift));
}

// Bits 0, 2, 4, ... of x as bits 0, 1, 2, ... of the result.
std::uint64_t compactEvenBits(std::uint64_t x) {
    x &= 0x5555555555555555ULL;
    x = (x | (x >> 1)) & 0x3333333333333333ULL;
    x = (x | (x >> 2)) & 0x0F0F0F0F0F0F0F0FULL;
    x = (x | (x >> 4)) & 0x00FF00FF00FF00FFULL;
    x = (x | (x >> 8)) & 0x0000FFFF0000FFFFULL;
    return (x | (x >> 16)) & 0x00000000FFFFFFFFULL;
}

// The low 32 bits in reverse order.
std::uint64_t reverse32(std::uint64_t x) {
    auto v = static_cast<std::uint32_t>(x);
    v = ((v >> 1) & 0x55555555U) | ((v & 0x55555555U) << 1);
    v = ((v >> 2) & 0x33333333U) | ((v & 0x33333333U) << 2);
    v = ((v >> 4) & 0x0F0F0F0FU) | ((v & 0x0F0F0F0FU) << 4);
    return __builtin_bswap32(v);
}

// ORs the 32-bit value into line with its bit 0 on bit `at` (at may be negative: the bits
// below 0 are dropped).
void orBitsAt(ModuleRow& line, std::uint64_t value, int at) {
    if (at < 0) {
        value >>= -at;
        at = 0;
    }
    const auto word = static_cast<std::size_t>(at >> 6);
    const int offset = at & 63;
    line.words[word] |= value << offset;
    if (offset > 32 && word + 1 < 3) {
        line.words[word + 1] |= value >> (64 - offset);
    }
}

// Clears bits [from, from + count) of line (count at most 64).
void clearBits(ModuleRow& line, int from, int count) {
    for (int at = from; at < from + count;) {
        const auto word = static_cast<std::size_t>(at >> 6);
        const int offset = at & 63;
        const int here = std::min(64 - offset, from + count - at);
        const std::uint64_t bits = here == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << here) - 1;
        line.words[word] &= ~(bits << offset);
        at += here;
    }
}

// How many bits are set from bit `from` upwards (downwards) without a gap.
int onesUpFrom(const ModuleRow& line, int from) {
    int count = 0;
    for (int at = from; at < 192;) {
        const int offset = at & 63;
        const std::uint64_t gaps = ~(line.words[static_cast<std::size_t>(at >> 6)] >> offset);
        const int room = 64 - offset;
        const int ones = gaps == 0 ? room : std::min(std::countr_zero(gaps), room);
        count += ones;
        if (ones < room) {
            break;
        }
        at += ones;
    }
    return count;
}
int onesDownFrom(const ModuleRow& line, int from) {
    int count = 0;
    for (int at = from; at >= 0;) {
        const int offset = at & 63;
        const std::uint64_t gaps =
            ~(line.words[static_cast<std::size_t>(at >> 6)] << (63 - offset));
        const int room = offset + 1;
        const int ones = gaps == 0 ? room : std::min(std::countl_zero(gaps), room);
        count += ones;
        if (ones < room) {
            break;
        }
        at -= ones;
    }
    return count;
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
    return length && encodeText(*length);
}

bool CQrEncoder::EncodeWideText(const char16_t* text) {
    const auto length = detail::utf16ToUtf8(text, std::span(scratch_).first(kMaxDataBytes + 1));
    return length && encodeText(*length);
}

bool CQrEncoder::EncodeNarrowString(std::string text) {
    return EncodeAnsiText(text.c_str());
}

bool CQrEncoder::EncodeBytes(std::span<const std::uint8_t> bytes, int mask) {
    return EncodeBytes(bytes, EncodeOptions{Ecc::Low, mask, Eci::None});
}

bool CQrEncoder::EncodeBytes(std::span<const std::uint8_t> bytes, const EncodeOptions& options) {
    if (bytes.size() > static_cast<std::size_t>(kMaxDataBytes)) {
        return false;
    }
    std::copy(bytes.begin(), bytes.end(), scratch_.begin());
    return encodeFromScratch(bytes.size(), options);
}

bool CQrEncoder::encodeText(std::size_t length) {
    return encodeFromScratch(length, EncodeOptions{Ecc::Low, kAutoMask, Eci::Auto});
}

bool CQrEncoder::encodeFromScratch(std::size_t length, const EncodeOptions& options) {
    if (options.mask < kAutoMask || options.mask >= kMaskCount) {
        return false;
    }
    bool eci = options.eci == Eci::Utf8;
    if (options.eci == Eci::Auto) {
        // Falls back to the bytes alone for the few lengths the designator would push past
        // version 40: a symbol a reader may misread beats none at all.
        eci = detail::isNonAsciiUtf8(std::span(scratch_).first(length)) &&
              detail::chooseVersion(length, options.ecc, true) != 0;
    }
    const int version = detail::chooseVersion(length, options.ecc, eci);
    if (version == 0) {
        return false;
    }
    std::copy_n(scratch_.begin(), length, data_.begin());
    data_[length] = 0;
    dataLength_ = length;
    version_ = version;
    size_ = 4 * version + 17;
    ecc_ = options.ecc;
    utf8Eci_ = eci;

    buildCodewords();
    placeFunctionPatterns();
    placeDataBits();
    detail::transpose(std::span(moduleColumns_).first(static_cast<std::size_t>(size_)),
                      std::span(moduleRows_).first(static_cast<std::size_t>(size_)), size_);
    selectAndApplyMask(options.mask);
    placeFormatInfo();
    placeVersionInfo();
    return true;
}

void CQrEncoder::buildCodewords() {
    const int dataCount = detail::dataCodewords(version_, ecc_);
    const int blocks = detail::blockCount(version_, ecc_);
    const int eccCount = detail::eccPerBlock(version_, ecc_);
    const int total = detail::kTotalCodewords[static_cast<std::size_t>(version_)];

    // The data codewords in block order: designator, mode, count, payload, terminator, pads.
    std::array<std::uint8_t, kMaxCodewords> stream;
    BitWriter writer{std::span(stream).first(static_cast<std::size_t>(dataCount))};
    if (utf8Eci_) {
        writer.put(0b0111, 4);
        writer.put(kUtf8Designator, 8);
    }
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
    std::array<std::uint8_t, detail::kMaxEccPerBlock * detail::kMaxBlocks> ecc;
    detail::EccTable table;
    detail::makeEccTable(eccCount, table);
    std::size_t offset = 0;
    for (int b = 0; b < blocks; ++b) {
        const auto blockData = static_cast<std::size_t>(shortData + (b < shortBlocks ? 0 : 1));
        detail::computeEcc(std::span(stream).subspan(offset, blockData),
                           std::span(ecc).subspan(static_cast<std::size_t>(b * eccCount),
                                                  static_cast<std::size_t>(eccCount)),
                           table);
        offset += blockData;
    }

    // Interleave: codeword i of every block in turn, data first, then error correction; the
    // extra data codeword of the long blocks comes after all blocks' shared ones.
    std::size_t start = 0;
    const auto stride = static_cast<std::size_t>(blocks);
    const auto shared = static_cast<std::size_t>(shortData);
    for (std::size_t b = 0; b < stride; ++b) {
        for (std::size_t i = 0; i < shared; ++i) {
            codewords_[i * stride + b] = stream[start + i];
        }
        start += shared;
        if (b >= static_cast<std::size_t>(shortBlocks)) {
            codewords_[shared * stride + b - static_cast<std::size_t>(shortBlocks)] =
                stream[start++];
        }
    }
    const auto eccBytes = static_cast<std::size_t>(eccCount);
    for (std::size_t b = 0; b < stride; ++b) {
        for (std::size_t i = 0; i < eccBytes; ++i) {
            codewords_[static_cast<std::size_t>(dataCount) + i * stride + b] =
                ecc[b * eccBytes + i];
        }
    }
    const std::size_t out = static_cast<std::size_t>(total);
    codewordCount_ = out;
    std::fill_n(codewords_.begin() + static_cast<long>(out), 16, std::uint8_t{0});
}

void CQrEncoder::placeFunctionPatterns() {
    const int n = size_;
    ModuleRow all;
    for (std::size_t w = 0; w < 3; ++w) {
        const int bits = n - 64 * static_cast<int>(w);
        all.words[w] = bits <= 0    ? 0
                       : bits >= 64 ? ~std::uint64_t{0}
                                    : (std::uint64_t{1} << bits) - 1;
    }
    std::fill_n(free_.begin(), n, all);
    std::fill_n(moduleColumns_.begin(), n, ModuleRow{});
    auto row = [this](int r) -> ModuleRow& { return free_[static_cast<std::size_t>(r)]; };
    auto column = [this](int c) -> ModuleRow& {
        return moduleColumns_[static_cast<std::size_t>(c)];
    };

    // Finders with their light separators: 8 x 8 in three corners. The patterns are symmetric,
    // so column k of a finder (or an alignment pattern) reads as its row k.
    for (int r = 0; r < 8; ++r) {
        clearBits(row(r), 0, 8);
        clearBits(row(r), n - 8, 8);
        clearBits(row(n - 1 - r), 0, 8);
    }
    for (int k = 0; k < 7; ++k) {
        orBitsAt(column(k), kFinder[k], 0);
        orBitsAt(column(k), kFinder[k], n - 7);
        orBitsAt(column(n - 7 + k), kFinder[k], 0);
    }
    // Alignment patterns at every pair of centres except the three under the finders.
    const auto centres = detail::alignmentCentres(version_);
    for (int a = 0; a < centres.count; ++a) {
        for (int b = 0; b < centres.count; ++b) {
            const int r = centres.coordinates[static_cast<std::size_t>(a)];
            const int c = centres.coordinates[static_cast<std::size_t>(b)];
            if (!testBit(row(r), c)) {
                continue;
            }
            for (int k = 0; k < 5; ++k) {
                clearBits(row(r - 2 + k), c - 2, 5);
                orBitsAt(column(c - 2 + k), kAlignment[k], r - 2);
            }
        }
    }
    // Timing lines between the finders, dark on even places; where an alignment pattern
    // crosses them they agree with it.
    clearBits(row(6), 8, n - 16);
    for (int k = 8; k < n - 8; ++k) {
        setBit(row(k), 6, false);
        if (k % 2 == 0) {
            setBit(column(k), 6, true);
            setBit(column(6), k, true);
        }
    }
    // Format areas (light until the mask is known) and the dark module's place.
    clearBits(row(8), 0, 9);
    clearBits(row(8), n - 8, 8);
    for (int k = 0; k < 9; ++k) {
        setBit(row(k), 8, false);
    }
    for (int k = n - 8; k < n; ++k) {
        setBit(row(k), 8, false);
    }
    if (version_ >= 7) {
        for (int k = 0; k < 6; ++k) {
            clearBits(row(k), n - 11, 3);
        }
        for (int k = 0; k < 3; ++k) {
            clearBits(row(n - 11 + k), 0, 6);
        }
    }
}

void CQrEncoder::placeDataBits() {
    const int n = size_;
    // The codeword stream, most significant bit first; past the last codeword it reads zeros,
    // so remainder bits stay light.
    const std::uint8_t* stream = codewords_.data();
    std::size_t position = 0; // in bits
    bool upward = true;
    for (int right = n - 1; right >= 1; right -= 2) {
        if (right == 6) {
            right = 5; // the pair skips the vertical timing line
        }
        ModuleRow& rightColumn = moduleColumns_[static_cast<std::size_t>(right)];
        ModuleRow& leftColumn = moduleColumns_[static_cast<std::size_t>(right - 1)];
        const ModuleRow& rightFree = free_[static_cast<std::size_t>(right)];
        const ModuleRow& leftFree = free_[static_cast<std::size_t>(right - 1)];
        ModuleRow both;
        for (std::size_t w = 0; w < 3; ++w) {
            both.words[w] = rightFree.words[w] & leftFree.words[w];
        }
        // Rows where both modules take data are filled up to 32 at a time from 64 stream bits;
        // the rest (beside function patterns) one module at a time.
        int r = upward ? n - 1 : 0;
        while (r >= 0 && r < n) {
            const int run = upward ? onesDownFrom(both, r) : onesUpFrom(both, r);
            if (run == 0) {
                if (testBit(rightFree, r)) {
                    setBit(rightColumn, r, (fetchBits(stream, position++) >> 63) != 0);
                }
                if (testBit(leftFree, r)) {
                    setBit(leftColumn, r, (fetchBits(stream, position++) >> 63) != 0);
                }
                r += upward ? -1 : 1;
                continue;
            }
            for (int done = 0; done < run;) {
                const int length = std::min(run - done, 32);
                const std::uint64_t bits = fetchBits(stream, position);
                position += static_cast<std::size_t>(2 * length);
                // Visit j of the piece at bit 31 - j: the right module's bits come first.
                std::uint64_t rightBits = compactEvenBits(bits >> 1);
                std::uint64_t leftBits = compactEvenBits(bits);
                const std::uint64_t keep = ~std::uint64_t{0} << (32 - length) & 0xFFFFFFFFULL;
                rightBits &= keep;
                leftBits &= keep;
                if (upward) {
                    // Visit j lands on row first - j, so bit 31 sits on row `first`.
                    const int first = r - done;
                    orBitsAt(rightColumn, rightBits, first - 31);
                    orBitsAt(leftColumn, leftBits, first - 31);
                } else {
                    // Visit j lands on row first + j: reversed, bit 0 sits on row `first`.
                    const int first = r + done;
                    orBitsAt(rightColumn, reverse32(rightBits), first);
                    orBitsAt(leftColumn, reverse32(leftBits), first);
                }
                done += length;
            }
            r += upward ? -run : run;
        }
        upward = !upward;
    }
}

void CQrEncoder::selectAndApplyMask(int forcedMask) {
    const auto n = static_cast<std::size_t>(size_);
    maskScores_.fill(0);
    int chosen = forcedMask;
    if (forcedMask == kAutoMask) {
        detail::scoreMasks(std::span(moduleRows_).first(n), std::span(moduleColumns_).first(n),
                           std::span(free_).first(n), size_, maskScores_);
        // The lowest score; ties keep the lower mask.
        chosen = static_cast<int>(std::min_element(maskScores_.begin(), maskScores_.end()) -
                                  maskScores_.begin());
    }
    // Masks are XOR on data modules only; the columns are not needed past scoring.
    const auto& patterns = detail::rowPatterns(chosen);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t w = 0; w < 3; ++w) {
            moduleRows_[i].words[w] ^= patterns[i % 12].words[w] & free_[i].words[w];
        }
    }
    mask_ = chosen;
}

void CQrEncoder::placeFormatInfo() {
    const int n = size_;
    const int bits = detail::formatBits(ecc_, mask_);
    auto put = [this, bits](int index, int r, int c) {
        setBit(moduleRows_[static_cast<std::size_t>(r)], c, (bits >> index) & 1);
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
            setBit(moduleRows_[static_cast<std::size_t>(far)], i, dark);
        }
    }
}

bool CQrEncoder::Module(int row, int column) const {
    return testBit(moduleRows_[static_cast<std::size_t>(row)], column);
}

int CQrEncoder::FormatBits() const {
    return detail::formatBits(ecc_, mask_);
}

int MaxDataBytes(Ecc ecc) {
    return detail::byteCapacity(kMaxVersion, ecc);
}

} // namespace glyphor::qr
