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

// clang-format off
// Per version (index 0 unused): all codewords of the symbol, and at level L the number of
// error-correction blocks and of error-correction codewords in each block.
constexpr std::array<int, 41> kTotalCodewords = {0,
    26, 44, 70, 100, 134, 172, 196, 242, 292, 346,                // versions 1-10
    404, 466, 532, 581, 655, 733, 815, 901, 991, 1085,            // versions 11-20
    1156, 1258, 1364, 1474, 1588, 1706, 1828, 1921, 2051, 2185,   // versions 21-30
    2323, 2465, 2611, 2761, 2876, 3034, 3196, 3362, 3532, 3706};  // versions 31-40
constexpr std::array<int, 41> kBlocksLow = {0,
    1, 1, 1, 1, 1, 2, 2, 2, 2, 4,
    4, 4, 4, 4, 6, 6, 6, 6, 7, 8,
    8, 9, 9, 10, 12, 12, 12, 13, 14, 15,
    16, 17, 18, 19, 19, 20, 21, 22, 24, 25};
constexpr std::array<int, 41> kEccPerBlockLow = {0,
    7, 10, 15, 20, 26, 18, 20, 24, 30, 18,
    20, 24, 26, 30, 22, 24, 28, 30, 28, 28,
    28, 28, 30, 30, 26, 28, 30, 30, 30, 30,
    30, 30, 30, 30, 30, 30, 30, 30, 30, 30};
// clang-format on

constexpr int dataCodewords(int version) {
    return kTotalCodewords[version] - kBlocksLow[version] * kEccPerBlockLow[version];
}

// Largest payload in bytes that version holds in byte mode at level L: 4 mode bits, an 8-bit
// count below version 10 and a 16-bit one from there on.
constexpr int byteCapacity(int version) {
    return dataCodewords(version) - (version < 10 ? 2 : 3);
}

// Smallest version whose byte-mode capacity holds length bytes; 0 when none does.
int chooseVersion(std::size_t length);

// Centre coordinates of the alignment patterns on each axis; count is 0 for version 1.
struct AlignmentCentres {
    int count = 0;
    std::array<int, 7> coordinates{};
};
AlignmentCentres alignmentCentres(int version);

// Reed-Solomon remainder of data over the generator of eccCount codewords, into ecc.
void computeEcc(std::span<const std::uint8_t> data, std::span<std::uint8_t> ecc);

// Whether mask inverts the module at row i, column j. Masks outside 0..7 behave as 7.
bool maskCondition(int mask, int i, int j);

// Inversion patterns of mask: entry r % 12 is the pattern of row (or column) r, over all places.
const std::array<ModuleRow, 12>& rowPatterns(int mask);
const std::array<ModuleRow, 12>& columnPatterns(int mask);

// Penalty of a candidate symbol of size modules per side, given as rows and as columns.
// Runs of five or more equal modules add length - 2 (rows and columns), each 2x2 square of one
// colour adds 3, each 1011101 sequence in a row or column adds 40 (no light margin required),
// and each whole percent of dark modules away from 50 adds 2.
int scoreSymbol(std::span<const ModuleRow> rows, std::span<const ModuleRow> columns, int size);

// UTF-16 to UTF-8 up to the first NUL, lone surrogates as U+FFFD. Returns the byte count, or
// nothing when the result does not fit in out.
std::optional<std::size_t> utf16ToUtf8(const char16_t* text, std::span<std::uint8_t> out);

// BCH-coded format bits of level L and mask, XOR-masked with 0x5412.
int formatBits(int mask);
// BCH-coded version bits (18) of versions 7 and above.
int versionBits(int version);

} // namespace glyphor::qr::detail
