/*
 * Converts text between UTF-16, UTF-8, the locale's charset and GBK, and supplies small byte
 * helpers for blank trimming, lowercase hex and percent encoding. UTF-8 and UTF-16 are converted
 * by hand through wellFormedLength and appendUtf8. Other charsets go through convert, which drives
 * iconv in fixed-size chunks and replaces each bad unit. Every converter first cuts its input at
 * the first NUL, so an embedded NUL ends the text.
 */
#include "glyphor/platform/text.h"

#include <bit>
#include <cerrno>
#include <cstring>
#include <iconv.h>
#include <langinfo.h>
#include <memory>

namespace glyphor::platform {
namespace {

// iconv has no name for "native-endian UTF-16 without a byte-order mark".
constexpr const char* kUtf16 = std::endian::native == std::endian::little ? "UTF-16LE" : "UTF-16BE";

struct IconvCloser {
    // Closes the descriptor when an IconvHandle goes out of scope, on every return path of
    // convert.
    void operator()(void* cd) const { iconv_close(static_cast<iconv_t>(cd)); }
};
using IconvHandle = std::unique_ptr<void, IconvCloser>;

IconvHandle openConverter(const char* to, const char* from) {
    iconv_t cd = iconv_open(to, from);
    // iconv_open reports failure as (iconv_t)-1, not null; turning it into an empty handle lets
    // callers test it as a bool.
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        return nullptr;
    }
    return IconvHandle(cd);
}

// Converts input (bytes in `from`) to `to`, replacing what cannot be converted. `unitBytes` is
// the size of one source code unit, skipped over an invalid sequence; `replacement` is already
// encoded in the target charset.
std::string convert(const char* to, const char* from, std::string_view input, size_t unitBytes,
                    std::string_view replacement) {
    std::string out;
    IconvHandle cd = openConverter(to, from);
    if (!cd) {
        // The charset is unknown to this system's iconv; a replacement per unit keeps the length
        // visible rather than returning nothing.
        for (size_t i = 0; i < input.size() / unitBytes; ++i) {
            out += replacement;
        }
        return out;
    }
    auto* handle = static_cast<iconv_t>(cd.get());
    char* in = const_cast<char*>(input.data());
    size_t inLeft = input.size();
    char buffer[1024];
    while (inLeft > 0) {
        char* dst = buffer;
        size_t dstLeft = sizeof buffer;
        // iconv moves in and inLeft past what it consumed and dst past what it wrote, so each pass
        // appends exactly the converted bytes.
        size_t rc = iconv(handle, &in, &inLeft, &dst, &dstLeft);
        // errno is saved at once, before append can change it.
        int err = errno;
        out.append(buffer, static_cast<size_t>(dst - buffer));
        if (rc != static_cast<size_t>(-1)) {
            continue;
        }
        // E2BIG only means the 1024-byte buffer filled; it was just flushed, so the loop goes on
        // from where iconv stopped.
        if (err == E2BIG) {
            continue;
        }
        // EILSEQ: an invalid or unconvertible sequence; EINVAL: one cut off at the end.
        out += replacement;
        // One source unit is skipped per error: a bad GBK byte gives one replacement and skips one
        // byte, a lone UTF-16 half skips two bytes; min keeps the skip inside the input.
        size_t skip = std::min(unitBytes, inLeft);
        in += skip;
        inLeft -= skip;
        // Resets the converter's shift state, so conversion restarts cleanly after the skipped
        // unit.
        iconv(handle, nullptr, nullptr, nullptr, nullptr);
    }
    char* dst = buffer;
    size_t dstLeft = sizeof buffer;
    // The call with no input writes any closing shift sequence the target charset needs.
    iconv(handle, nullptr, nullptr, &dst, &dstLeft);
    out.append(buffer, static_cast<size_t>(dst - buffer));
    return out;
}

std::u16string_view untilNul(std::u16string_view text) {
    return text.substr(0, text.find(u'\0'));
}
std::string_view untilNul(std::string_view text) {
    return text.substr(0, text.find('\0'));
}

std::string fromUtf16(const char* to, std::u16string_view text, std::string_view replacement) {
    text = untilNul(text);
    // Each char16_t is two bytes in native order, matching kUtf16.
    std::string_view bytes(reinterpret_cast<const char*>(text.data()), text.size() * 2);
    return convert(to, kUtf16, bytes, 2, replacement);
}

std::u16string toUtf16(const char* from, std::string_view text) {
    static constexpr char16_t kReplacement = u'\uFFFD';
    // The replacement is U+FFFD in native byte order, already in the kUtf16 target form.
    std::string_view replacement(reinterpret_cast<const char*>(&kReplacement), 2);
    std::string bytes = convert(kUtf16, from, untilNul(text), 1, replacement);
    // An odd trailing byte cannot form a unit and is dropped.
    std::u16string out(bytes.size() / 2, u'\0');
    std::memcpy(out.data(), bytes.data(), out.size() * 2);
    return out;
}

const char* localCharset() {
    const char* codeset = nl_langinfo(CODESET);
    // nl_langinfo answers for the current LC_CTYPE locale; an empty answer falls back to ASCII.
    return codeset != nullptr && *codeset != '\0' ? codeset : "ASCII";
}

void appendUtf8(std::string& out, char32_t c) {
    // Callers pass at most U+10FFFF, which fits the four-byte form. Example: U+00E9 becomes 0xC3
    // 0xA9.
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// The length of the well-formed UTF-8 sequence at the start of bytes (Unicode's table of
// well-formed byte sequences: no overlong forms, no surrogates, nothing past U+10FFFF), or 0.
std::size_t wellFormedLength(std::string_view bytes, char32_t& c) {
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char b0 = at(0);
    if (b0 < 0x80) {
        c = b0;
        return 1;
    }
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3;
        // The narrower second-byte ranges rule out overlong forms (E0, F0), surrogates (ED) and
        // values past U+10FFFF (F4).
        low = b0 == 0xE0 ? 0xA0 : 0x80;
        high = b0 == 0xED ? 0x9F : 0xBF;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4;
        low = b0 == 0xF0 ? 0x90 : 0x80;
        high = b0 == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    // A sequence cut off by the end of bytes is ill-formed too; bytes must not be empty.
    if (bytes.size() < length || at(1) < low || at(1) > high) {
        return 0;
    }
    // 0x7F >> length keeps the lead byte's payload bits: 5 for two bytes, 4 for three, 3 for four.
    // Example: C3 A9 gives (0x03 << 6) | 0x29 = U+00E9.
    char32_t value = b0 & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        // The second byte was checked against low and high above; later bytes need only be
        // continuation bytes.
        if (i > 1 && (at(i) < 0x80 || at(i) > 0xBF)) {
            return 0;
        }
        value = (value << 6) | (at(i) & 0x3F);
    }
    c = value;
    return length;
}

} // namespace

// UTF-8 and UTF-16 are converted here rather than through iconv, which would load a converter
// module at the first call; what cannot be converted becomes U+FFFD, one per offending byte or
// code unit, as iconv with that replacement gives.
std::string utf16ToUtf8(std::u16string_view text) {
    text = untilNul(text);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i];
        // Example: D83D then DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            appendUtf8(out, 0x10000 + ((char32_t{unit} - 0xD800) << 10) + (text[i + 1] - 0xDC00));
            ++i;
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            appendUtf8(out, 0xFFFD); // half a pair
        } else {
            appendUtf8(out, unit);
        }
    }
    return out;
}

std::u16string utf8ToUtf16(std::string_view text) {
    text = untilNul(text);
    std::u16string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char32_t c = 0;
        const std::size_t length = wellFormedLength(text.substr(i), c);
        // A byte that starts no well-formed sequence becomes one U+FFFD, and decoding resumes at
        // the next byte, so a cut-off 'E2 82' gives two replacements.
        if (length == 0) {
            out += u'\uFFFD';
            ++i;
            continue;
        }
        if (c >= 0x10000) {
            // Example: U+1F600 minus 0x10000 is 0xF600, which splits into D83D and DE00.
            out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
            out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            out += static_cast<char16_t>(c);
        }
        i += length;
    }
    return out;
}

std::string utf16ToLocal(std::u16string_view text) {
    const char* charset = localCharset();
    bool utf8 = std::strcmp(charset, "UTF-8") == 0;
    // The multibyte replacement is used only when the charset name is exactly 'UTF-8'; any other
    // name gets '?'.
    return fromUtf16(charset, text, utf8 ? "\xEF\xBF\xBD" : "?");
}
std::u16string localToUtf16(std::string_view text) {
    return toUtf16(localCharset(), text);
}

std::string utf16ToGbk(std::u16string_view text) {
    return fromUtf16("GBK", text, "?");
}
std::u16string gbkToUtf16(std::string_view text) {
    return toUtf16("GBK", text);
}

std::u16string_view leftWholeCharacters(std::u16string_view text, std::size_t units) {
    // A cut inside a surrogate pair would leave a lone high half. Example: 'a' plus a pair, cut at
    // 2 units, keeps only 'a'.
    std::u16string_view kept = text.substr(0, units);
    if (kept.size() < text.size() && !kept.empty() && kept.back() >= 0xD800 &&
        kept.back() <= 0xDBFF) {
        kept.remove_suffix(1);
    }
    return kept;
}

bool isWellFormedUtf8(std::string_view bytes) {
    char32_t c = 0;
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t length = wellFormedLength(bytes.substr(i), c);
        if (length == 0) {
            return false;
        }
        i += length;
    }
    return true;
}

std::string_view trimBlanks(std::string_view text, std::string_view blanks) {
    const std::size_t begin = text.find_first_not_of(blanks);
    if (begin == std::string_view::npos) {
        // An all-blank text gives an empty view at its end rather than a default-constructed one.
        return text.substr(text.size());
    }
    return text.substr(begin, text.find_last_not_of(blanks) - begin + 1);
}

std::string hexLower(const void* bytes, std::size_t length) {
    static constexpr char kDigits[] = "0123456789abcdef";
    const auto* in = static_cast<const unsigned char*>(bytes);
    std::string out;
    out.reserve(length * 2);
    for (std::size_t i = 0; i < length; ++i) {
        // High nibble first, two digits per byte, so the bytes 0x0A 0xFF give '0aff'.
        out += kDigits[in[i] >> 4];
        out += kDigits[in[i] & 0x0F];
    }
    return out;
}

std::string percentEncode(std::string_view text, std::string_view keep) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        const bool plain = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                           (byte >= '0' && byte <= '9') ||
                           (byte != 0 && keep.find(c) != std::string_view::npos);
        if (plain) {
            out += c;
        } else {
            out += '%';
            out += kDigits[byte >> 4];
            out += kDigits[byte & 0x0F];
        }
    }
    return out;
}

std::optional<std::string> percentDecode(std::string_view text) {
    const auto digit = [](char c) {
        return c >= '0' && c <= '9'   ? c - '0'
               : c >= 'a' && c <= 'f' ? c - 'a' + 10
               : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                      : -1;
    };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // A '%' needs two characters after it, so 'a%2' fails.
        if (i + 2 >= text.size()) {
            return std::nullopt;
        }
        const int high = digit(text[i + 1]);
        const int low = digit(text[i + 2]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        // '%41' gives 'A'; '+' stays as it is and is not turned into a space.
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

} // namespace glyphor::platform
