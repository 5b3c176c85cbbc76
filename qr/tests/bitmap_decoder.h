#pragma once

// Reads a written bitmap (or any picture ImageMagick reads) the way an outsider would:
// ImageMagick reads the file (not our code), ZXing-C++ decodes the symbol in its default mode.
// Shared by the encoder's tests and glyphor-qr's.
#ifndef ZX_USE_UTF8
#define ZX_USE_UTF8 // the decoder's results give UTF-8 strings
#endif

#include <ZXing/ReadBarcode.h>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace glyphor::qr::testing {

struct DecodedBitmap {
    bool read = false;               // ImageMagick could read the file
    bool decoded = false;            // ZXing found a QR symbol in it
    std::vector<std::uint8_t> bytes; // the payload, without any designator
    std::string text;                // as the decoder shows it: its charset guess or the ECI's
    std::string ecLevel;
};

// scale enlarges the picture first (one-pixel modules are too fine for the sampler); a white
// quiet zone is added, since the picture has none.
inline DecodedBitmap decodeBitmapFile(const std::filesystem::path& bmp, int scale = 1) {
    DecodedBitmap out;
    const std::filesystem::path pgm = bmp.string() + ".pgm";
    const std::string command = "convert '" + bmp.string() + "' -scale " +
                                std::to_string(scale * 100) +
                                "% -bordercolor white -border 16 -depth 8 '" + pgm.string() + "'";
    if (std::system(command.c_str()) != 0) {
        return out;
    }
    std::ifstream in(pgm, std::ios::binary);
    std::string magic;
    int width = 0;
    int height = 0;
    int maxValue = 0;
    in >> magic >> width >> height >> maxValue;
    in.get();
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) *
                                     static_cast<std::size_t>(height));
    in.read(reinterpret_cast<char*>(pixels.data()), static_cast<std::streamsize>(pixels.size()));
    in.close();
    std::filesystem::remove(pgm);
    if (magic != "P5" || maxValue != 255 || width <= 0 || height <= 0) {
        return out;
    }
    out.read = true;

    ZXing::DecodeHints hints;
    hints.setFormats(ZXing::BarcodeFormat::QRCode);
    hints.setIsPure(true);
    const auto result =
        ZXing::ReadBarcode({pixels.data(), width, height, ZXing::ImageFormat::Lum}, hints);
    out.decoded = result.isValid();
    out.bytes.assign(result.bytes().begin(), result.bytes().end());
    out.text = result.text();
    out.ecLevel = result.ecLevel();
    return out;
}

} // namespace glyphor::qr::testing
