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
    std::array<std::uint8_t, 30> coefficients{};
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

// Only these error-correction counts occur at level L.
constexpr std::array<int, 9> kEccCounts = {7, 10, 15, 18, 20, 22, 24, 26, 28};
constexpr std::array<Generator, 31> makeGenerators() {
    std::array<Generator, 31> all{};
    for (int e : kEccCounts) {
        all[static_cast<std::size_t>(e)] = makeGenerator(e);
    }
    all[30] = makeGenerator(30);
    return all;
}
constexpr std::array<Generator, 31> kGenerators = makeGenerators();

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

// Word-wise operations on rows; bits at and above the symbol size are kept zero by callers
// except where noted.
struct Bits {
    std::uint64_t w0, w1, w2;
};
inline Bits load(const ModuleRow& r) {
    return {r.words[0], r.words[1], r.words[2]};
}
inline Bits operator&(Bits a, Bits b) {
    return {a.w0 & b.w0, a.w1 & b.w1, a.w2 & b.w2};
}
inline Bits operator^(Bits a, Bits b) {
    return {a.w0 ^ b.w0, a.w1 ^ b.w1, a.w2 ^ b.w2};
}
inline Bits operator~(Bits a) {
    return {~a.w0, ~a.w1, ~a.w2};
}
// Bit k of the result is bit k + s of a (0 < s < 64).
inline Bits down(Bits a, int s) {
    return {(a.w0 >> s) | (a.w1 << (64 - s)), (a.w1 >> s) | (a.w2 << (64 - s)), a.w2 >> s};
}
// Bit k of the result is bit k - 1 of a.
inline Bits upOne(Bits a) {
    return {a.w0 << 1, (a.w1 << 1) | (a.w0 >> 63), (a.w2 << 1) | (a.w1 >> 63)};
}
[[gnu::always_inline]] inline int count(Bits a) {
    return std::popcount(a.w0) + std::popcount(a.w1) + std::popcount(a.w2);
}

// The low n bits set.
inline Bits lowBits(int n) {
    auto word = [n](int base) -> std::uint64_t {
        const int bits = n - base;
        if (bits <= 0) {
            return 0;
        }
        return bits >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
    };
    return {word(0), word(64), word(128)};
}

// Runs of five or more (length - 2 each) and 1011101 sequences (40 each) in one line.
[[gnu::always_inline]] inline int scoreLine(Bits line, Bits firstPairs) {
    // same[k]: modules k and k+1 are equal.
    const Bits same = ~(line ^ down(line, 1)) & firstPairs;
    // four[k]: modules k..k+4 are equal, i.e. k starts a window of five inside a run.
    const Bits four = same & down(same, 1) & down(same, 2) & down(same, 3);
    // A run of L >= 5 modules has L - 4 such windows and exactly one of them begins the run;
    // L - 2 = windows + 2 * beginnings.
    const Bits beginnings = four & ~upOne(same);
    // Bits past the symbol are light, so a match needing a dark module there cannot occur.
    const Bits finder = line & ~down(line, 1) & down(line, 2) & down(line, 3) & down(line, 4) &
                        ~down(line, 5) & down(line, 6);
    return count(four) + 2 * count(beginnings) + 40 * count(finder);
}

} // namespace

int chooseVersion(std::size_t length) {
    for (int v = kMinVersion; v <= kMaxVersion; ++v) {
        if (length <= static_cast<std::size_t>(byteCapacity(v))) {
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

void computeEcc(std::span<const std::uint8_t> data, std::span<std::uint8_t> ecc) {
    const std::size_t e = ecc.size();
    const auto& g = kGenerators[e].coefficients;
    std::fill(ecc.begin(), ecc.end(), std::uint8_t{0});
    for (std::uint8_t d : data) {
        const std::uint8_t factor = static_cast<std::uint8_t>(d ^ ecc[0]);
        for (std::size_t j = 0; j + 1 < e; ++j) {
            ecc[j] = ecc[j + 1];
        }
        ecc[e - 1] = 0;
        if (factor != 0) {
            const int logFactor = kField.log[factor];
            for (std::size_t j = 0; j < e; ++j) {
                if (g[j] != 0) {
                    ecc[j] ^= kField.exp[(kField.log[g[j]] + logFactor) % 255];
                }
            }
        }
    }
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

// Most of an encode is spent here, mostly counting bits: where the processor has a population
// count instruction, a copy built for it is chosen when the program loads.
#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target_clones("popcnt", "default")))
#endif
int scoreSymbol(std::span<const ModuleRow> rows, std::span<const ModuleRow> columns, int size) {
    const Bits pairs = lowBits(size - 1);
    int score = 0;
    int dark = 0;
    for (int i = 0; i < size; ++i) {
        const Bits row = load(rows[static_cast<std::size_t>(i)]);
        score += scoreLine(row, pairs);
        score += scoreLine(load(columns[static_cast<std::size_t>(i)]), pairs);
        dark += count(row);
        if (i + 1 < size) {
            const Bits next = load(rows[static_cast<std::size_t>(i + 1)]);
            const Bits sameVertically = ~(row ^ next);
            const Bits sameHorizontally = ~(row ^ down(row, 1)) & pairs;
            score += 3 * count(sameVertically & down(sameVertically, 1) & sameHorizontally);
        }
    }
    const int deviation = (200 * dark / size) / size - 100;
    return score + std::abs(deviation);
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

int formatBits(int mask) {
    const int data = ((1 << 3) | mask) << 10; // level L is 01
    int remainder = data;
    for (int b = 14; b >= 10; --b) {
        if (remainder & (1 << b)) {
            remainder ^= 0x537 << (b - 10);
        }
    }
    return (data | remainder) ^ 0x5412;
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
