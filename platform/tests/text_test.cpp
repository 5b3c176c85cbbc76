#include "glyphor/platform/text.h"

#include <clocale>
#include <gtest/gtest.h>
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

TEST(TextConversion, InvalidInputBecomesReplacementNotLoss) {
    // A lone surrogate and a cut-off surrogate pair cannot be UTF-8.
    EXPECT_EQ(utf16ToUtf8(std::u16string{u'a', char16_t(0xDC00), u'b'}), "a\xEF\xBF\xBD"
                                                                         "b");
    EXPECT_EQ(utf16ToUtf8(std::u16string{u'a', char16_t(0xD83D)}), "a\xEF\xBF\xBD");
    // Stray and truncated UTF-8 bytes.
    EXPECT_EQ(utf8ToUtf16("a\xFF"
                          "b"),
              u"a\uFFFDb");
    EXPECT_EQ(utf8ToUtf16("ok\xE4\xB8"), u"ok\uFFFD\uFFFD");
}

TEST(TextConversion, StopsAtFirstNul) {
    EXPECT_EQ(utf16ToUtf8(std::u16string(u"ab\0cd", 5)), "ab");
    EXPECT_EQ(utf8ToUtf16(std::string("ab\0cd", 5)), u"ab");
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
    std::string old = std::setlocale(LC_CTYPE, nullptr);
    ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
    EXPECT_EQ(utf16ToLocal(u"\u00e9"), "\xC3\xA9");
    EXPECT_EQ(localToUtf16("\xC3\xA9"), u"\u00e9");
    ASSERT_NE(std::setlocale(LC_CTYPE, "C"), nullptr);
    EXPECT_EQ(utf16ToLocal(u"caf\u00e9"), "caf?");
    EXPECT_EQ(localToUtf16("plain"), u"plain");
    std::setlocale(LC_CTYPE, old.c_str());
}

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
    EXPECT_EQ(trimBlanks("\t default blanks "), "default blanks");
}

} // namespace
} // namespace glyphor::platform
