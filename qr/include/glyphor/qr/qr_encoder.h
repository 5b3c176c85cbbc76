#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

// QR Code model 2 encoder: byte mode, versions 1 to 40, one segment, error-correction level L
// for texts (L, M, Q or H for bytes). The payload is the UTF-8 form of the text; a text with a
// character outside ASCII gets the UTF-8 designator (ECI 26) in front, since byte mode names no
// character set and readers otherwise guess one (often Shift_JIS for Chinese). The symbol is
// written as an uncompressed 24-bit bitmap with no quiet zone that fits 320 x 320 pixels.
//
// CQrEncoder is one fixed-size record reused for every encode; nothing is allocated while it
// encodes or renders. It is not reentrant: one thread at a time per instance.

namespace glyphor::qr {

constexpr int kMinVersion = 1;
constexpr int kMaxVersion = 40;
constexpr int kMaxSize = 4 * kMaxVersion + 17; // modules per side of version 40
constexpr int kMaxDataBytes = 2953;            // byte-mode capacity of version 40 at level L
constexpr int kMaxCodewords = 3706;            // all codewords of version 40
constexpr int kMaskCount = 8;
constexpr int kAutoMask = -1;

// The picture is at most kMaxPicturePixels on a side; a module is a whole number of pixels.
constexpr int kMaxPicturePixels = 320;
constexpr int kBitmapHeaderBytes = 54;
constexpr int kMaxBitmapBytes = kBitmapHeaderBytes + kMaxPicturePixels * 3 * kMaxPicturePixels;

// Error-correction levels: about 7, 15, 25 and 30 % of the codewords can be restored.
enum class Ecc { Low, Medium, Quartile, High };

// Whether the byte segment is preceded by the UTF-8 designator (ECI 26).
enum class Eci {
    None, // the bytes alone, as most encoders write them
    Utf8, // always; the encode fails when the designator's 12 bits make it too long
    // When the bytes hold a character outside ASCII and are well-formed UTF-8 throughout, and
    // the designator still fits; otherwise as None. ASCII and binary data stay as they are.
    Auto,
};

struct EncodeOptions {
    Ecc ecc = Ecc::Low;
    int mask = kAutoMask; // or 0..7 to force one
    Eci eci = Eci::None;
};

// Byte-mode capacity of version 40 at a level, without the designator (2953, 2331, 1663, 1273).
int MaxDataBytes(Ecc ecc);

// Whether a written picture is flushed to the disk before it replaces the old one.
enum class WriteDurability { Flush, NoFlush };

// One row or column of modules, bit k = module k.
struct ModuleRow {
    std::array<std::uint64_t, 3> words{};
};

// Renders a symbol given by its module rows (rows.size() modules a side, 21 to 177; bit c of
// row r is the module in column c, set = dark) as bitmap file bytes into out (at least
// kMaxBitmapBytes) and returns how many bytes the file has. A copy of an encoder's rows renders
// the very file the encoder would, without the encoder.
std::size_t RenderBitmap(std::span<const ModuleRow> rows, std::span<std::uint8_t> out);

class CQrEncoder {
public:
    CQrEncoder();
    ~CQrEncoder();
    CQrEncoder(const CQrEncoder&) = delete;
    CQrEncoder& operator=(const CQrEncoder&) = delete;

    // Each Encode* returns false, and leaves the last symbol as it was, when the UTF-8 form of
    // the text is longer than the level holds (kMaxDataBytes at level L). Texts end at their
    // first NUL. Texts are encoded at level L with Eci::Auto: an ASCII text gives the same
    // symbol as its bytes would.

    // Text in the locale's charset (LC_CTYPE). Bytes that are not valid in it become U+FFFD.
    [[nodiscard]] bool EncodeAnsiText(const char* text);
    // UTF-16 text; a lone surrogate becomes U+FFFD.
    [[nodiscard]] bool EncodeWideText(const char16_t* text);
    // Same as EncodeAnsiText; for addresses and other ASCII texts held in a std::string.
    [[nodiscard]] bool EncodeNarrowString(std::string text);
    // Takes the bytes as they are (any byte value, NUL included), at level L without a
    // designator. mask is kAutoMask for the scored choice, or 0..7 to force one.
    [[nodiscard]] bool EncodeBytes(std::span<const std::uint8_t> bytes, int mask = kAutoMask);
    // The same at any level, mask and designator choice; false also for a mask out of range.
    [[nodiscard]] bool EncodeBytes(std::span<const std::uint8_t> bytes,
                                   const EncodeOptions& options);

    // Renders the last symbol and replaces the file at path with it: the new picture is written
    // to a temporary file in the same folder and renamed over the old one, so a reader sees the
    // old file or the new one, never a part (a link is followed and its target replaced).
    // Returns false (and leaves any old file as it was) when the folder is missing or not
    // writable, a write fails, or something other than a regular file (a device, a FIFO, a
    // folder) is at path. Flush makes the file survive a power cut; a preview rebuilt on every
    // keystroke can do without.
    [[nodiscard]] bool WriteBitmapFile(const char16_t* path,
                                       WriteDurability durability = WriteDurability::Flush) const;
    [[nodiscard]] bool WriteBitmapFile(const std::filesystem::path& path,
                                       WriteDurability durability = WriteDurability::Flush) const;

    // Renders the last symbol as bitmap file bytes into out (at least kMaxBitmapBytes) and
    // returns how many bytes the file has.
    std::size_t RenderBitmap(std::span<std::uint8_t> out) const;

    // State of the last successful encode.
    int Version() const { return version_; } // 1..40
    int Size() const { return size_; }       // modules per side, 4 * version + 17
    int Mask() const { return mask_; }       // 0..7
    Ecc Level() const { return ecc_; }
    bool HasUtf8Eci() const { return utf8Eci_; } // the designator precedes the bytes
    bool Module(int row, int column) const;      // true = dark; row 0 at the top
    // The whole symbol, Size() rows top first; bit c of a row is the module in column c.
    std::span<const ModuleRow> ModuleRows() const {
        return {moduleRows_.data(), static_cast<std::size_t>(size_)};
    }
    std::span<const std::uint8_t> Data() const { return {data_.data(), dataLength_}; }
    // The final codeword sequence (data then error correction, interleaved) as placed.
    std::span<const std::uint8_t> Codewords() const { return {codewords_.data(), codewordCount_}; }
    // Penalty score of every mask candidate; all zero when the mask was forced.
    const std::array<int, kMaskCount>& MaskScores() const { return maskScores_; }
    // The 15 format bits as placed (the level and the mask, BCH-coded and XOR-masked).
    int FormatBits() const;

private:
    bool encodeText(std::size_t length);
    bool encodeFromScratch(std::size_t length, const EncodeOptions& options);
    void buildCodewords();
    void placeFunctionPatterns();
    void placeDataBits();
    void selectAndApplyMask(int forcedMask);
    void placeFormatInfo();
    void placeVersionInfo();

    std::array<std::uint8_t, kMaxDataBytes + 1> data_{};    // payload, NUL after it
    std::array<std::uint8_t, kMaxDataBytes + 1> scratch_{}; // conversion target before commit
    std::size_t dataLength_ = 0;
    int version_ = 0;
    int size_ = 0;
    int mask_ = 0;
    Ecc ecc_ = Ecc::Low;
    bool utf8Eci_ = false;
    std::size_t codewordCount_ = 0;
    // Zero bytes past the last codeword: placement reads the stream 9 bytes at a time.
    std::array<std::uint8_t, kMaxCodewords + 16> codewords_{};
    std::array<int, kMaskCount> maskScores_{};

    // The data modules (not function patterns); the same set read as rows or as columns, since
    // the function patterns lie symmetric about the diagonal.
    std::array<ModuleRow, kMaxSize> free_{};
    // The symbol by rows; by columns (bit r of column c) while it is built and scored, since
    // data is placed column by column and scoring needs both directions bit-parallel.
    std::array<ModuleRow, kMaxSize> moduleRows_{};
    std::array<ModuleRow, kMaxSize> moduleColumns_{};

    // Converter from the locale's charset, opened on the first EncodeAnsiText (iconv_t).
    void* ansiConverter_ = nullptr;
};

} // namespace glyphor::qr
