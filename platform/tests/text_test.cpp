/*
 * Tests the text helpers: UTF-8 and UTF-16 conversion against hand-written bytes and, on random
 * input, against glibc's iconv, with invalid input turned into replacement characters. It also
 * covers cutting at whole characters, stopping at NUL, GBK and locale conversion, trimming,
 * percent encoding and number parsing. The iconv helpers give a reference that shares no code with
 * the converters under test.
 */
#include "glyphor/platform/text.h"

#include <bit>
#include <cerrno>
#include <clocale>
#include <gtest/gtest.h>
#include <iconv.h>
#include <random>
#include <string>

namespace glyphor::platform {
namespace {

// Byte sequences written out by hand from the Unicode and GBK tables, so the test does not just
// agree with the converter it checks.
struct Utf8Case {
    const char* label;
    std::u16string wide;
    std::string utf8;
};

// One case for each UTF-8 length from one to four bytes. The long case makes 5000 × 3 = 15000
// bytes.
const Utf8Case kUtf8Cases[] = {
    {"empty", u"", ""},
    {"ascii", u"Glyphor 1.0", "Glyphor 1.0"},
    {"two-byte", u"\u00e9t\u00e9", "\xC3\xA9t\xC3\xA9"},
    {"three-byte", u"\u8f93\u5165\u6cd5", "\xE8\xBE\x93\xE5\x85\xA5\xE6\xB3\x95"},
    {"surrogate pair", u"\U0001F600!", "\xF0\x9F\x98\x80!"},
    {"long", std::u16string(5000, u'\u4e2d'),
     [] {
         std::string s;
         for (int i = 0; i < 5000; ++i) {
             s += "\xE4\xB8\xAD";
         }
         return s;
     }()},
};

TEST(TextConversion, Utf16AndUtf8RoundTrip) {
    for (const auto& c : kUtf8Cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(utf16ToUtf8(c.wide), c.utf8);
        EXPECT_EQ(utf8ToUtf16(c.utf8), c.wide);
    }
}

// Invalid input is replaced, never dropped or passed through.
TEST(TextConversion, InvalidInputBecomesReplacementNotLoss) {
    // A lone surrogate and a cut-off surrogate pair cannot be UTF-8.
    EXPECT_EQ(utf16ToUtf8(std::u16string{u'a', char16_t(0xDC00), u'b'}), "a\xEF\xBF\xBD"
                                                                         "b");
    // A high surrogate at the end, with its partner missing, gives one replacement.
    EXPECT_EQ(utf16ToUtf8(std::u16string{u'a', char16_t(0xD83D)}), "a\xEF\xBF\xBD");
    // Stray and truncated UTF-8 bytes.
    EXPECT_EQ(utf8ToUtf16("a\xFF"
                          "b"),
              u"a\uFFFDb");
    // The two bytes left of a cut sequence give two replacements, one per byte, as the iconv
    // reference also gives.
    EXPECT_EQ(utf8ToUtf16("ok\xE4\xB8"), u"ok\uFFFD\uFFFD");
}

// What glibc's iconv makes of text, with U+FFFD for each byte or code unit it cannot convert:
// the reference the program's own UTF-8 and UTF-16 conversion is held to.
std::string iconvReference(const char* to, const char* from, std::string_view input,
                           std::size_t unitBytes, std::string_view replacement) {
    // Converts input from one encoding to another; wherever iconv refuses, writes one replacement
    // and skips unitBytes of input.
    iconv_t cd = iconv_open(to, from);
    EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1));
    std::string out;
    // iconv takes char** for its input though it does not write it, hence the const_cast.
    char* in = const_cast<char*>(input.data());
    std::size_t inLeft = input.size();
    while (inLeft > 0) {
        char buffer[256];
        char* dst = buffer;
        std::size_t dstLeft = sizeof buffer;
        // Converts as much as fits in the 256-byte buffer, moving in and dst forward.
        const std::size_t rc = iconv(cd, &in, &inLeft, &dst, &dstLeft);
        const int err = errno;
        // What was converted is kept even when the call failed partway.
        out.append(buffer, static_cast<std::size_t>(dst - buffer));
        // E2BIG only means the buffer filled, so the loop continues. Any other error stops at a
        // bad or cut-off sequence, which is replaced and skipped.
        if (rc == static_cast<std::size_t>(-1) && err != E2BIG) {
            out += replacement;
            // Keeps a cut-off last unit from skipping past the input's end.
            const std::size_t skip = std::min(unitBytes, inLeft);
            in += skip;
            inLeft -= skip;
            // Resets the converter's state before it resumes after the skipped unit.
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
        }
    }
    iconv_close(cd);
    return out;
}

// Whether glibc's iconv takes the whole of input as UTF-8, refusing nothing.
bool iconvAcceptsUtf8(std::string_view input) {
    iconv_t cd = iconv_open("UTF-16LE", "UTF-8");
    EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1));
    // Each input byte yields at most one UTF-16 unit (2 bytes), so 4 bytes each plus 4 spare is
    // room enough for a single call.
    std::string out(input.size() * 4 + 4, '\0');
    char* in = const_cast<char*>(input.data());
    std::size_t inLeft = input.size();
    char* dst = out.data();
    std::size_t dstLeft = out.size();
    const std::size_t rc = iconv(cd, &in, &inLeft, &dst, &dstLeft);
    iconv_close(cd);
    // Accepted only if the call succeeded and used all input; a trailing cut-off sequence makes
    // the call fail.
    return rc != static_cast<std::size_t>(-1) && inLeft == 0;
}

// Random text full of the cases that matter (lead and continuation bytes, overlong forms,
// surrogates in both encodings, values past U+10FFFF), converted both ways by the program and
// by iconv: the two agree on every one, and on which UTF-8 is well-formed.
TEST(TextConversion, Utf8AndUtf16AgreeWithIconvOnAnyInput) {
    // The program's char16_t strings are compared as raw bytes with iconv's output, so the byte
    // order must be the machine's own.
    constexpr const char* kUtf16 =
        std::endian::native == std::endian::little ? "UTF-16LE" : "UTF-16BE";
    // A fixed seed gives the same inputs on every run, so a failing round can be reproduced from
    // its traced number.
    std::mt19937 random(20261213);
    const unsigned char interesting[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF,
                                         0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xEC, 0xED, 0xEE,
                                         0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xF8, 0xFE, 0xFF};
    const char16_t units[] = {0x0041, 0x00E9, 0x07FF, 0x0800, 0x4E2D, 0xD7FF, 0xD800,
                              0xDBFF, 0xDC00, 0xDFFF, 0xE000, 0xFFFD, 0xFFFF};
    for (int round = 0; round < 20000; ++round) {
        std::string bytes;
        std::u16string wide;
        const int length = 1 + static_cast<int>(random() % 12);
        for (int i = 0; i < length; ++i) {
            const auto pick = random();
            // One pick in three gives a random byte; the rest come from the bytes around UTF-8's
            // boundaries.
            bytes += static_cast<char>(
                pick % 3 == 0 ? pick >> 8 : interesting[(pick >> 8) % sizeof interesting]);
            // One pick in four gives a random unit; the rest come from the units around surrogate
            // and plane boundaries.
            wide += pick % 4 == 0 ? static_cast<char16_t>(pick >> 8)
                                  : units[(pick >> 8) % std::size(units)];
        }
        // The converters stop at the first NUL while iconv does not, so both inputs are cut there.
        bytes = bytes.substr(0, bytes.find('\0'));
        wide = wide.substr(0, wide.find(u'\0'));
        SCOPED_TRACE(round);
        // The program's check and iconv must also agree on which UTF-8 is well-formed.
        ASSERT_EQ(isWellFormedUtf8(bytes), iconvAcceptsUtf8(bytes));
        // UTF-8 input is skipped one byte at a time, and the replacement is given as the two bytes
        // of one UTF-16 unit.
        const std::string fromUtf8 = iconvReference(kUtf16, "UTF-8", bytes, 1, "\xFD\xFF");
        ASSERT_EQ(utf8ToUtf16(bytes),
                  std::u16string(reinterpret_cast<const char16_t*>(fromUtf8.data()),
                                 fromUtf8.size() / 2));
        // UTF-16 input is skipped one 2-byte unit at a time.
        const std::string toUtf8 = iconvReference(
            "UTF-8", kUtf16,
            std::string_view(reinterpret_cast<const char*>(wide.data()), wide.size() * 2), 2,
            "\xEF\xBF\xBD");
        ASSERT_EQ(utf16ToUtf8(wide), toUtf8);
    }
}

TEST(TextConversion, ACutKeepsWholeCharactersOnly) {
    const std::u16string text = u"a\U0001F600b"; // a, a surrogate pair, b
    struct Case {
        std::size_t units;
        std::u16string_view kept;
    };
    // Counts are in UTF-16 units. Keeping 2 would split the pair, so only "a" stays. Counts past
    // the end keep everything.
    const Case cases[] = {
        {0, u""}, {1, u"a"}, {2, u"a"}, {3, u"a\U0001F600"}, {4, text}, {99, text},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.units);
        EXPECT_EQ(leftWholeCharacters(text, c.units), c.kept);
    }
    // A high surrogate that ends the text whole is the text's own, not half of a cut pair.
    EXPECT_EQ(leftWholeCharacters(u"a\xD800", 2), std::u16string_view(u"a\xD800"));
}

TEST(TextConversion, StopsAtFirstNul) {
    EXPECT_EQ(utf16ToUtf8(std::u16string(u"ab\0cd", 5)), "ab");
    EXPECT_EQ(utf8ToUtf16(std::string("ab\0cd", 5)), u"ab");
    // GBK conversion also stops at the NUL.
    EXPECT_EQ(utf16ToGbk(std::u16string(u"\u4e2d\0x", 3)), "\xD6\xD0");
}

TEST(TextConversion, GbkMatchesCodePage936) {
    struct Case {
        std::u16string wide;
        std::string gbk;
    };
    const Case cases[] = {
        {u"\u4e2d\u6587", "\xD6\xD0\xCE\xC4"},
        {u"Zenku\u8f93\u5165\u6cd5", "Zenku\xCA\xE4\xC8\xEB\xB7\xA8"},
        {u"\u3000", "\xA1\xA1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.gbk);
        EXPECT_EQ(utf16ToGbk(c.wide), c.gbk);
        EXPECT_EQ(gbkToUtf16(c.gbk), c.wide);
    }
    // GBK has no emoji; the character becomes one '?', its neighbours survive.
    EXPECT_EQ(utf16ToGbk(u"a\U0001F600b"), "a??b");
    // A lead byte with no trail byte.
    EXPECT_EQ(gbkToUtf16("x\xD6"), u"x\uFFFD");
}

TEST(TextConversion, LocalCharsetFollowsLcCtype) {
    // Copied into a string, since the pointer setlocale returns may be overwritten by its next
    // call.
    std::string old = std::setlocale(LC_CTYPE, nullptr);
    ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
    EXPECT_EQ(utf16ToLocal(u"\u00e9"), "\xC3\xA9");
    EXPECT_EQ(localToUtf16("\xC3\xA9"), u"\u00e9");
    ASSERT_NE(std::setlocale(LC_CTYPE, "C"), nullptr);
    // The C locale cannot hold é, which becomes '?'.
    EXPECT_EQ(utf16ToLocal(u"caf\u00e9"), "caf?");
    EXPECT_EQ(localToUtf16("plain"), u"plain");
    // The earlier locale is restored so later tests run under it.
    std::setlocale(LC_CTYPE, old.c_str());
}

// Only the listed blank characters are trimmed, and only at the ends: "\r" stays unless it is in
// the list.
TEST(TextTrim, DropsBlanksAtEitherEndOnly) {
    struct Case {
        std::string_view text;
        std::string_view blanks;
        std::string_view trimmed;
    };
    const Case cases[] = {
        {" \tkey = value\t ", " \t", "key = value"},
        {"inner  blanks", " \t", "inner  blanks"},
        {" \t \t", " \t", ""},
        {"", " \t", ""},
        {"line\r", " \t", "line\r"},
        {"\r line \r", " \t\r", "line"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(trimBlanks(c.text, c.blanks), c.trimmed);
    }
    // Without a list, at least spaces and tabs are trimmed.
    EXPECT_EQ(trimBlanks("\t default blanks "), "default blanks");
}

TEST(TextEscapes, PercentEncodingRoundTripsAnyBytesAndRefusesBrokenEscapes) {
    // Letters, digits and the listed characters stay as they are; '~' is not listed and becomes
    // %7E. Hex digits are upper case.
    EXPECT_EQ(percentEncode("AZaz09-._~", "-._"), "AZaz09-._%7E");
    EXPECT_EQ(percentEncode(std::string("\0 /%\x7F\x80\xFF", 7), "-._"), "%00%20%2F%25%7F%80%FF");
    EXPECT_EQ(percentEncode("长", ""), "%E9%95%BF");
    std::string every;
    for (int byte = 0; byte < 256; ++byte) {
        every += static_cast<char>(byte);
    }
    // All 256 byte values survive encoding and decoding.
    EXPECT_EQ(percentDecode(percentEncode(every, "-._~")), every);
    // Either case of hex is decoded, and '+' stays a plus rather than a space.
    EXPECT_EQ(percentDecode("a%2fb%2Fc+d"), "a/b/c+d");
    // A '%' must be followed by exactly two hex digits, so "%%41" fails at its first '%'.
    for (std::string_view broken : {"%", "%4", "abc%", "%G1", "%1G", "%%41"}) {
        SCOPED_TRACE(broken);
        EXPECT_FALSE(percentDecode(broken));
    }
    // Two lower-case hex digits per byte, with the length passed explicitly so the NUL byte
    // counts.
    EXPECT_EQ(hexLower("\x00\x9F\xFF", 3), "009fff");
}

TEST(TextNumbers, OnlyWholeNumbersInRangeParse) {
    struct Case {
        std::string_view text;
        std::optional<std::uint32_t> value;
    };
    // Only plain decimal digits are accepted: no sign, blanks or prefix. 4294967296 is one past
    // the uint32 maximum.
    const Case cases[] = {
        {"0", 0u},
        {"4294967295", 4294967295u},
        {"4294967296", std::nullopt},
        {"", std::nullopt},
        {"-1", std::nullopt},
        {"+1", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"0x10", std::nullopt},
        {"12a", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseNumber<std::uint32_t>(c.text), c.value);
    }
    EXPECT_EQ(parseNumber<std::int64_t>("-42"), -42);
    // The second argument selects base 16.
    EXPECT_EQ(parseNumber<std::uint64_t>("7fffffff0000", 16), 0x7fffffff0000u);
}

} // namespace
} // namespace glyphor::platform
