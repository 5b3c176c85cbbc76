#pragma once

#include <charconv>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

// Conversions between the UTF-16 text used inside the program and the narrow charsets at its
// boundaries. Like the Win32 calls they replace, they never fail: a sequence that is not valid in
// the source charset, or a character the target charset cannot hold, becomes a replacement
// (U+FFFD in UTF-8 and UTF-16 targets, '?' in legacy charsets), so no text is silently dropped.
// The result ends before the first NUL of the input, as the C-string based originals did.
// Thread-safe: each call uses its own converter.
namespace glyphor::platform {

std::string utf16ToUtf8(std::u16string_view text);
std::u16string utf8ToUtf16(std::string_view text);

// The charset of the process's LC_CTYPE (nl_langinfo(CODESET)); Qt applications set it from the
// environment at start-up, a process that never calls setlocale() gets ASCII.
std::string utf16ToLocal(std::u16string_view text);
std::u16string localToUtf16(std::string_view text);

// Whether BYTES are well-formed UTF-8 throughout (no overlong forms, no surrogates, nothing past
// U+10FFFF), the form utf8ToUtf16 converts without replacements.
[[nodiscard]] bool isWellFormedUtf8(std::string_view bytes);

// GBK, for the narrow texts that were written in code page 936.
std::string utf16ToGbk(std::u16string_view text);
std::u16string gbkToUtf16(std::string_view text);

// The first UNITS code units of TEXT, one fewer where the cut would keep the first half of a
// surrogate pair without its second (a phone shows that as U+FFFD); a view into TEXT. Allocates
// nothing, so a signal handler may call it.
[[nodiscard]] std::u16string_view leftWholeCharacters(std::u16string_view text, std::size_t units);

// TEXT without the BLANKS (by default spaces and tabs) at either end; a view into TEXT.
[[nodiscard]] std::string_view trimBlanks(std::string_view text, std::string_view blanks = " \t");

// Two lower-case hexadecimal digits a byte (digests as the protocols write them).
[[nodiscard]] std::string hexLower(const void* bytes, std::size_t length);

// TEXT with every byte but ASCII letters, digits and the bytes in KEEP written as "%" and two
// upper-case hexadecimal digits.
[[nodiscard]] std::string percentEncode(std::string_view text, std::string_view keep);
// "%XX" escapes (either case) turned back into bytes; nullopt for a "%" without two hexadecimal
// digits after it. "+" stays "+".
[[nodiscard]] std::optional<std::string> percentDecode(std::string_view text);

// TEXT as a whole number in BASE: digits only (no sign for unsigned types, no blanks, no "0x"),
// within the type's range; nullopt otherwise.
template <typename Number>
[[nodiscard]] std::optional<Number> parseNumber(std::string_view text, int base = 10) {
    static_assert(std::is_integral_v<Number>);
    if (text.empty() || text.front() == '+') {
        return std::nullopt;
    }
    Number value{};
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value, base);
    if (error != std::errc() || stop != end) {
        return std::nullopt;
    }
    return value;
}

} // namespace glyphor::platform
