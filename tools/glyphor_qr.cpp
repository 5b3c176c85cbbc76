// glyphor-qr: the encoder for scripts and for checks from outside.
//
// Start-up matters as much as encoding for a tool run once per symbol: no iostreams (their
// static set-up runs before main), no locale set-up (the text is taken as bytes), and output
// gathered into one write.
#include "glyphor/platform/file_io.h"
#include "glyphor/platform/text.h"
#include "glyphor/qr/qr_encoder.h"
#include "glyphor/qr_export/symbol_export.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

namespace qr = glyphor::qr;
namespace qx = glyphor::qr_export;

// Exit statuses as the help text promises: 0 when done, 1 when the text or the output fails, 2 for
// wrong usage.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

constexpr const char* kUsage = R"usage(Usage: glyphor-qr [OPTIONS] [TEXT]

Encodes TEXT as a QR Code symbol (byte mode, the smallest version 1-40 that holds it) and
writes it as a picture or as text for a terminal. TEXT is taken as UTF-8 bytes. Without
TEXT, standard input is read byte for byte (a trailing newline is kept). At most 2953
bytes fit at level L (2331 at M, 1663 at Q, 1273 at H).

Pictures and text (-t):
  bmp   24-bit BMP of at most 320 x 320 pixels without a quiet zone, the file the input
        method's window shows (the default)
  png   black-and-white PNG with a quiet zone (--quiet-zone), --scale pixels a module
  svg   SVG with a quiet zone, the modules drawn as one path: sharp at any size; its
        stated size is --scale pixels a module
  utf8  text of half-block characters, two module rows a line, with a quiet zone: dark
        modules in the terminal's text colour (see --invert); to standard output
  ansi  text of coloured blocks (black and white backgrounds), one module row a line,
        with a quiet zone; reads alike on light and dark terminals; to standard output

Options:
  -o FILE          write the picture to FILE (default: QRCode.bmp, QRCode.png or
                   QRCode.svg; standard output for utf8 and ansi). A regular file (or
                   none) is replaced atomically, and on failure left as it was; a device
                   or a pipe is written to directly. "-o -" writes to standard output.
  -t TYPE          bmp, png, svg, utf8 or ansi (default: bmp)
  -l LEVEL         error-correction level L, M, Q or H (default: L): about 7, 15, 25
                   or 30 % of the symbol may be lost and still read
  --eci            put the UTF-8 designator (ECI 26) in front of the text, so that
                   readers do not guess its character set
  --no-eci         never put it in front: the bytes alone
                   (default: the designator when TEXT holds a character beyond ASCII and
                   is valid UTF-8, as the input method's window does)
  --quiet-zone N   light modules around the symbol, 0-64 (png, svg, utf8, ansi;
                   default: 4)
  --scale N        pixels a module, 1-256 (png and svg; default: 8); a PNG may be at
                   most 16384 pixels a side
  --invert         utf8: draw the light modules instead of the dark ones, for light
                   text on a dark background
  --matrix         print the module matrix instead, one row per line, 1 dark and 0 light
  --info           print "version V mask M" instead (the chosen version and mask)
  --mask N         use data mask N (0-7) instead of the scored choice
  --help           show this help
  --               end of options (for a TEXT that starts with '-')

--matrix and --info write no picture unless -o is given too (and not "-o -").
Examples:
  glyphor-qr -t utf8 'https://example.com'       a symbol to scan off the terminal
  glyphor-qr -l Q -t png -o card.png "$(cat card.vcf)"
Exit status: 0 done; 1 text too long, standard input unreadable, or picture or output
not written (with a message on standard error); 2 wrong usage.
)usage";

// The help above states these.
static_assert(qx::kDefaultQuietZoneModules == 4 && qx::kMaxQuietZoneModules == 64 &&
              qx::kDefaultModulePixels == 8 && qx::kMaxModulePixels == 256 &&
              qx::kMaxPngSidePixels == 16384);

// Standard output and standard error are the picture's and the messages' channels.
constexpr std::string_view kStandardOutputName = "-";

// The order of these values must match kTypes, because the default file name indexes kTypes by the
// enum's number: Png is 1, kTypes[1] is "png", so the default becomes "QRCode.png".
enum class OutputType { Bmp, Png, Svg, Utf8, Ansi };

// Pairs a -t word with its output type; kTypes is searched linearly when parsing -t.
struct TypeName {
    std::string_view name;
    OutputType type;
};
constexpr TypeName kTypes[] = {{"bmp", OutputType::Bmp},
                               {"png", OutputType::Png},
                               {"svg", OutputType::Svg},
                               {"utf8", OutputType::Utf8},
                               {"ansi", OutputType::Ansi}};

// The two text types go to standard output by default, take no --scale, and are the only types
// whose write failure on standard output gets the short message in main.
bool isText(OutputType type) {
    return type == OutputType::Utf8 || type == OutputType::Ansi;
}

// Writes straight to the descriptor rather than through stdio, in keeping with the no-iostreams
// start-up.
void writeMessage(const std::string& line) {
    // Nothing more can be said when standard error itself fails.
    (void)glyphor::platform::writeAll(STDERR_FILENO, line);
}

// Returns exit status 2 so callers can return its result directly from parseArguments.
int usageError(const std::string& message) {
    writeMessage("glyphor-qr: " + message + "\nTry 'glyphor-qr --help'.\n");
    return kExitUsage;
}

// Returns exit status 1; used for failures after the command line was accepted.
int failure(const std::string& message) {
    writeMessage("glyphor-qr: " + message + '\n');
    return kExitFailure;
}

// A whole number from min to max, digits only.
std::optional<int> parseCount(std::string_view value, int min, int max) {
    // The digit-only check rejects "+5", "-1" and " 5", which a number parser might otherwise
    // accept.
    if (value.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt; // no sign
    }
    const std::optional<int> number = glyphor::platform::parseNumber<int>(value);
    // The range is inclusive at both ends: for --scale, "256" passes and "300" is rejected because
    // 300 > 256.
    if (!number || *number < min || *number > max) {
        return std::nullopt;
    }
    return number;
}

std::optional<qr::Ecc> parseLevel(std::string_view value) {
    // Only a single letter is accepted, in either case: "L" and "l" both mean Low, while "LOW" is
    // rejected.
    if (value.size() != 1) {
        return std::nullopt;
    }
    switch (value[0]) {
    case 'L':
    case 'l':
        return qr::Ecc::Low;
    case 'M':
    case 'm':
        return qr::Ecc::Medium;
    case 'Q':
    case 'q':
        return qr::Ecc::Quartile;
    case 'H':
    case 'h':
        return qr::Ecc::High;
    default:
        return std::nullopt;
    }
}

// A regular file (or nothing yet) at OUTPUT is replaced atomically. Anything else that is there
// already (a terminal, /dev/null, a FIFO, /dev/stdout when it is a pipe) is written to directly:
// replacing it by rename would turn a device into a regular file.
glyphor::Result<void> writePicture(const std::string& output, std::string_view bytes) {
    auto failed = [&output](const char* what) {
        return glyphor::makeError(std::string(what) + " '" + output + "': " + std::strerror(errno));
    };
    // "-" never goes through stat or rename; the bytes go straight to descriptor 1.
    if (output == kStandardOutputName) {
        if (!glyphor::platform::writeAll(STDOUT_FILENO, bytes)) {
            return glyphor::makeError(std::string("cannot write the picture to standard output: ") +
                                      std::strerror(errno));
        }
        return {};
    }
    // When stat fails, for example because the file does not exist yet, control falls through to
    // the atomic replacement, which creates it.
    struct stat st {};
    if (::stat(output.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        if (S_ISDIR(st.st_mode)) {
            return glyphor::makeError("cannot write '" + output + "': it is a folder");
        }
        // The open has no O_CREAT, because the path is known to exist. O_NOCTTY keeps a terminal
        // opened here from becoming the controlling terminal.
        const int fd = ::open(output.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) {
            return failed("cannot open");
        }
        // UniqueFd closes the descriptor if writeAll fails. On success, release hands it to an
        // explicit close so that a failing close is reported as a write error.
        glyphor::platform::UniqueFd owned(fd);
        if (!glyphor::platform::writeAll(fd, bytes) || ::close(owned.release()) != 0) {
            return failed("cannot write");
        }
        return {};
    }
    // Atomic for readers, not flushed: as durable as what any other command writes (cp,
    // convert), and an fsync of the file and its folder cost a tool run as long as the rest.
    return glyphor::platform::replaceFileAtomically(output, bytes,
                                                    glyphor::platform::Durability::NoFlush, 0666);
}

// Filled by parseArguments and read by main and render; text points into argv and is null when
// standard input is to be read.
struct Settings {
    std::string output;
    bool outputGiven = false;
    OutputType type = OutputType::Bmp;
    qx::PictureOptions picture;
    // Remembered only so the BMP check can name the option the user actually gave, whichever of
    // --quiet-zone or --scale came first.
    std::string pictureOption; // the first option that shapes a PNG, SVG or text
    // Set only by --scale, not --quiet-zone, because the text types accept a quiet zone but not a
    // scale.
    bool scaleGiven = false;
    bool invert = false;
    bool matrix = false;
    bool info = false;
    // Defaults: level L, the scored mask choice, and the ECI designator decided from the text.
    qr::EncodeOptions encode{qr::Ecc::Low, qr::kAutoMask, qr::Eci::Auto};
    const char* text = nullptr;
};

// Long-only codes start at 256 so that they can never equal a short option's character. The
// unknown-option branch relies on this when it tests optopt < 256.
enum LongOnly : int {
    kQuietZone = 256,
    kScale,
    kMatrix,
    kInfo,
    kMask,
    kEci,
    kNoEci,
    kInvert,
    kHelp,
};

// getopt_long needs the table to end with an all-zero entry.
constexpr option kLongOptions[] = {
    {"output", required_argument, nullptr, 'o'},
    {"type", required_argument, nullptr, 't'},
    {"level", required_argument, nullptr, 'l'},
    {"quiet-zone", required_argument, nullptr, kQuietZone},
    {"scale", required_argument, nullptr, kScale},
    {"matrix", no_argument, nullptr, kMatrix},
    {"info", no_argument, nullptr, kInfo},
    {"mask", required_argument, nullptr, kMask},
    {"eci", no_argument, nullptr, kEci},
    {"no-eci", no_argument, nullptr, kNoEci},
    {"invert", no_argument, nullptr, kInvert},
    {"help", no_argument, nullptr, kHelp},
    {nullptr, 0, nullptr, 0},
};

// Reads the command line into settings; returns an exit status when the run ends here (help,
// wrong usage).
std::optional<int> parseArguments(int argc, char** argv, Settings& s) {
    // The leading ':' in the option string below makes a missing argument come back as ':' rather
    // than '?', so the two cases get different messages.
    opterr = 0; // our own messages, in our own words
    for (;;) {
        const int option = getopt_long(argc, argv, ":o:t:l:", kLongOptions, nullptr);
        if (option == -1) {
            break;
        }
        // Options without an argument leave optarg null; they then see an empty value, which they
        // ignore.
        const std::string value = optarg != nullptr ? optarg : "";
        switch (option) {
        case 'o':
            s.output = value;
            s.outputGiven = true;
            break;
        case 't': {
            bool known = false;
            // The loop runs through every entry, but names are distinct, so at most one matches.
            for (const auto& [name, type] : kTypes) {
                if (value == name) {
                    s.type = type;
                    known = true;
                }
            }
            if (!known) {
                return usageError("-t takes bmp, png, svg, utf8 or ansi, not '" + value + "'");
            }
            break;
        }
        case 'l': {
            const auto level = parseLevel(value);
            if (!level) {
                return usageError("-l takes L, M, Q or H, not '" + value + "'");
            }
            s.encode.ecc = *level;
            break;
        }
        case kQuietZone:
        case kScale: {
            // --quiet-zone and --scale share their parsing and differ only in name, range and
            // target field: the quiet zone allows 0 to 64 modules, the scale 1 to 256 pixels.
            const bool zone = option == kQuietZone;
            const std::string name = zone ? "--quiet-zone" : "--scale";
            const int min = zone ? 0 : 1;
            const int max = zone ? qx::kMaxQuietZoneModules : qx::kMaxModulePixels;
            const auto number = parseCount(value, min, max);
            if (!number) {
                return usageError(name + " takes a number from " + std::to_string(min) + " to " +
                                  std::to_string(max) + ", not '" + value + "'");
            }
            (zone ? s.picture.quietZoneModules : s.picture.modulePixels) = *number;
            s.scaleGiven = s.scaleGiven || !zone;
            if (s.pictureOption.empty()) {
                s.pictureOption = name;
            }
            break;
        }
        case kMatrix:
            s.matrix = true;
            break;
        case kInfo:
            s.info = true;
            break;
        case kMask: {
            // The one-character check rejects "07", which parseCount alone would accept as 7.
            const auto number = value.size() == 1 ? parseCount(value, 0, 7) : std::nullopt;
            if (!number) {
                return usageError("--mask takes a number from 0 to 7, not '" + value + "'");
            }
            s.encode.mask = *number;
            break;
        }
        // --eci and --no-eci overwrite the same field, so whichever comes last wins.
        case kEci:
            s.encode.eci = qr::Eci::Utf8;
            break;
        case kNoEci:
            s.encode.eci = qr::Eci::None;
            break;
        case kInvert:
            s.invert = true;
            break;
        case kHelp:
            // Help goes to standard output with exit status 0. Only a failed write turns it into
            // exit status 1.
            if (!glyphor::platform::writeAll(STDOUT_FILENO, kUsage)) {
                return failure("cannot write to standard output");
            }
            return kExitOk;
        // A long option's word is the one getopt read last; it may have stepped over TEXT
        // before it, and moves TEXT behind the options only on its next call.
        case ':':
            // optopt holds the short letter for -o, -t and -l; for a long option it holds the
            // option's code, so the message names the word instead.
            switch (optopt) {
            case 'o':
                return usageError("-o needs a file name");
            case 't':
                return usageError("-t needs a type: bmp, png, svg, utf8 or ansi");
            case 'l':
                return usageError("-l needs a level: L, M, Q or H");
            default:
                return usageError(std::string(argv[optind - 1]) + " needs a value");
            }
        default:
            // A nonzero optopt below 256 is an unknown short letter. Otherwise the unknown word is
            // a long option, named as it was typed.
            if (optopt != 0 && optopt < 256) {
                return usageError(std::string("unknown option '-") + static_cast<char>(optopt) +
                                  "'");
            }
            return usageError("unknown option '" + std::string(argv[optind - 1]) + "'");
        }
    }
    // getopt has moved every non-option word behind optind, so TEXT may have stood anywhere among
    // the options. A second word is an error rather than being joined to the first.
    for (int i = optind; i < argc; ++i) {
        if (s.text != nullptr) {
            return usageError("give one TEXT only (quote it if it has spaces)");
        }
        s.text = argv[i];
    }

    // These checks run after every option is read, so their outcome does not depend on the order
    // of the options.
    if (!s.pictureOption.empty() && s.type == OutputType::Bmp) {
        return usageError(s.pictureOption +
                          " applies to -t png, svg, utf8 and ansi; the BMP has a fixed size and "
                          "no quiet zone");
    }
    if (s.scaleGiven && isText(s.type)) {
        return usageError("--scale applies to -t png and svg; text has one character a module");
    }
    if (s.invert && s.type != OutputType::Utf8) {
        return usageError("--invert applies to -t utf8 (ansi sets both colours itself)");
    }
    // Text types default to standard output. Picture types default to "QRCode." plus the type's
    // name, such as QRCode.svg.
    if (!s.outputGiven) {
        if (isText(s.type)) {
            s.output = kStandardOutputName;
        } else {
            s.output = "QRCode.";
            s.output += kTypes[static_cast<int>(s.type)].name;
        }
    }
    // Without -o, --matrix and --info end the run before any picture is written, so only an
    // explicit "-o -" could mix the two outputs.
    if (s.output == kStandardOutputName && (s.matrix || s.info) && s.outputGiven) {
        return usageError("-o - and --matrix or --info would mix on standard output");
    }
    return std::nullopt;
}

// All three picture formats share one renderer and the same PictureOptions. Only utf8 receives the
// invert flag.
glyphor::Result<std::string> render(const qr::CQrEncoder& encoder, const Settings& s) {
    switch (s.type) {
    case OutputType::Bmp:
        return qx::renderPicture(encoder, qx::PictureFormat::Bmp, s.picture);
    case OutputType::Png:
        return qx::renderPicture(encoder, qx::PictureFormat::Png, s.picture);
    case OutputType::Svg:
        return qx::renderPicture(encoder, qx::PictureFormat::Svg, s.picture);
    case OutputType::Utf8:
        return qx::renderText(qx::ModuleMatrix::fromEncoder(encoder), qx::TextStyle::Utf8HalfBlocks,
                              s.picture.quietZoneModules, s.invert);
    case OutputType::Ansi:
        return qx::renderText(qx::ModuleMatrix::fromEncoder(encoder), qx::TextStyle::AnsiColours,
                              s.picture.quietZoneModules);
    }
    // Reached only if the type holds a value outside the enum.
    return glyphor::makeError("unknown output type");
}

} // namespace

int main(int argc, char** argv) {
    Settings s;
    if (const auto ended = parseArguments(argc, argv, s)) {
        return *ended;
    }

    // The limit depends on the level, for example 2953 bytes at L and 1273 at H according to the
    // help. It is checked before encoding so the message can give the exact length.
    const auto maxBytes = static_cast<std::size_t>(qr::MaxDataBytes(s.encode.ecc));
    const std::string tooLong = " bytes fit in a symbol at this level";
    std::vector<std::uint8_t> bytes;
    if (s.text != nullptr) {
        // The argument is taken as raw bytes up to its NUL, with no locale or UTF-8 check.
        bytes.assign(s.text, s.text + std::strlen(s.text));
        if (bytes.size() > maxBytes) {
            return failure("the text is " + std::to_string(bytes.size()) + " bytes long; at most " +
                           std::to_string(maxBytes) + tooLong);
        }
    } else {
        // One byte past the limit tells a text that is too long; the rest is never read.
        const glyphor::Result<std::string> read =
            glyphor::platform::readBounded(STDIN_FILENO, maxBytes, "standard input");
        // Being too long is told apart from other read failures so that the message can state the
        // limit.
        if (!read && read.error().kind == glyphor::ErrorKind::TooLarge) {
            return failure("standard input is longer than " + std::to_string(maxBytes) +
                           " bytes; at most that many" + tooLong);
        }
        if (!read) {
            return failure(read.error().message);
        }
        bytes.assign(read->begin(), read->end());
    }

    auto encoder = std::make_unique<qr::CQrEncoder>();
    // Encoding can still fail within maxBytes when the UTF-8 designator is added in front. The
    // message blames the designator only when --eci forced it; with automatic ECI the general
    // message is used.
    if (!encoder->EncodeBytes(bytes, s.encode)) {
        return failure(s.encode.eci == qr::Eci::Utf8
                           ? "the text and the UTF-8 designator do not fit in a symbol at this "
                             "level"
                           : "the text does not fit in a symbol");
    }
    std::string printed;
    if (s.matrix) {
        const int n = encoder->Size();
        // Each of the n rows takes n digits plus a newline: a 21-module symbol gives 21 × 22 = 462
        // bytes.
        printed.reserve(static_cast<std::size_t>(n) * static_cast<std::size_t>(n + 1));
        for (int r = 0; r < n; ++r) {
            for (int c = 0; c < n; ++c) {
                printed += encoder->Module(r, c) ? '1' : '0';
            }
            printed += '\n';
        }
    }
    // The info line is appended after the matrix, so both leave in the single write below.
    if (s.info) {
        printed += "version " + std::to_string(encoder->Version()) + " mask " +
                   std::to_string(encoder->Mask()) + '\n';
    }
    if (!printed.empty() && !glyphor::platform::writeAll(STDOUT_FILENO, printed)) {
        return failure("cannot write to standard output");
    }
    // Any requested printing has already been written by this point. Without -o the run ends here
    // with no picture; with -o it goes on to write the picture as well.
    if ((s.matrix || s.info) && !s.outputGiven) {
        return kExitOk;
    }
    const auto picture = render(*encoder, s);
    if (!picture) {
        return failure(picture.error().message);
    }
    if (auto written = writePicture(s.output, *picture); !written) {
        // For a text type going to standard output, the short message is used instead of the error
        // text from writePicture.
        if (isText(s.type) && s.output == kStandardOutputName) {
            return failure("cannot write to standard output");
        }
        return failure(written.error().message);
    }
    return kExitOk;
}
