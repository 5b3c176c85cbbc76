#include "glyphor/platform/file_io.h"
#include "glyphor/qr/qr_encoder.h"
#include "qr_detail_p.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <string_view>

namespace glyphor::qr {
namespace {

void putLe(std::uint8_t* at, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        at[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

// Pixels of eight modules one pixel each, module 0 first: black (0) for dark, white for light.
constexpr std::array<std::array<std::uint8_t, 24>, 256> makeEightModules() {
    std::array<std::array<std::uint8_t, 24>, 256> table{};
    for (std::size_t bits = 0; bits < 256; ++bits) {
        for (std::size_t k = 0; k < 24; ++k) {
            table[bits][k] = ((bits >> (k / 3)) & 1) != 0 ? 0 : 0xFF;
        }
    }
    return table;
}
constexpr auto kEightModules = makeEightModules();

// Modules c to c + 7 of a row as the bits of a byte, module c lowest (past the row: light).
std::size_t eightModules(const ModuleRow& row, int c) {
    const auto word = static_cast<std::size_t>(c >> 6);
    const int offset = c & 63;
    std::uint64_t bits = row.words[word] >> offset;
    if (offset > 56 && word + 1 < 3) {
        bits |= row.words[word + 1] << (64 - offset);
    }
    return static_cast<std::size_t>(bits & 0xFF);
}

} // namespace

std::size_t RenderBitmap(std::span<const ModuleRow> rows, std::span<std::uint8_t> out) {
    const int n = static_cast<int>(rows.size());
    const int p = kMaxPicturePixels / n;
    const int width = n * p;
    const int stride = (3 * width + 3) / 4 * 4;
    const std::size_t pixelBytes =
        static_cast<std::size_t>(stride) * static_cast<std::size_t>(width);
    const std::size_t fileBytes = kBitmapHeaderBytes + pixelBytes;

    std::uint8_t* h = out.data();
    std::fill_n(h, kBitmapHeaderBytes, std::uint8_t{0});
    h[0] = 'B';
    h[1] = 'M';
    putLe(h + 2, static_cast<std::uint32_t>(fileBytes), 4);
    putLe(h + 10, kBitmapHeaderBytes, 4);
    putLe(h + 14, 40, 4);
    putLe(h + 18, static_cast<std::uint32_t>(width), 4);
    putLe(h + 22, static_cast<std::uint32_t>(-width), 4); // negative: top row stored first
    putLe(h + 26, 1, 2);
    putLe(h + 28, 24, 2);

    // Build each module row's pixel row once, then repeat it p times. With one pixel a module
    // (versions 36-40) eight modules at a time become 24 bytes from a table.
    std::uint8_t* pixels = h + kBitmapHeaderBytes;
    const auto rowBytes = static_cast<std::size_t>(stride);
    const auto moduleBytes = static_cast<std::size_t>(3 * p);
    for (int r = 0; r < n; ++r) {
        std::uint8_t* first = pixels + static_cast<std::size_t>(r * p) * rowBytes;
        std::uint8_t* at = first;
        const auto& row = rows[static_cast<std::size_t>(r)];
        if (p == 1) {
            int c = 0;
            for (; c + 8 <= n; c += 8, at += 24) {
                std::memcpy(at, kEightModules[eightModules(row, c)].data(), 24);
            }
            const auto rest = static_cast<std::size_t>(n - c);
            std::memcpy(at, kEightModules[eightModules(row, c)].data(), 3 * rest);
            at += 3 * rest;
        } else {
            // Light first, then each dark module.
            std::memset(first, 0xFF, rowBytes);
            for (int c = 0; c < n; ++c) {
                if (detail::testBit(row, c)) {
                    std::memset(first + static_cast<std::size_t>(c) * moduleBytes, 0, moduleBytes);
                }
            }
            at = first + static_cast<std::size_t>(n) * moduleBytes;
        }
        std::fill(at, first + rowBytes, std::uint8_t{0xFF}); // the row's padding
        for (int y = 1; y < p; ++y) {
            std::memcpy(first + static_cast<std::size_t>(y) * rowBytes, first, rowBytes);
        }
    }
    return fileBytes;
}

std::size_t CQrEncoder::RenderBitmap(std::span<std::uint8_t> out) const {
    return qr::RenderBitmap(ModuleRows(), out);
}

bool CQrEncoder::WriteBitmapFile(const char16_t* path, WriteDurability durability) const {
    std::array<std::uint8_t, PATH_MAX> utf8{};
    const auto length = detail::utf16ToUtf8(path, std::span(utf8).first(PATH_MAX - 1));
    if (!length || *length == 0) {
        return false;
    }
    utf8[*length] = 0;
    return WriteBitmapFile(std::filesystem::path(reinterpret_cast<const char*>(utf8.data())),
                           durability);
}

bool CQrEncoder::WriteBitmapFile(const std::filesystem::path& path,
                                 WriteDurability durability) const {
    if (size_ == 0) {
        return false; // nothing encoded yet
    }
    // One fixed buffer fits every version (about 300 KB of stack); nothing is allocated for it.
    std::array<std::uint8_t, kMaxBitmapBytes> buffer;
    const std::size_t bytes = RenderBitmap(buffer);
    const auto written = platform::replaceFileAtomically(
        path, std::string_view(reinterpret_cast<const char*>(buffer.data()), bytes),
        durability == WriteDurability::Flush ? platform::Durability::Flush
                                             : platform::Durability::NoFlush,
        0666);
    return written.has_value();
}

} // namespace glyphor::qr
