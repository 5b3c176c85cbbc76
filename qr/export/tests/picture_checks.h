#pragma once

// Reads exported pictures the way other programs do: ImageMagick for the pixels, rsvg-convert
// to rasterise SVG, zbarimg to decode. Shared by the export library's tests and glyphor-qr's.

#include "run_command.h"

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace glyphor::qr_export::testing {

using Outcome = platform::testing::CommandOutcome;
using platform::testing::runCommand;

inline std::string quoted(const std::filesystem::path& path) {
    return "'" + path.string() + "'";
}

// A text of exactly `bytes` UTF-8 bytes mixing ASCII and Chinese, the same for every call.
inline std::string makeText(std::size_t bytes) {
    static constexpr std::string_view kPieces[] = {"G",  "l",  "y",  "p", "h", "o", "r", " ",
                                                   "二", "维", "码", " ", "0", "1", "2", "3",
                                                   "4",  "5",  "6",  "7", "8", "9", " "};
    std::string text;
    for (std::size_t i = 0;; ++i) {
        const std::string_view piece = kPieces[i % std::size(kPieces)];
        if (text.size() + piece.size() > bytes) {
            break;
        }
        text += piece;
    }
    text.append(bytes - text.size(), '.');
    return text;
}

// The symbol in zbarimg's words, or nothing when it finds none.
inline std::optional<std::string> decodeWithZbar(const std::filesystem::path& picture) {
    const Outcome got = runCommand("zbarimg --quiet --raw " + quoted(picture) + " 2>/dev/null");
    if (got.status != 0 || got.out.empty() || got.out.back() != '\n') {
        return std::nullopt;
    }
    return got.out.substr(0, got.out.size() - 1);
}

// Renders an SVG file to PNG at its own stated size, or at `width` pixels when given.
inline bool rasteriseSvg(const std::filesystem::path& svg, const std::filesystem::path& png,
                         int width = 0) {
    const std::string size = width > 0 ? " -w " + std::to_string(width) : std::string();
    return runCommand("rsvg-convert" + size + " -o " + quoted(png) + " " + quoted(svg)).status == 0;
}

struct GreyPicture {
    int width = 0;
    int height = 0;
    std::vector<unsigned char> pixels; // row by row, 0 black to 255 white

    bool dark(int x, int y) const {
        return pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                      static_cast<std::size_t>(x)] < 128;
    }
};

// The picture as 8-bit grey, flattened on white, as ImageMagick reads it.
inline std::optional<GreyPicture> readGrey(const std::filesystem::path& file) {
    const std::filesystem::path pgm = file.string() + ".pgm";
    if (runCommand("convert " + quoted(file) + " -background white -flatten -colorspace gray " +
                   "-depth 8 " + quoted(pgm))
            .status != 0) {
        return std::nullopt;
    }
    std::ifstream in(pgm, std::ios::binary);
    std::string magic;
    GreyPicture picture;
    int maxValue = 0;
    in >> magic >> picture.width >> picture.height >> maxValue;
    in.get();
    if (!in || magic != "P5" || maxValue != 255 || picture.width <= 0 || picture.height <= 0) {
        return std::nullopt;
    }
    picture.pixels.resize(static_cast<std::size_t>(picture.width) *
                          static_cast<std::size_t>(picture.height));
    in.read(reinterpret_cast<char*>(picture.pixels.data()),
            static_cast<std::streamsize>(picture.pixels.size()));
    if (!in) {
        return std::nullopt;
    }
    std::filesystem::remove(pgm);
    return picture;
}

// Rows of '1' (dark) and '0' (light), as glyphor-qr --matrix prints them.
using MatrixRows = std::vector<std::string>;

inline MatrixRows matrixRowsFromText(const std::string& text) {
    MatrixRows rows;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        rows.push_back(line);
    }
    return rows;
}

// Every pixel against the module it belongs to, with `quiet` light modules around the symbol
// and `scale` pixels a module. Empty when all agree, else where the first disagreement is.
inline std::string differenceFromMatrix(const GreyPicture& picture, const MatrixRows& rows,
                                        int quiet, int scale) {
    const int n = static_cast<int>(rows.size());
    const int side = (n + 2 * quiet) * scale;
    if (picture.width != side || picture.height != side) {
        return "the picture is " + std::to_string(picture.width) + " x " +
               std::to_string(picture.height) + " pixels, not " + std::to_string(side) + " a side";
    }
    for (int y = 0; y < side; ++y) {
        for (int x = 0; x < side; ++x) {
            const int r = y / scale - quiet;
            const int c = x / scale - quiet;
            const bool dark = r >= 0 && c >= 0 && r < n && c < n &&
                              rows[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)] == '1';
            if (picture.dark(x, y) != dark) {
                return "pixel " + std::to_string(x) + "," + std::to_string(y) + " is " +
                       (dark ? "light" : "dark") + " in module " + std::to_string(r) + "," +
                       std::to_string(c);
            }
        }
    }
    return {};
}

// How many pixel rows and columns on each side hold no dark pixel.
struct Margins {
    int top = 0;
    int bottom = 0;
    int left = 0;
    int right = 0;
};

inline Margins measureMargins(const GreyPicture& picture) {
    auto rowLight = [&](int y) {
        for (int x = 0; x < picture.width; ++x) {
            if (picture.dark(x, y)) {
                return false;
            }
        }
        return true;
    };
    auto columnLight = [&](int x) {
        for (int y = 0; y < picture.height; ++y) {
            if (picture.dark(x, y)) {
                return false;
            }
        }
        return true;
    };
    Margins m;
    while (m.top < picture.height && rowLight(m.top)) {
        ++m.top;
    }
    while (m.bottom < picture.height && rowLight(picture.height - 1 - m.bottom)) {
        ++m.bottom;
    }
    while (m.left < picture.width && columnLight(m.left)) {
        ++m.left;
    }
    while (m.right < picture.width && columnLight(picture.width - 1 - m.right)) {
        ++m.right;
    }
    return m;
}

} // namespace glyphor::qr_export::testing
