#include "qr_detail_p.h"

#include <algorithm>
#include <bit>
#include <cstdlib>

namespace glyphor::qr::detail {
namespace {

// GF(256) with the polynomial x^8 + x^4 + x^3 + x^2 + 1 and generator 2.
struct GaloisField {
    std::array<std::uint8_t, 256> exp{}; // exp[i] = 2^i, exp[255] = 1
    std::array<std::uint8_t, 256> log{}; // log[exp[i]] = i; log[0] unused
};

constexpr GaloisField makeField() {
    GaloisField field;
    unsigned value = 1;
    for (int i = 0; i < 255; ++i) {
        field.exp[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value);
        field.log[value] = static_cast<std::uint8_t>(i);
        value <<= 1;
        if (value & 0x100U) {
            value ^= 0x11DU;
        }
    }
    field.exp[255] = 1;
    return field;
}
constexpr GaloisField kField = makeField();

constexpr std::uint8_t multiply(std::uint8_t a, std::uint8_t b) {
    if (a == 0 || b == 0) {
        return 0;
    }
    return kField.exp[(kField.log[a] + kField.log[b]) % 255];
}

// Generator (x - 2^0)(x - 2^1)...(x - 2^(e-1)) without its leading 1, highest term first.
struct Generator {
    std::array<std::uint8_t, kMaxEccPerBlock> coefficients{};
};

constexpr Generator makeGenerator(int eccCount) {
    Generator g;
    auto& c = g.coefficients;
    // Start from the polynomial 1 and multiply in one factor at a time; c holds the lower
    // terms of the running product, c[e-1] the constant.
    c[static_cast<std::size_t>(eccCount - 1)] = 1;
    std::uint8_t root = 1;
    for (int i = 0; i < eccCount; ++i) {
        for (int j = 0; j < eccCount; ++j) {
            const auto jj = static_cast<std::size_t>(j);
            c[jj] = multiply(c[jj], root);
            if (j + 1 < eccCount) {
                c[jj] ^= c[jj + 1];
            }
        }
        root = multiply(root, 2);
    }
    return g;
}

// Every count from 7 to 30 (the levels use 13 of them); the rest stay empty.
constexpr std::array<Generator, kMaxEccPerBlock + 1> makeGenerators() {
    std::array<Generator, kMaxEccPerBlock + 1> all{};
    for (int e = 7; e <= kMaxEccPerBlock; ++e) {
        all[static_cast<std::size_t>(e)] = makeGenerator(e);
    }
    return all;
}
constexpr std::array<Generator, kMaxEccPerBlock + 1> kGenerators = makeGenerators();

// Every byte of x times 2 in the field.
constexpr std::uint64_t timesTwo(std::uint64_t x) {
    const std::uint64_t high = x & 0x8080808080808080ULL;
    return ((x & 0x7F7F7F7F7F7F7F7FULL) << 1) ^ ((high >> 7) * 0x1D);
}

// Mask patterns repeat every 12 rows and every 12 columns (the periods are 2, 3, 4 and 6), so
// the pattern of row i is kRowPatterns[mask][i % 12] and that of column j
// kColumnPatterns[mask][j % 12], both spelled out over all 192 bit places.
using PatternTable = std::array<std::array<ModuleRow, 12>, kMaskCount>;

constexpr bool maskHolds(int mask, int i, int j) {
    switch (mask) {
    case 0:
        return (i + j) % 2 == 0;
    case 1:
        return i % 2 == 0;
    case 2:
        return j % 3 == 0;
    case 3:
        return (i + j) % 3 == 0;
    case 4:
        return (i / 2 + j / 3) % 2 == 0;
    case 5:
        return (i * j) % 2 + (i * j) % 3 == 0;
    case 6:
        return ((i * j) % 2 + (i * j) % 3) % 2 == 0;
    default:
        return ((i + j) % 2 + (i * j) % 3) % 2 == 0;
    }
}

constexpr PatternTable makePatterns(bool byColumn) {
    PatternTable table{};
    for (int m = 0; m < kMaskCount; ++m) {
        for (int r = 0; r < 12; ++r) {
            ModuleRow& row = table[static_cast<std::size_t>(m)][static_cast<std::size_t>(r)];
            for (int k = 0; k < 192; ++k) {
                const bool inverted = byColumn ? maskHolds(m, k, r) : maskHolds(m, r, k);
                if (inverted) {
                    row.words[static_cast<std::size_t>(k >> 6)] |= std::uint64_t{1} << (k & 63);
                }
            }
        }
    }
    return table;
}
constexpr PatternTable kRowPatterns = makePatterns(false);
constexpr PatternTable kColumnPatterns = makePatterns(true);

// A line of W words (W = 1 up to 64 modules a side, 2 up to 128, 3 beyond), so that small
// symbols do not pay for the words of the largest. Bits at and above the symbol size are kept
// zero by callers except where noted.
template <int W> struct Bits { std::uint64_t w[W]; };
template <int W> [[gnu::always_inline]] inline Bits<W> load(const ModuleRow& r) {
    Bits<W> out;
    for (int k = 0; k < W; ++k) {
        out.w[k] = r.words[static_cast<std::size_t>(k)];
    }
    return out;
}
template <int W> [[gnu::always_inline]] inline Bits<W> operator&(Bits<W> a, Bits<W> b) {
    for (int k = 0; k < W; ++k) {
        a.w[k] &= b.w[k];
    }
    return a;
}
template <int W> [[gnu::always_inline]] inline Bits<W> operator^(Bits<W> a, Bits<W> b) {
    for (int k = 0; k < W; ++k) {
        a.w[k] ^= b.w[k];
    }
    return a;
}
template <int W> [[gnu::always_inline]] inline Bits<W> operator~(Bits<W> a) {
    for (int k = 0; k < W; ++k) {
        a.w[k] = ~a.w[k];
    }
    return a;
}
// Bit k of the result is bit k + s of a (0 < s < 64).
template <int W> [[gnu::always_inline]] inline Bits<W> down(Bits<W> a, int s) {
    Bits<W> out;
    for (int k = 0; k < W; ++k) {
        out.w[k] = (a.w[k] >> s) | (k + 1 < W ? a.w[k + 1 < W ? k + 1 : k] << (64 - s) : 0);
    }
    return out;
}
// Bit k of the result is bit k - 1 of a.
template <int W> [[gnu::always_inline]] inline Bits<W> upOne(Bits<W> a) {
    Bits<W> out;
    for (int k = 0; k < W; ++k) {
        out.w[k] = (a.w[k] << 1) | (k > 0 ? a.w[k > 0 ? k - 1 : 0] >> 63 : 0);
    }
    return out;
}
template <int W> [[gnu::always_inline]] inline int count(Bits<W> a) {
    int n = 0;
    for (int k = 0; k < W; ++k) {
        n += std::popcount(a.w[k]);
    }
    return n;
}

// The low n bits set.
template <int W> Bits<W> lowBits(int n) {
    Bits<W> out;
    for (int k = 0; k < W; ++k) {
        const int bits = n - 64 * k;
        out.w[k] = bits <= 0 ? 0 : bits >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
    }
    return out;
}

// Runs of five or more (length - 2 each) and 1011101 sequences (40 each) in one line. same
// receives, for the square rule, where modules k and k+1 are equal.
template <int W>
[[gnu::always_inline]] inline int scoreLine(Bits<W> line, Bits<W> firstPairs, Bits<W>& same) {
    const Bits<W> next = down(line, 1);
    same = ~(line ^ next) & firstPairs;
    // four[k]: modules k..k+4 are equal, i.e. k starts a window of five inside a run.
    const Bits<W> two = same & down(same, 1);
    const Bits<W> four = two & down(two, 2);
    // A run of L >= 5 modules has L - 4 such windows and exactly one of them begins the run;
    // L - 2 = windows + 2 * beginnings.
    const Bits<W> beginnings = four & ~upOne(same);
    // 1011101 is "10" at k, "111" at k + 2 and "01" at k + 5. Bits past the symbol are
    // light, so a match needing a dark module there cannot occur.
    const Bits<W> three = line & next & down(line, 2);
    const Bits<W> finder = line & ~next & down(three, 2) & down(~line & next, 5);
    return count(four) + 2 * count(beginnings) + 40 * count(finder);
}

// Each 2x2 square of one colour whose top left module is in the row above; sameAbove is that
// row's `same` from scoreLine.
template <int W>
[[gnu::always_inline]] inline int countSquares(Bits<W> above, Bits<W> below, Bits<W> sameAbove) {
    const Bits<W> sameVertically = ~(above ^ below);
    return count(sameVertically & down(sameVertically, 1) & sameAbove);
}

int darkPenalty(int dark, int size) {
    return std::abs((200 * dark / size) / size - 100);
}

// Masks each line as it is read, so no candidate symbol is ever stored.
template <int W>
[[gnu::always_inline]] inline void
scoreAllMasks(std::span<const ModuleRow> rows, std::span<const ModuleRow> columns,
              std::span<const ModuleRow> free, int size, std::array<int, kMaskCount>& scores) {
    const Bits<W> pairs = lowBits<W>(size - 1);
    for (int m = 0; m < kMaskCount; ++m) {
        const auto& rowPattern = kRowPatterns[static_cast<std::size_t>(m)];
        const auto& columnPattern = kColumnPatterns[static_cast<std::size_t>(m)];
        int score = 0;
        int dark = 0;
        Bits<W> above{};
        Bits<W> sameAbove{};
        std::size_t phase = 0; // i % 12
        for (int i = 0; i < size; ++i) {
            const auto at = static_cast<std::size_t>(i);
            const Bits<W> data = load<W>(free[at]);
            const Bits<W> row = load<W>(rows[at]) ^ (load<W>(rowPattern[phase]) & data);
            const Bits<W> column = load<W>(columns[at]) ^ (load<W>(columnPattern[phase]) & data);
            phase = phase == 11 ? 0 : phase + 1;
            Bits<W> same;
            Bits<W> unused;
            score += scoreLine(row, pairs, same) + scoreLine(column, pairs, unused);
            dark += count(row);
            if (i > 0) {
                score += 3 * countSquares(above, row, sameAbove);
            }
            above = row;
            sameAbove = same;
        }
        scores[static_cast<std::size_t>(m)] = score + darkPenalty(dark, size);
    }
}

int wordsFor(int size) {
    return (size + 63) / 64;
}

// Bit k of a[j] trades places with bit j of a[k].
void transpose64(std::array<std::uint64_t, 64>& a) {
    std::uint64_t m = 0x00000000FFFFFFFFULL;
    for (int j = 32; j != 0; j >>= 1, m ^= (m << j)) {
        for (int k = 0; k < 64; k = ((k | j) + 1) & ~j) {
            const auto lo = static_cast<std::size_t>(k);
            const auto hi = static_cast<std::size_t>(k | j);
            const std::uint64_t t = ((a[lo] >> j) ^ a[hi]) & m;
            a[hi] ^= t;
            a[lo] ^= t << j;
        }
    }
}

} // namespace

int chooseVersion(std::size_t length, Ecc ecc, bool utf8Eci) {
    for (int v = kMinVersion; v <= kMaxVersion; ++v) {
        if (length <= static_cast<std::size_t>(byteCapacity(v, ecc, utf8Eci))) {
            return v;
        }
    }
    return 0;
}

AlignmentCentres alignmentCentres(int version) {
    AlignmentCentres centres;
    if (version < 2) {
        return centres;
    }
    // Evenly spaced from the far side, with an even step; the first centre is always 6.
    const int count = version / 7 + 2;
    const int step = version == 32 ? 26 : (version * 4 + count * 2 + 1) / (count * 2 - 2) * 2;
    centres.count = count;
    centres.coordinates[0] = 6;
    const int last = 4 * version + 17 - 7;
    for (int k = 1; k < count; ++k) {
        centres.coordinates[static_cast<std::size_t>(count - k)] = last - (k - 1) * step;
    }
    return centres;
}

void makeEccTable(int eccCount, EccTable& table) {
    table.eccCount = eccCount;
    const auto& g = kGenerators[static_cast<std::size_t>(eccCount)].coefficients;
    // Multiplying by a field element is linear: the powers of two by doubling, every other
    // factor as the XOR of the rows of its bits.
    std::array<std::array<std::uint64_t, 4>, 8> powers{};
    for (int j = 0; j < eccCount; ++j) {
        powers[0][static_cast<std::size_t>(j / 8)] |= std::uint64_t{g[static_cast<std::size_t>(j)]}
                                                      << (56 - 8 * (j % 8));
    }
    for (std::size_t b = 1; b < 8; ++b) {
        for (std::size_t w = 0; w < 4; ++w) {
            powers[b][w] = timesTwo(powers[b - 1][w]);
        }
    }
    table.low[0] = {};
    table.high[0] = {};
    for (std::size_t f = 1; f < 16; ++f) {
        const std::size_t rest = f & (f - 1);
        const auto bit = static_cast<std::size_t>(std::countr_zero(f));
        for (std::size_t w = 0; w < 4; ++w) {
            table.low[f][w] = table.low[rest][w] ^ powers[bit][w];
            table.high[f][w] = table.high[rest][w] ^ powers[bit + 4][w];
        }
    }
}

void computeEcc(std::span<const std::uint8_t> data, std::span<std::uint8_t> ecc,
                const EccTable& table) {
    // The remainder, highest term in the top byte of r0; its bytes past eccCount stay zero.
    std::uint64_t r0 = 0;
    std::uint64_t r1 = 0;
    std::uint64_t r2 = 0;
    std::uint64_t r3 = 0;
    for (const std::uint8_t d : data) {
        const auto factor = static_cast<unsigned>(d ^ (r0 >> 56));
        const auto& lo = table.low[factor & 15];
        const auto& hi = table.high[factor >> 4];
        r0 = ((r0 << 8) | (r1 >> 56)) ^ lo[0] ^ hi[0];
        r1 = ((r1 << 8) | (r2 >> 56)) ^ lo[1] ^ hi[1];
        r2 = ((r2 << 8) | (r3 >> 56)) ^ lo[2] ^ hi[2];
        r3 = (r3 << 8) ^ lo[3] ^ hi[3];
    }
    const std::uint64_t r[4] = {r0, r1, r2, r3};
    for (std::size_t j = 0; j < ecc.size(); ++j) {
        ecc[j] = static_cast<std::uint8_t>(r[j / 8] >> (56 - 8 * (j % 8)));
    }
}

void computeEcc(std::span<const std::uint8_t> data, std::span<std::uint8_t> ecc) {
    EccTable table;
    makeEccTable(static_cast<int>(ecc.size()), table);
    computeEcc(data, ecc, table);
}

bool maskCondition(int mask, int i, int j) {
    return maskHolds(mask, i, j);
}

const std::array<ModuleRow, 12>& rowPatterns(int mask) {
    return kRowPatterns[static_cast<std::size_t>(std::clamp(mask, 0, kMaskCount - 1))];
}
const std::array<ModuleRow, 12>& columnPatterns(int mask) {
    return kColumnPatterns[static_cast<std::size_t>(std::clamp(mask, 0, kMaskCount - 1))];
}

// Most of an encode is spent scoring, mostly counting bits: where the processor has a
// population count instruction, a copy built for it is chosen when the program loads.
#if defined(__x86_64__) && defined(__GNUC__)
#define GLYPHOR_POPCNT_CLONES __attribute__((target_clones("popcnt", "default")))
#else
#define GLYPHOR_POPCNT_CLONES
#endif

GLYPHOR_POPCNT_CLONES
void scoreMasks(std::span<const ModuleRow> rows, std::span<const ModuleRow> columns,
                std::span<const ModuleRow> free, int size, std::array<int, kMaskCount>& scores) {
    switch (wordsFor(size)) {
    case 1:
        scoreAllMasks<1>(rows, columns, free, size, scores);
        break;
    case 2:
        scoreAllMasks<2>(rows, columns, free, size, scores);
        break;
    default:
        scoreAllMasks<3>(rows, columns, free, size, scores);
        break;
    }
}

void transpose(std::span<const ModuleRow> in, std::span<ModuleRow> out, int size) {
    const int words = wordsFor(size);
    std::array<std::uint64_t, 64> block;
    for (int inWord = 0; inWord < words; ++inWord) {
        for (int outWord = 0; outWord < words; ++outWord) {
            for (int t = 0; t < 64; ++t) {
                const int line = 64 * outWord + t;
                block[static_cast<std::size_t>(t)] =
                    line < size
                        ? in[static_cast<std::size_t>(line)].words[static_cast<std::size_t>(inWord)]
                        : 0;
            }
            transpose64(block);
            for (int k = 0; k < 64; ++k) {
                const int line = 64 * inWord + k;
                if (line < size) {
                    out[static_cast<std::size_t>(line)].words[static_cast<std::size_t>(outWord)] =
                        block[static_cast<std::size_t>(k)];
                }
            }
        }
    }
    for (int line = 0; line < size; ++line) {
        for (int w = words; w < 3; ++w) {
            out[static_cast<std::size_t>(line)].words[static_cast<std::size_t>(w)] = 0;
        }
    }
}

std::optional<std::size_t> utf16ToUtf8(const char16_t* text, std::span<std::uint8_t> out) {
    std::size_t n = 0;
    auto put = [&](std::uint32_t b) {
        if (n < out.size()) {
            out[n] = static_cast<std::uint8_t>(b);
        }
        ++n;
    };
    for (const char16_t* p = text; *p != 0; ++p) {
        std::uint32_t c = *p;
        if (c >= 0xD800 && c <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<std::uint32_t>(p[1]) - 0xDC00);
            ++p;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        if (c < 0x80) {
            put(c);
        } else if (c < 0x800) {
            put(0xC0 | (c >> 6));
            put(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            put(0xE0 | (c >> 12));
            put(0x80 | ((c >> 6) & 0x3F));
            put(0x80 | (c & 0x3F));
        } else {
            put(0xF0 | (c >> 18));
            put(0x80 | ((c >> 12) & 0x3F));
            put(0x80 | ((c >> 6) & 0x3F));
            put(0x80 | (c & 0x3F));
        }
    }
    if (n > out.size()) {
        return std::nullopt;
    }
    return n;
}

int formatBits(Ecc ecc, int mask) {
    // The level's two bits: L 01, M 00, Q 11, H 10.
    constexpr int kLevelBits[] = {1, 0, 3, 2};
    const int data = ((kLevelBits[levelIndex(ecc)] << 3) | mask) << 10;
    int remainder = data;
    for (int b = 14; b >= 10; --b) {
        if (remainder & (1 << b)) {
            remainder ^= 0x537 << (b - 10);
        }
    }
    return (data | remainder) ^ 0x5412;
}

bool isNonAsciiUtf8(std::span<const std::uint8_t> bytes) {
    bool nonAscii = false;
    for (std::size_t i = 0; i < bytes.size();) {
        const std::uint8_t lead = bytes[i];
        if (lead < 0x80) {
            ++i;
            continue;
        }
        nonAscii = true;
        std::size_t length = 0;
        std::uint8_t low = 0x80;  // bounds of the second byte: no overlong forms, no
        std::uint8_t high = 0xBF; // surrogates, nothing past U+10FFFF
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            low = lead == 0xE0 ? 0xA0 : 0x80;
            high = lead == 0xED ? 0x9F : 0xBF;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            low = lead == 0xF0 ? 0x90 : 0x80;
            high = lead == 0xF4 ? 0x8F : 0xBF;
        } else {
            return false;
        }
        if (i + length > bytes.size() || bytes[i + 1] < low || bytes[i + 1] > high) {
            return false;
        }
        for (std::size_t k = 2; k < length; ++k) {
            if ((bytes[i + k] & 0xC0) != 0x80) {
                return false;
            }
        }
        i += length;
    }
    return nonAscii;
}

int versionBits(int version) {
    const int data = version << 12;
    int remainder = data;
    for (int b = 17; b >= 12; --b) {
        if (remainder & (1 << b)) {
            remainder ^= 0x1F25 << (b - 12);
        }
    }
    return data | remainder;
}

} // namespace glyphor::qr::detail
