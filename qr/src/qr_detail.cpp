#include "glyphor/platform/text.h"
#include "qr_detail_p.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <utility>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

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
// symbols do not pay for the words of the largest. A Word is a std::uint64_t (the line under one
// mask) or Lanes (the line under four masks, one per 64-bit lane, so that every shift and logic
// step serves four candidates). Bits at and above the symbol size are kept zero by callers
// except where noted.
using Lanes = std::uint64_t __attribute__((vector_size(32)));
#if defined(__GNUC__) && !defined(__clang__)
// Lanes pass by value only between helpers that are always inlined into one scorer, so no call
// with a vector argument crosses an ABI boundary.
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

template <typename Word, int W> struct Bits { Word w[W]; };
// One line in every lane (for Lanes), or as it is.
template <typename Word, int W>
[[gnu::always_inline]] inline Bits<Word, W> load(const ModuleRow& r) {
    Bits<Word, W> out;
    for (int k = 0; k < W; ++k) {
        out.w[k] = Word{} + r.words[static_cast<std::size_t>(k)];
    }
    return out;
}
template <typename Word, int W>
[[gnu::always_inline]] inline Bits<Word, W> operator&(Bits<Word, W> a, Bits<Word, W> b) {
    for (int k = 0; k < W; ++k) {
        a.w[k] &= b.w[k];
    }
    return a;
}
template <typename Word, int W>
[[gnu::always_inline]] inline Bits<Word, W> operator^(Bits<Word, W> a, Bits<Word, W> b) {
    for (int k = 0; k < W; ++k) {
        a.w[k] ^= b.w[k];
    }
    return a;
}
template <typename Word, int W>
[[gnu::always_inline]] inline Bits<Word, W> operator~(Bits<Word, W> a) {
    for (int k = 0; k < W; ++k) {
        a.w[k] = ~a.w[k];
    }
    return a;
}
// Bit k of the result is bit k + s of a (0 < s < 64).
template <typename Word, int W>
[[gnu::always_inline]] inline Bits<Word, W> down(Bits<Word, W> a, int s) {
    Bits<Word, W> out;
    for (int k = 0; k < W; ++k) {
        out.w[k] = a.w[k] >> s;
        if (k + 1 < W) {
            out.w[k] |= a.w[k + 1 < W ? k + 1 : k] << (64 - s);
        }
    }
    return out;
}
// Bit k of the result is bit k - 1 of a.
template <typename Word, int W> [[gnu::always_inline]] inline Bits<Word, W> upOne(Bits<Word, W> a) {
    Bits<Word, W> out;
    for (int k = 0; k < W; ++k) {
        out.w[k] = a.w[k] << 1;
        if (k > 0) {
            out.w[k] |= a.w[k > 0 ? k - 1 : 0] >> 63;
        }
    }
    return out;
}

// Set bits of a line: an int for one mask, per lane for four.
template <int W> [[gnu::always_inline]] inline int count(Bits<std::uint64_t, W> a) {
    int n = 0;
    for (int k = 0; k < W; ++k) {
        n += std::popcount(a.w[k]);
    }
    return n;
}
// GCC only: it inlines the helpers into the flattened AVX2 scorer, where clang refuses vector
// arguments between functions built for different processors (its builds, the sanitizer
// passes, score one mask at a time).
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define GLYPHOR_HAS_AVX2_SCORER 1
// Bytes counted through a 16-entry table of nibbles, then summed per lane. Not forced inline:
// the four-mask scorer, built for the same processors, takes it in whole (flatten).
template <int W> [[gnu::target("avx2")]] inline Lanes count(Bits<Lanes, W> a) {
    const __m256i table = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4, //
                                           0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4);
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    __m256i bytes = _mm256_setzero_si256();
    for (int k = 0; k < W; ++k) {
        const auto x = reinterpret_cast<__m256i>(a.w[k]);
        const __m256i low = _mm256_shuffle_epi8(table, _mm256_and_si256(x, nibble));
        const __m256i high =
            _mm256_shuffle_epi8(table, _mm256_and_si256(_mm256_srli_epi16(x, 4), nibble));
        bytes = _mm256_add_epi8(bytes, _mm256_add_epi8(low, high));
    }
    return reinterpret_cast<Lanes>(_mm256_sad_epu8(bytes, _mm256_setzero_si256()));
}
#endif

template <typename Word, int W> Bits<Word, W> lowBits(int n) {
    ModuleRow bits;
    for (std::size_t k = 0; k < 3; ++k) {
        const int left = n - 64 * static_cast<int>(k);
        bits.words[k] = left <= 0    ? 0
                        : left >= 64 ? ~std::uint64_t{0}
                                     : (std::uint64_t{1} << left) - 1;
    }
    return load<Word, W>(bits);
}

// Runs of five or more (length - 2 each) and 1011101 sequences (40 each) in one line. same
// receives, for the square rule, where modules k and k+1 are equal.
template <typename Word, int W>
[[gnu::always_inline]] inline auto scoreLine(Bits<Word, W> line, Bits<Word, W> firstPairs,
                                             Bits<Word, W>& same) {
    const Bits<Word, W> next = down(line, 1);
    same = ~(line ^ next) & firstPairs;
    // four[k]: modules k..k+4 are equal, i.e. k starts a window of five inside a run.
    const Bits<Word, W> two = same & down(same, 1);
    const Bits<Word, W> four = two & down(two, 2);
    // A run of L >= 5 modules has L - 4 such windows and exactly one of them begins the run;
    // L - 2 = windows + 2 * beginnings.
    const Bits<Word, W> beginnings = four & ~upOne(same);
    // 1011101 is "10" at k, "111" at k + 2 and "01" at k + 5. Bits past the symbol are
    // light, so a match needing a dark module there cannot occur.
    const Bits<Word, W> three = line & next & down(line, 2);
    const Bits<Word, W> finder = line & ~next & down(three, 2) & down(~line & next, 5);
    return count(four) + 2 * count(beginnings) + 40 * count(finder);
}

// Each 2x2 square of one colour whose top left module is in the row above; sameAbove is that
// row's `same` from scoreLine.
template <typename Word, int W>
[[gnu::always_inline]] inline auto countSquares(Bits<Word, W> above, Bits<Word, W> below,
                                                Bits<Word, W> sameAbove) {
    const Bits<Word, W> sameVertically = ~(above ^ below);
    return count(sameVertically & down(sameVertically, 1) & sameAbove);
}

int darkPenalty(int dark, int size) {
    return std::abs((200 * dark / size) / size - 100);
}

// Scores the masks whose patterns are given (one per lane for Lanes): rowPattern(phase) and
// columnPattern(phase) give the inversion of row or column i with i % 12 == phase. Masks each
// line as it is read, so no candidate symbol is ever stored. Returns the penalties without the
// dark-module rule, and the dark modules.
template <typename Word, int W, typename RowPattern, typename ColumnPattern>
[[gnu::always_inline]] inline auto scoreLines(std::span<const ModuleRow> rows,
                                              std::span<const ModuleRow> columns,
                                              std::span<const ModuleRow> free, int size,
                                              RowPattern rowPattern, ColumnPattern columnPattern) {
    using Count = decltype(count(Bits<Word, W>{}));
    const auto pairs = lowBits<Word, W>(size - 1);
    Count score{};
    Count dark{};
    Bits<Word, W> above{};
    Bits<Word, W> sameAbove{};
    std::size_t phase = 0; // i % 12
    for (int i = 0; i < size; ++i) {
        const auto at = static_cast<std::size_t>(i);
        const auto data = load<Word, W>(free[at]);
        const auto row = load<Word, W>(rows[at]) ^ (rowPattern(phase) & data);
        const auto column = load<Word, W>(columns[at]) ^ (columnPattern(phase) & data);
        phase = phase == 11 ? 0 : phase + 1;
        Bits<Word, W> same;
        Bits<Word, W> unused;
        score += scoreLine(row, pairs, same) + scoreLine(column, pairs, unused);
        dark += count(row);
        if (i > 0) {
            score += 3 * countSquares(above, row, sameAbove);
        }
        above = row;
        sameAbove = same;
    }
    return std::pair{score, dark};
}

template <int W>
[[gnu::always_inline]] inline void
scoreEachMask(std::span<const ModuleRow> rows, std::span<const ModuleRow> columns,
              std::span<const ModuleRow> free, int size, std::array<int, kMaskCount>& scores) {
    for (std::size_t m = 0; m < kMaskCount; ++m) {
        const auto [score, dark] = scoreLines<std::uint64_t, W>(
            rows, columns, free, size,
            [m](std::size_t phase) { return load<std::uint64_t, W>(kRowPatterns[m][phase]); },
            [m](std::size_t phase) { return load<std::uint64_t, W>(kColumnPatterns[m][phase]); });
        scores[m] = score + darkPenalty(dark, size);
    }
}

#ifdef GLYPHOR_HAS_AVX2_SCORER
constexpr std::size_t kLanes = 4;

// The mask patterns four to a Lanes value: [rows or columns][group][phase][word][lane] holds
// mask 4 * group + lane. Made when compiling: no work when the program starts.
using LaneWords = std::array<std::array<std::uint64_t, kLanes>, 3>;
using PatternLaneWords = std::array<std::array<std::array<LaneWords, 12>, 2>, 2>;
constexpr PatternLaneWords makePatternLanes() {
    PatternLaneWords lanes{};
    for (std::size_t group = 0; group < 2; ++group) {
        for (std::size_t phase = 0; phase < 12; ++phase) {
            for (std::size_t k = 0; k < 3; ++k) {
                for (std::size_t lane = 0; lane < kLanes; ++lane) {
                    const std::size_t mask = kLanes * group + lane;
                    lanes[0][group][phase][k][lane] = kRowPatterns[mask][phase].words[k];
                    lanes[1][group][phase][k][lane] = kColumnPatterns[mask][phase].words[k];
                }
            }
        }
    }
    return lanes;
}
alignas(32) constexpr PatternLaneWords kPatternLanes = makePatternLanes();

template <int W>
[[gnu::always_inline]] inline void scoreFourMasksAtOnce(std::span<const ModuleRow> rows,
                                                        std::span<const ModuleRow> columns,
                                                        std::span<const ModuleRow> free, int size,
                                                        std::array<int, kMaskCount>& scores) {
    auto lanesOf = [](const LaneWords& words) {
        Bits<Lanes, W> out;
        for (int k = 0; k < W; ++k) {
            std::memcpy(&out.w[k], words[static_cast<std::size_t>(k)].data(), sizeof(Lanes));
        }
        return out;
    };
    for (std::size_t group = 0; group < 2; ++group) {
        const auto [score, dark] = scoreLines<Lanes, W>(
            rows, columns, free, size,
            [&](std::size_t phase) { return lanesOf(kPatternLanes[0][group][phase]); },
            [&](std::size_t phase) { return lanesOf(kPatternLanes[1][group][phase]); });
        for (std::size_t lane = 0; lane < kLanes; ++lane) {
            scores[kLanes * group + lane] =
                static_cast<int>(score[lane]) + darkPenalty(static_cast<int>(dark[lane]), size);
        }
    }
}
#endif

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

// Most of an encode is spent scoring, mostly shifting and counting bits. Where the processor
// has 256-bit vectors four masks are scored at once (up to version 27); otherwise one at a time,
// in a copy built for the population count instruction where there is one. Not under
// ThreadSanitizer: the copy is chosen by a resolver the dynamic loader runs before the
// sanitizer's runtime is up, and the instrumented resolver crashes there.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define GLYPHOR_QR_THREAD_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define GLYPHOR_QR_THREAD_SANITIZER 1
#endif
#if defined(__x86_64__) && defined(__GNUC__) && !defined(GLYPHOR_QR_THREAD_SANITIZER)
__attribute__((target_clones("popcnt", "default")))
#endif
void scoreMasksOneByOne(std::span<const ModuleRow> rows, std::span<const ModuleRow> columns,
                        std::span<const ModuleRow> free, int size,
                        std::array<int, kMaskCount>& scores) {
    switch (wordsFor(size)) {
    case 1:
        scoreEachMask<1>(rows, columns, free, size, scores);
        break;
    case 2:
        scoreEachMask<2>(rows, columns, free, size, scores);
        break;
    default:
        scoreEachMask<3>(rows, columns, free, size, scores);
        break;
    }
}

#ifdef GLYPHOR_HAS_AVX2_SCORER
// Symbols of up to 128 modules a side; beyond, the three-word lines of four masks need more
// than the processor's 16 vector registers, and one mask at a time is quicker.
[[gnu::target("avx2"), gnu::flatten]] void
scoreMasksFourAtOnce(std::span<const ModuleRow> rows, std::span<const ModuleRow> columns,
                     std::span<const ModuleRow> free, int size,
                     std::array<int, kMaskCount>& scores) {
    if (wordsFor(size) == 1) {
        scoreFourMasksAtOnce<1>(rows, columns, free, size, scores);
    } else {
        scoreFourMasksAtOnce<2>(rows, columns, free, size, scores);
    }
}
#endif

void scoreMasks(std::span<const ModuleRow> rows, std::span<const ModuleRow> columns,
                std::span<const ModuleRow> free, int size, std::array<int, kMaskCount>& scores,
                ScoringPath path) {
#ifdef GLYPHOR_HAS_AVX2_SCORER
    if (path == ScoringPath::Fastest && wordsFor(size) <= 2 && __builtin_cpu_supports("avx2")) {
        scoreMasksFourAtOnce(rows, columns, free, size, scores);
        return;
    }
#endif
    (void)path;
    scoreMasksOneByOne(rows, columns, free, size, scores);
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
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return std::any_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b >= 0x80; }) &&
           platform::isWellFormedUtf8(text);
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
