#pragma once

#include "glyphor/qr/qr_encoder.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

// Tables and building blocks of the encoder, shared with its tests.
namespace glyphor::qr::detail {

inline bool testBit(const ModuleRow& row, int k) {
    return ((row.words[static_cast<std::size_t>(k >> 6)] >> (k & 63)) & 1U) != 0;
}
inline void setBit(ModuleRow& row, int k, bool value) {
    const std::uint64_t bit = std::uint64_t{1} << (k & 63);
    auto& word = row.words[static_cast<std::size_t>(k >> 6)];
    word = value ? (word | bit) : (word & ~bit);
}

constexpr std::size_t levelIndex(Ecc ecc) {
    return static_cast<std::size_t>(ecc);
}

// clang-format off
// Per version (index 0 unused): all codewords of the symbol.
constexpr std::array<int, 41> kTotalCodewords = {0,
    26, 44, 70, 100, 134, 172, 196, 242, 292, 346,                // versions 1-10
    404, 466, 532, 581, 655, 733, 815, 901, 991, 1085,            // versions 11-20
    1156, 1258, 1364, 1474, 1588, 1706, 1828, 1921, 2051, 2185,   // versions 21-30
    2323, 2465, 2611, 2761, 2876, 3034, 3196, 3362, 3532, 3706};  // versions 31-40
// Per level (Low, Medium, Quartile, High) and version: error-correction blocks, and the
// error-correction codewords in each block.
constexpr std::array<std::array<int, 41>, 4> kBlocks = {{
    {0, 1, 1, 1, 1, 1, 2, 2, 2, 2, 4,   4, 4, 4, 4, 6, 6, 6, 6, 7, 8,                // L 1-20
        8, 9, 9, 10, 12, 12, 12, 13, 14, 15,   16, 17, 18, 19, 19, 20, 21, 22, 24, 25},   // L 21-40
    {0, 1, 1, 1, 2, 2, 4, 4, 4, 5, 5,   5, 8, 9, 9, 10, 10, 11, 13, 14, 16,          // M 1-20
        17, 17, 18, 20, 21, 23, 25, 26, 28, 29,   31, 33, 35, 37, 38, 40, 43, 45, 47, 49},
    {0, 1, 1, 2, 2, 4, 4, 6, 6, 8, 8,   8, 10, 12, 16, 12, 17, 16, 18, 21, 20,       // Q 1-20
        23, 23, 25, 27, 29, 34, 34, 35, 38, 40,   43, 45, 48, 51, 53, 56, 59, 62, 65, 68},
    {0, 1, 1, 2, 4, 4, 4, 5, 6, 8, 8,   11, 11, 16, 16, 18, 16, 19, 21, 25, 25,      // H 1-20
        25, 34, 30, 32, 35, 37, 40, 42, 45, 48,   51, 54, 57, 60, 63, 66, 70, 74, 77, 81},
}};
constexpr std::array<std::array<int, 41>, 4> kEccPerBlock = {{
    {0, 7, 10, 15, 20, 26, 18, 20, 24, 30, 18,   20, 24, 26, 30, 22, 24, 28, 30, 28, 28,
        28, 28, 30, 30, 26, 28, 30, 30, 30, 30,   30, 30, 30, 30, 30, 30, 30, 30, 30, 30},
    {0, 10, 16, 26, 18, 24, 16, 18, 22, 22, 26,   30, 22, 22, 24, 24, 28, 28, 26, 26, 26,
        26, 28, 28, 28, 28, 28, 28, 28, 28, 28,   28, 28, 28, 28, 28, 28, 28, 28, 28, 28},
    {0, 13, 22, 18, 26, 18, 24, 18, 22, 20, 24,   28, 26, 24, 20, 30, 24, 28, 28, 26, 30,
        28, 30, 30, 30, 30, 28, 30, 30, 30, 30,   30, 30, 30, 30, 30, 30, 30, 30, 30, 30},
    {0, 17, 28, 22, 16, 22, 28, 26, 26, 24, 28,   24, 28, 22, 24, 24, 30, 28, 28, 26, 28,
        30, 24, 30, 30, 30, 30, 30, 30, 30, 30,   30, 30, 30, 30, 30, 30, 30, 30, 30, 30},
}};
// clang-format on

constexpr int kMaxEccPerBlock = 30;
constexpr int kMaxBlocks = 81; // version 40 at level H

constexpr int blockCount(int version, Ecc ecc) {
    return kBlocks[levelIndex(ecc)][static_cast<std::size_t>(version)];
}
constexpr int eccPerBlock(int version, Ecc ecc) {
    return kEccPerBlock[levelIndex(ecc)][static_cast<std::size_t>(version)];
}
constexpr int dataCodewords(int version, Ecc ecc = Ecc::Low) {
    return kTotalCodewords[static_cast<std::size_t>(version)] -
           blockCount(version, ecc) * eccPerBlock(version, ecc);
}

// Largest payload in bytes that version holds in byte mode at a level: 4 mode bits, an 8-bit
// count below version 10 and a 16-bit one from there on, and with the UTF-8 designator 12 bits
// more in front (its mode and the one-byte number).
constexpr int byteCapacity(int version, Ecc ecc = Ecc::Low, bool utf8Eci = false) {
    const int headerBits = 4 + (version < 10 ? 8 : 16) + (utf8Eci ? 12 : 0);
    return (dataCodewords(version, ecc) * 8 - headerBits) / 8;
}

// Smallest version whose byte-mode capacity holds length bytes; 0 when none does.
int chooseVersion(std::size_t length, Ecc ecc = Ecc::Low, bool utf8Eci = false);

// Centre coordinates of the alignment patterns on each axis; count is 0 for version 1.
struct AlignmentCentres {
    int count = 0;
    std::array<int, 7> coordinates{};
};
AlignmentCentres alignmentCentres(int version);

// Multiples of one Reed-Solomon generator (eccCount codewords, 7 to 30), without its leading
// term and with the highest term in the top byte of word 0, so that one division step is a
// shift of the remainder by a byte and two XORs: f times the generator is low[f & 15] ^
// high[f >> 4] (two small tables are quicker to make than one of 256 rows for short data).
struct EccTable {
    int eccCount = 0;
    std::array<std::array<std::uint64_t, 4>, 16> low;
    std::array<std::array<std::uint64_t, 4>, 16> high;
};
void makeEccTable(int eccCount, EccTable& table);

// Reed-Solomon remainder of data over the table's generator, into ecc (table.eccCount bytes).
void computeEcc(std::span<const std::uint8_t> data, std::span<std::uint8_t> ecc,
                const EccTable& table);
// The same with a table made for the call (ecc.size() codewords).
void computeEcc(std::span<const std::uint8_t> data, std::span<std::uint8_t> ecc);

// Whether mask inverts the module at row i, column j. Masks outside 0..7 behave as 7.
bool maskCondition(int mask, int i, int j);

// Inversion patterns of mask: entry r % 12 is the pattern of row (or column) r, over all places.
const std::array<ModuleRow, 12>& rowPatterns(int mask);
const std::array<ModuleRow, 12>& columnPatterns(int mask);

// Penalty of every mask on an unmasked symbol: rows and columns hold it both ways, free marks
// the data modules (the same set by row and by column, as the function patterns lie symmetric
// about the diagonal). Nothing is written but scores. Runs of five or more equal modules add
// length - 2 (rows and columns), each 2x2 square of one colour adds 3, each 1011101 sequence
// in a row or column adds 40 (no light margin required), and each whole percent of dark modules
// away from 50 adds 2.
// Fastest takes four masks at once where the processor has 256-bit vectors (up to 128 modules
// a side); Portable scores one mask at a time as any processor does (tests hold both to the
// same scores).
enum class ScoringPath { Fastest, Portable };
void scoreMasks(std::span<const ModuleRow> rows, std::span<const ModuleRow> columns,
                std::span<const ModuleRow> free, int size, std::array<int, kMaskCount>& scores,
                ScoringPath path = ScoringPath::Fastest);

// Transposes a square bit matrix of size lines (at most kMaxSize): bit k of out[j] becomes bit
// j of in[k]. in and out must not overlap.
void transpose(std::span<const ModuleRow> in, std::span<ModuleRow> out, int size);

// UTF-16 to UTF-8 up to the first NUL, lone surrogates as U+FFFD. Returns the byte count, or
// nothing when the result does not fit in out.
std::optional<std::size_t> utf16ToUtf8(const char16_t* text, std::span<std::uint8_t> out);

// Whether bytes hold a byte above 0x7F and are well-formed UTF-8 throughout (no overlong
// forms, surrogates or values past U+10FFFF): text the UTF-8 designator describes truthfully.
bool isNonAsciiUtf8(std::span<const std::uint8_t> bytes);

// BCH-coded format bits of a level and mask, XOR-masked with 0x5412.
int formatBits(Ecc ecc, int mask);
// BCH-coded version bits (18) of versions 7 and above.
int versionBits(int version);

} // namespace glyphor::qr::detail
