#pragma once

#include "glyphor/base/result.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

// Reading a text file into the long-text box. The encoding is told by the byte-order mark (UTF-8,
// UTF-16 little- or big-endian); a file without one is legacy text. Only a bounded head of the
// file is ever read, so a file of any size costs at most that much memory.
namespace glyphor::share {

// Read for the mark and for the Unicode decodings.
inline constexpr std::size_t kImportHeadBytes = 1200000;
// Read for legacy text, which has no mark.
inline constexpr std::size_t kImportLegacyBytes = 600000;

enum class TextEncoding { Utf8, Utf16Le, Utf16Be, Legacy };

struct ImportedText {
    std::u16string text; // LF line ends; at most the caller's limit of UTF-16 code units
    TextEncoding encoding = TextEncoding::Legacy;
    // The file holds more than `text`: it was longer than the limit or the bytes read, or it
    // has a NUL character, where text ends.
    bool cut = false;
};

// Decodes the first bytes of a file of fileSizeBytes bytes (head holds at most kImportHeadBytes
// of them) into at most maxUnits UTF-16 code units, never splitting a surrogate pair.
//
// Legacy text (no mark) is decoded from its first kImportLegacyBytes bytes after CR LF became LF:
// in the locale's charset, except under a UTF-8 (or plain ASCII) locale, where text that is not
// valid UTF-8 is read as GBK, the charset of the input method's legacy files. A multi-byte
// character cut by a read bound is dropped rather than shown as a replacement character.
[[nodiscard]] ImportedText DecodeTextFileHead(std::string_view head, std::uintmax_t fileSizeBytes,
                                              std::size_t maxUnits);

// Reads and decodes FILE. Fails, with a reason that names the file, when it is missing, not a
// regular file (a folder, a FIFO, a device) or cannot be read.
[[nodiscard]] Result<ImportedText> ReadTextFile(const std::filesystem::path& file,
                                                std::size_t maxUnits);

} // namespace glyphor::share
