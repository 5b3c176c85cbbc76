/*
 * Decodes the first bytes of a text file into UTF-16 with line feeds only, and tells whether the
 * text was cut. DecodeTextFileHead picks the encoding from a byte-order mark (UTF-8, or UTF-16 in
 * either byte order). Without a mark it treats the bytes as legacy text: under a UTF-8 or ASCII
 * locale it reads them as UTF-8 or else GBK, and under any other locale it uses the locale's own
 * conversion. The text stops at a NUL, at the end of the head and at maxUnits, and each of these
 * sets cut. ReadTextFile feeds it the head that platform::readRegularFileHead reads, together with
 * the file's full size.
 */
#include "glyphor/share/text_import.h"

#include "glyphor/platform/file_io.h"
#include "glyphor/platform/text.h"

#include <algorithm>
#include <cstring>
#include <langinfo.h>

namespace glyphor::share {
namespace {

constexpr unsigned char kUtf8Mark[] = {0xEF, 0xBB, 0xBF};
constexpr unsigned char kUtf16LeMark[] = {0xFF, 0xFE};
constexpr unsigned char kUtf16BeMark[] = {0xFE, 0xFF};

// True only when bytes holds at least the N bytes of mark and they match; N comes from the array,
// so each mark keeps its own length.
template <std::size_t N> bool startsWith(std::string_view bytes, const unsigned char (&mark)[N]) {
    return bytes.size() >= N && std::memcmp(bytes.data(), mark, N) == 0;
}

// Reads the byte as unsigned so that comparisons with 0x80 and above work where char is signed.
unsigned char byteAt(std::string_view bytes, std::size_t i) {
    return static_cast<unsigned char>(bytes[i]);
}

// How many bytes a UTF-8 sequence that starts with lead has; 0 for a byte that cannot start one.
std::size_t utf8SequenceLength(unsigned char lead) {
    // The leads 0xC0, 0xC1 and 0xF5 to 0xFF, and the continuation bytes 0x80 to 0xBF, all give 0.
    if (lead < 0x80) {
        return 1;
    }
    if (lead >= 0xC2 && lead <= 0xDF) {
        return 2;
    }
    if (lead >= 0xE0 && lead <= 0xEF) {
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        return 4;
    }
    return 0;
}

// The length of bytes less a final sequence that the end cut short.
std::size_t withoutCutUtf8Tail(std::string_view bytes) {
    const std::size_t n = bytes.size();
    // Looks back at most three bytes for the last byte that is not a continuation byte, and drops
    // its sequence if it needs more bytes than remain from it. For an ending E2 82, the lead E2 at
    // back 2 needs 3 bytes, so two bytes go; an ending E2 82 AC is whole and kept.
    for (std::size_t back = 1; back <= std::min<std::size_t>(3, n); ++back) {
        const unsigned char c = byteAt(bytes, n - back);
        if ((c & 0xC0) != 0x80) {
            // A byte that cannot start a sequence has length 0, so it and what follows it are
            // kept.
            return utf8SequenceLength(c) > back ? n - back : n;
        }
    }
    // A tail of three continuation bytes with no lead among them is kept whole.
    return n;
}

// The length of GBK bytes less a lead byte whose trail byte the end cut off.
std::size_t withoutCutGbkTail(std::string_view bytes) {
    // Walks from the start, because a GBK trail byte can look like a lead, and pairs each lead
    // from 0x81 to 0xFE with the byte after it. For 41 B0, 41 stands alone and B0 is a lead with
    // nothing after it, so 1 is returned.
    std::size_t i = 0;
    while (i < bytes.size()) {
        const unsigned char c = byteAt(bytes, i);
        if (c >= 0x81 && c <= 0xFE) {
            if (i + 1 == bytes.size()) {
                return i;
            }
            i += 2;
        } else {
            ++i;
        }
    }
    return bytes.size();
}

// Whether legacy text should be read as UTF-8 first: the locale says UTF-8, or says nothing
// useful (the C locale's ASCII).
bool localeIsUtf8OrAscii() {
    // A null codeset counts as UTF-8 or ASCII.
    const char* codeset = ::nl_langinfo(CODESET);
    if (codeset == nullptr) {
        return true;
    }
    std::string name(codeset);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    // The name is upper-cased and its hyphens are removed, so utf-8 becomes UTF8 and
    // ANSI_X3.4-1968 becomes ANSI_X3.41968; an empty name also counts.
    name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
    return name == "UTF8" || name == "ANSI_X3.41968" || name == "ASCII" || name == "USASCII" ||
           name.empty();
}

// Drops a CR only when an LF follows it, and a lone CR stays: a CR LF b CR becomes a LF b CR.
std::string crlfToLf(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') {
            continue;
        }
        out += bytes[i];
    }
    return out;
}

// Applies the same rule in place. out never passes i, so each unit is read before it can be
// overwritten, and the string is shortened once at the end.
void crlfToLf(std::u16string& text) {
    std::size_t out = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') {
            continue;
        }
        text[out++] = text[i];
    }
    text.resize(out);
}

std::u16string decodeUtf16(std::string_view bytes, bool bigEndian) {
    std::u16string text(bytes.size() / 2, u'\0'); // a final odd byte is no unit
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char first = byteAt(bytes, 2 * i);
        const unsigned char second = byteAt(bytes, 2 * i + 1);
        // The mark decides which byte is high; the bytes 41 00 read little-endian give U+0041.
        text[i] = bigEndian ? static_cast<char16_t>(first << 8 | second)
                            : static_cast<char16_t>(second << 8 | first);
    }
    return text;
}

std::u16string decodeLegacy(std::string_view bytes, bool cutByBound) {
    if (localeIsUtf8OrAscii()) {
        // Only a head cut by a bound has its incomplete last sequence trimmed, so a whole file
        // with a broken end fails the well-formed check and goes on to GBK.
        std::string_view whole = cutByBound ? bytes.substr(0, withoutCutUtf8Tail(bytes)) : bytes;
        if (platform::isWellFormedUtf8(whole)) {
            return platform::utf8ToUtf16(whole);
        }
        // Bytes that are not well-formed UTF-8 are read as GBK, trimmed by GBK's own rule.
        return platform::gbkToUtf16(cutByBound ? bytes.substr(0, withoutCutGbkTail(bytes)) : bytes);
    }
    // Other locales convert the bytes untrimmed.
    return platform::localToUtf16(bytes);
}

} // namespace

ImportedText DecodeTextFileHead(std::string_view head, std::uintmax_t fileSizeBytes,
                                std::size_t maxUnits) {
    ImportedText result;
    // A head at least as long as the file's size holds all of it; otherwise the end of the head is
    // a cut.
    const bool headIsWhole = head.size() >= fileSizeBytes;
    bool endsAtNul = false;
    bool cutByBound = !headIsWhole;
    // Narrow text ends at its first zero byte.
    auto untilNul = [&endsAtNul](std::string_view bytes) {
        const std::size_t nul = bytes.find('\0');
        // Once a NUL has been found in any call, this stays true.
        endsAtNul = endsAtNul || nul != std::string_view::npos;
        return bytes.substr(0, std::min(nul, bytes.size()));
    };
    if (startsWith(head, kUtf8Mark)) {
        result.encoding = TextEncoding::Utf8;
        std::string_view body = untilNul(head.substr(sizeof kUtf8Mark));
        // Trimming a cut sequence only matters when the head's end is also the text's end; after a
        // NUL, the text has already stopped earlier.
        if (!headIsWhole && !endsAtNul) {
            body = body.substr(0, withoutCutUtf8Tail(body));
        }
        result.text = platform::utf8ToUtf16(body);
        crlfToLf(result.text);
    } else if (startsWith(head, kUtf16LeMark) || startsWith(head, kUtf16BeMark)) {
        const bool bigEndian = startsWith(head, kUtf16BeMark);
        result.encoding = bigEndian ? TextEncoding::Utf16Be : TextEncoding::Utf16Le;
        // The 2 skips the mark, and NULs are found after decoding, as zero units.
        result.text = decodeUtf16(head.substr(2), bigEndian);
        crlfToLf(result.text);
    } else {
        result.encoding = TextEncoding::Legacy;
        // Line ends are changed before the kImportLegacyBytes cap is applied, so the cap counts
        // bytes after conversion.
        const std::string text = crlfToLf(head);
        std::string_view legacy = std::string_view(text).substr(0, kImportLegacyBytes);
        // A cap that drops bytes counts as a cut as well.
        cutByBound = cutByBound || legacy.size() < text.size();
        legacy = untilNul(legacy);
        // No trimming after a NUL, because the NUL already ended the text before the cut.
        result.text = decodeLegacy(legacy, cutByBound && !endsAtNul);
    }
    result.cut = cutByBound || endsAtNul;
    // Catches a zero unit that comes from UTF-16 text or from decoding.
    if (const std::size_t nul = result.text.find(u'\0'); nul != std::u16string::npos) {
        result.text.resize(nul);
        result.cut = true;
    }
    if (result.text.size() > maxUnits) {
        // The text is shortened to what platform::leftWholeCharacters keeps within maxUnits, which
        // may be fewer units than maxUnits.
        result.text.resize(platform::leftWholeCharacters(result.text, maxUnits).size());
        result.cut = true;
    }
    return result;
}

Result<ImportedText> ReadTextFile(const std::filesystem::path& file, std::size_t maxUnits) {
    // Only kImportHeadBytes are read; sizeBytes lets DecodeTextFileHead tell a whole file from a
    // head.
    const Result<platform::FileHead> head = platform::readRegularFileHead(file, kImportHeadBytes);
    if (!head) {
        return head.error();
    }
    return DecodeTextFileHead(head->bytes, head->sizeBytes, maxUnits);
}

} // namespace glyphor::share
