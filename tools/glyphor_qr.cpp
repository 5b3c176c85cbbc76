// glyphor-qr: the encoder for scripts and for checks from outside.
#include "glyphor/qr/qr_encoder.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

constexpr const char* kUsage = R"(Usage: glyphor-qr [OPTIONS] [TEXT]

Encodes TEXT as a QR Code symbol (byte mode, error-correction level L, the smallest
version 1-40 that holds it) and writes it as a 24-bit BMP picture of at most 320 x 320
pixels without a quiet zone. TEXT is taken as UTF-8 bytes. Without TEXT, standard input is
read byte for byte (a trailing newline is kept). At most 2953 bytes fit.

Options:
  -o FILE      write the picture to FILE (default: QRCode.bmp). The file is replaced
               atomically; on failure an existing file is left as it was.
  --matrix     print the module matrix instead, one row per line, 1 dark and 0 light
  --info       print "version V mask M" instead (the chosen version and mask)
  --mask N     use data mask N (0-7) instead of the scored choice
  --help       show this help
  --           end of options (for a TEXT that starts with '-')

--matrix and --info write no picture unless -o is given too.
Exit status: 0 done, 1 text too long or picture not written, 2 wrong usage.
)";

int usageError(const std::string& message) {
    std::cerr << "glyphor-qr: " << message << "\nTry 'glyphor-qr --help'.\n";
    return kExitUsage;
}

} // namespace

int main(int argc, char** argv) {
    std::string output = "QRCode.bmp";
    bool outputGiven = false;
    bool matrix = false;
    bool info = false;
    int mask = glyphor::qr::kAutoMask;
    const char* text = nullptr;

    bool options = true;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (options && arg == "--") {
            options = false;
        } else if (options && arg == "--help") {
            std::cout << kUsage;
            return kExitOk;
        } else if (options && arg == "-o") {
            if (++i == argc) {
                return usageError("-o needs a file name");
            }
            output = argv[i];
            outputGiven = true;
        } else if (options && arg == "--matrix") {
            matrix = true;
        } else if (options && arg == "--info") {
            info = true;
        } else if (options && arg == "--mask") {
            if (++i == argc) {
                return usageError("--mask needs a number from 0 to 7");
            }
            const std::string value = argv[i];
            if (value.size() != 1 || value[0] < '0' || value[0] > '7') {
                return usageError("--mask takes a number from 0 to 7, not '" + value + "'");
            }
            mask = value[0] - '0';
        } else if (options && arg.size() > 1 && arg[0] == '-') {
            return usageError("unknown option '" + arg + "'");
        } else if (text == nullptr) {
            text = argv[i];
        } else {
            return usageError("give one TEXT only (quote it if it has spaces)");
        }
    }

    std::vector<std::uint8_t> bytes;
    if (text != nullptr) {
        bytes.assign(text, text + std::strlen(text));
    } else {
        std::freopen(nullptr, "rb", stdin);
        bytes.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    }

    auto encoder = std::make_unique<glyphor::qr::CQrEncoder>();
    if (!encoder->EncodeBytes(bytes, mask)) {
        std::cerr << "glyphor-qr: the text is " << bytes.size() << " bytes long; at most "
                  << glyphor::qr::kMaxDataBytes << " bytes fit in a symbol\n";
        return kExitFailure;
    }
    if (matrix) {
        std::string line;
        for (int r = 0; r < encoder->Size(); ++r) {
            line.clear();
            for (int c = 0; c < encoder->Size(); ++c) {
                line += encoder->Module(r, c) ? '1' : '0';
            }
            std::cout << line << '\n';
        }
    }
    if (info) {
        std::cout << "version " << encoder->Version() << " mask " << encoder->Mask() << '\n';
    }
    if ((matrix || info) && !outputGiven) {
        return kExitOk;
    }
    if (!encoder->WriteBitmapFile(std::filesystem::path(output))) {
        std::cerr << "glyphor-qr: cannot write '" << output << "': " << std::strerror(errno)
                  << '\n';
        return kExitFailure;
    }
    return kExitOk;
}
