// glyphor-qr: the encoder for scripts and for checks from outside.
#include "glyphor/platform/file_io.h"
#include "glyphor/qr/qr_encoder.h"
#include "glyphor/qr_export/symbol_export.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

constexpr const char* kUsage = R"(Usage: glyphor-qr [OPTIONS] [TEXT]

Encodes TEXT as a QR Code symbol (byte mode, error-correction level L, the smallest
version 1-40 that holds it) and writes it as a picture. TEXT is taken as UTF-8 bytes.
Without TEXT, standard input is read byte for byte (a trailing newline is kept). At most
2953 bytes fit.

Pictures (-t):
  bmp   24-bit BMP of at most 320 x 320 pixels without a quiet zone, the file the input
        method's window shows (the default)
  png   black-and-white PNG with a quiet zone (--quiet-zone), --scale pixels a module
  svg   SVG with a quiet zone, the modules drawn as one path: sharp at any size; its
        stated size is --scale pixels a module

Options:
  -o FILE          write the picture to FILE (default: QRCode.bmp, QRCode.png or
                   QRCode.svg). A regular file (or none) is replaced atomically, and on
                   failure left as it was; a device or a pipe is written to directly.
                   "-o -" writes the picture to standard output.
  -t bmp|png|svg   the picture's format (default: bmp)
  --quiet-zone N   light modules around the symbol, 0-64 (png and svg; default: 4)
  --scale N        pixels a module, 1-256 (png and svg; default: 8); a PNG may be at
                   most 16384 pixels a side
  --matrix         print the module matrix instead, one row per line, 1 dark and 0 light
  --info           print "version V mask M" instead (the chosen version and mask)
  --mask N         use data mask N (0-7) instead of the scored choice
  --help           show this help
  --               end of options (for a TEXT that starts with '-')

--matrix and --info write no picture unless -o is given too (and not "-o -").
Exit status: 0 done; 1 text too long, standard input unreadable, or picture or output
not written (with a message on standard error); 2 wrong usage.
)";

// The help above states these.
static_assert(glyphor::qr_export::kDefaultQuietZoneModules == 4 &&
              glyphor::qr_export::kMaxQuietZoneModules == 64 &&
              glyphor::qr_export::kDefaultModulePixels == 8 &&
              glyphor::qr_export::kMaxModulePixels == 256 &&
              glyphor::qr_export::kMaxPngSidePixels == 16384);

// Standard output and standard error are the picture's and the messages' channels.
constexpr std::string_view kStandardOutputName = "-";

int usageError(const std::string& message) {
    std::cerr << "glyphor-qr: " << message << "\nTry 'glyphor-qr --help'.\n";
    return kExitUsage;
}

int failure(const std::string& message) {
    std::cerr << "glyphor-qr: " << message << '\n';
    return kExitFailure;
}

// A whole number from min to max, digits only.
std::optional<int> parseCount(const std::string& value, int min, int max) {
    if (value.empty() || value.size() > 6 ||
        value.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    const int number = std::stoi(value);
    if (number < min || number > max) {
        return std::nullopt;
    }
    return number;
}

// A regular file (or nothing yet) at OUTPUT is replaced atomically. Anything else that is there
// already (a terminal, /dev/null, a FIFO, /dev/stdout when it is a pipe) is written to directly:
// replacing it by rename would turn a device into a regular file.
glyphor::Result<void> writePicture(const std::string& output, std::string_view bytes) {
    auto failed = [&output](const char* what) {
        return glyphor::makeError(std::string(what) + " '" + output + "': " + std::strerror(errno));
    };
    if (output == kStandardOutputName) {
        if (!glyphor::platform::writeAll(STDOUT_FILENO, bytes)) {
            return glyphor::makeError(std::string("cannot write the picture to standard output: ") +
                                      std::strerror(errno));
        }
        return {};
    }
    struct stat st {};
    if (::stat(output.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        if (S_ISDIR(st.st_mode)) {
            return glyphor::makeError("cannot write '" + output + "': it is a folder");
        }
        const int fd = ::open(output.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) {
            return failed("cannot open");
        }
        glyphor::platform::UniqueFd owned(fd);
        if (!glyphor::platform::writeAll(fd, bytes) || ::close(owned.release()) != 0) {
            return failed("cannot write");
        }
        return {};
    }
    return glyphor::platform::replaceFileAtomically(output, bytes,
                                                    glyphor::platform::Durability::Flush, 0666);
}

} // namespace

int main(int argc, char** argv) {
    namespace qx = glyphor::qr_export;
    std::string output;
    bool outputGiven = false;
    qx::PictureFormat format = qx::PictureFormat::Bmp;
    qx::PictureOptions pictureOptions;
    const char* pictureOption = nullptr; // the first option that shapes a PNG or SVG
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
        } else if (options && arg == "-t") {
            if (++i == argc) {
                return usageError("-t needs a picture format: bmp, png or svg");
            }
            const auto parsed = qx::parseFormatName(argv[i]);
            if (!parsed) {
                return usageError(std::string("-t takes bmp, png or svg, not '") + argv[i] + "'");
            }
            format = *parsed;
        } else if (options && (arg == "--quiet-zone" || arg == "--scale")) {
            const bool zone = arg == "--quiet-zone";
            const int min = zone ? 0 : 1;
            const int max = zone ? qx::kMaxQuietZoneModules : qx::kMaxModulePixels;
            const std::string range = std::to_string(min) + " to " + std::to_string(max);
            if (++i == argc) {
                return usageError(arg + " needs a number from " + range);
            }
            const auto number = parseCount(argv[i], min, max);
            if (!number) {
                return usageError(arg + " takes a number from " + range + ", not '" + argv[i] +
                                  "'");
            }
            (zone ? pictureOptions.quietZoneModules : pictureOptions.modulePixels) = *number;
            if (pictureOption == nullptr) {
                pictureOption = argv[i - 1];
            }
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

    if (pictureOption != nullptr && format == qx::PictureFormat::Bmp) {
        return usageError(std::string(pictureOption) +
                          " applies to -t png and -t svg; the BMP has a fixed size and no quiet "
                          "zone");
    }
    if (!outputGiven) {
        output = "QRCode." + std::string(qx::formatName(format));
    }
    if (output == kStandardOutputName && (matrix || info)) {
        return usageError("-o - and --matrix or --info would mix on standard output");
    }

    constexpr auto kMaxBytes = static_cast<std::size_t>(glyphor::qr::kMaxDataBytes);
    std::vector<std::uint8_t> bytes;
    if (text != nullptr) {
        bytes.assign(text, text + std::strlen(text));
        if (bytes.size() > kMaxBytes) {
            return failure("the text is " + std::to_string(bytes.size()) + " bytes long; at most " +
                           std::to_string(kMaxBytes) + " bytes fit in a symbol");
        }
    } else {
        // One byte past the limit tells a text that is too long; the rest is never read.
        const glyphor::Result<std::string> read =
            glyphor::platform::readBounded(STDIN_FILENO, kMaxBytes, "standard input");
        if (!read && read.error().kind == glyphor::ErrorKind::TooLarge) {
            return failure("standard input is longer than " + std::to_string(kMaxBytes) +
                           " bytes; at most that many fit in a symbol");
        }
        if (!read) {
            return failure(read.error().message);
        }
        bytes.assign(read->begin(), read->end());
    }

    auto encoder = std::make_unique<glyphor::qr::CQrEncoder>();
    if (!encoder->EncodeBytes(bytes, mask)) {
        return failure("the text does not fit in a symbol");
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
    if (!std::cout.flush()) {
        return failure("cannot write to standard output");
    }
    if ((matrix || info) && !outputGiven) {
        return kExitOk;
    }
    const auto picture = qx::renderPicture(*encoder, format, pictureOptions);
    if (!picture) {
        return failure(picture.error().message);
    }
    if (auto written = writePicture(output, *picture); !written) {
        return failure(written.error().message);
    }
    return kExitOk;
}
