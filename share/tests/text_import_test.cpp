/*
 * Feeds ReadTextFile files of known bytes and checks what it returns: the encoding chosen from the
 * byte-order mark (Legacy when there is none), whether the text was cut, and the UTF-16 text
 * itself, with CRLF turned into LF. The large cases test the two bounds, the 600,000 bytes read
 * and the 300,000 characters kept, and how each one handles a character it would split. The second
 * test passes a folder, a FIFO, a missing path and an unreadable file, and expects each to be
 * refused with its path in the message.
 */
#include "byte_files.h"
#include "glyphor/platform/text.h"
#include "glyphor/share/text_import.h"
#include "temp_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace glyphor::share {
namespace {

namespace fs = std::filesystem;
using platform::testing::TempFolder;
using platform::testing::writeText;

// Each unit becomes two bytes, low byte first unless bigEndian: 'a' (0x0061) gives 0x61 0x00 in
// little-endian order.
std::string utf16Bytes(const std::u16string& text, bool bigEndian) {
    std::string bytes;
    for (char16_t unit : text) {
        const char high = static_cast<char>(unit >> 8);
        const char low = static_cast<char>(unit & 0xFF);
        bytes += bigEndian ? high : low;
        bytes += bigEndian ? low : high;
    }
    return bytes;
}

std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    out.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i) {
        out += piece;
    }
    return out;
}

std::u16string repeat16(std::u16string_view piece, std::size_t times) {
    std::u16string out;
    for (std::size_t i = 0; i < times; ++i) {
        out += piece;
    }
    return out;
}

// The character limit passed to ReadTextFile in both tests.
constexpr std::size_t kLimit = 300000;
const std::string kUtf8Mark = "\xEF\xBB\xBF";
const std::string kLeMark = "\xFF\xFE";
const std::string kBeMark = "\xFE\xFF";
// "中文" in GBK: not valid UTF-8, so legacy text that holds it is read as GBK.
const std::string kGbkChinese = "\xD6\xD0\xCE\xC4";

struct ImportCase {
    std::string name;
    std::string bytes;
    std::u16string text; // what the box receives
    TextEncoding encoding;
    // True when the expected text stops short of the file's content, at a bound or at a NUL.
    bool cut;
};

std::vector<ImportCase> importCases() {
    const std::u16string tenChinese = u"我们一起学习中文写作";
    // The odd cases end with one stray byte that completes no UTF-16 unit and is expected to
    // vanish, and CRLF is expected as LF.
    std::vector<ImportCase> cases = {
        {"utf8-mark", kUtf8Mark + platform::utf16ToUtf8(tenChinese), tenChinese, TextEncoding::Utf8,
         false},
        {"utf16le-odd", kLeMark + utf16Bytes(u"ab中\r\n😀", false) + "\x7F", u"ab中\n😀",
         TextEncoding::Utf16Le, false},
        {"utf16be-odd", kBeMark + utf16Bytes(u"ab中😀", true) + "\x7F", u"ab中😀",
         TextEncoding::Utf16Be, false},
        {"utf16be-mark-only", kBeMark, u"", TextEncoding::Utf16Be, false},
        {"no-mark-crlf", "one\r\ntwo\r\n\r\nthree", u"one\ntwo\n\nthree", TextEncoding::Legacy,
         false},
        {"no-mark-utf8", platform::utf16ToUtf8(u"纯文本 plain"), u"纯文本 plain",
         TextEncoding::Legacy, false},
        {"no-mark-gbk", "GBK " + kGbkChinese, u"GBK 中文", TextEncoding::Legacy, false},
        {"utf8-nul", kUtf8Mark + "before\0after", u"before", TextEncoding::Utf8, true},
        {"empty", "", u"", TextEncoding::Legacy, false},
    };
    // Built from a const char*, the literal stopped at its NUL, so the bytes are set again with
    // length 12 to keep "after" in the file; the read ends at the NUL and counts as cut.
    cases[7].bytes = kUtf8Mark + std::string("before\0after", 12);

    // 700,000 characters: the box takes the first 300,000.
    std::u16string many(700000, u'字');
    for (std::size_t i = 0; i < many.size(); i += 100) {
        many[i] = u'\n';
    }
    cases.push_back({"utf16le-700000", kLeMark + utf16Bytes(many, false), many.substr(0, kLimit),
                     TextEncoding::Utf16Le, true});
    // 700,000 legacy bytes: only the first 600,000 are read, and the box keeps 300,000 of them.
    std::string ansi = repeat("abcdefghi\n", 70000);
    // Ten ASCII bytes per piece make 700,000 bytes; each byte is one character, so the expected
    // text is the first 300,000 bytes.
    cases.push_back({"ansi-700000", ansi, platform::utf8ToUtf16(ansi.substr(0, kLimit)),
                     TextEncoding::Legacy, true});
    // GBK cut by the 600,000-byte bound after a single-byte start: the character the bound cut
    // in half is dropped, not shown as a replacement.
    const std::string gbk = "x" + repeat(kGbkChinese, 175000);
    // 1 + 175,000 × 4 = 700,001 bytes; the 600,000-byte bound leaves 599,999 bytes after "x",
    // which is 299,999 whole double-byte characters and half of one, so 300,000 characters: "x",
    // 149,999 pairs and one more.
    cases.push_back(
        {"gbk-700001", gbk, u"x" + repeat16(u"中文", 149999) + u"中", TextEncoding::Legacy, true});
    // UTF-8 without a mark cut by the same bound in the middle of a three-byte character.
    const std::string utf8 = "a" + repeat("中", 233333);
    // 1 + 233,333 × 3 = 700,000 bytes; the bound leaves 599,999 bytes after "a", which is 199,999
    // whole characters and two bytes of the next, so 200,000 characters, under the limit but still
    // cut.
    cases.push_back(
        {"utf8-700000", utf8, u"a" + std::u16string(199999, u'中'), TextEncoding::Legacy, true});
    // The limit never splits a surrogate pair.
    const std::u16string pairAtLimit = std::u16string(kLimit - 1, u'a') + u"😀";
    // 299,999 units followed by a two-unit pair make 300,001; keeping 300,000 would split the
    // pair, so the whole pair is dropped and 299,999 remain.
    cases.push_back({"pair-at-limit", kLeMark + utf16Bytes(pairAtLimit, false),
                     std::u16string(kLimit - 1, u'a'), TextEncoding::Utf16Le, true});
    return cases;
}

TEST(TextImport, DecodesByTheMarkWithinTheReadLimits) {
    TempFolder folder;
    for (const ImportCase& c : importCases()) {
        SCOPED_TRACE(c.name);
        const fs::path file = folder / (c.name + ".txt");
        writeText(file, c.bytes);
        const Result<ImportedText> read = ReadTextFile(file, kLimit);
        ASSERT_TRUE(read) << read.error().message;
        EXPECT_EQ(read->encoding, c.encoding);
        EXPECT_EQ(read->cut, c.cut);
        // Sizes are compared first so a length mismatch shows as numbers; the full comparison
        // prints only the first 80 characters.
        EXPECT_EQ(read->text.size(), c.text.size());
        EXPECT_TRUE(read->text == c.text) << platform::utf16ToUtf8(read->text.substr(0, 80));
        // No U+FFFD anywhere: dropped stray bytes and cut characters must not become replacement
        // characters.
        EXPECT_EQ(read->text.find(u'\uFFFD'), std::u16string::npos);
    }
}

TEST(TextImport, RefusesWhatIsNotAReadableFileAndNamesIt) {
    TempFolder folder;
    const fs::path fifo = folder / "fifo.txt";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path locked = folder / "locked.txt";
    writeText(locked, "secret");
    ::chmod(locked.c_str(), 0);
    // A folder, a FIFO, a path that does not exist and a file with no permissions.
    const fs::path cases[] = {folder.path(), fifo, folder / "missing.txt", locked};
    // Root reads any file, so the unreadable one is tried as an ordinary user.
    const bool root = ::geteuid() == 0;
    for (const fs::path& bad : cases) {
        SCOPED_TRACE(bad.string());
        if (root && bad == locked) {
            // Only for the unreadable file, and only as root, is the effective user switched, then
            // restored before the next case.
            ASSERT_EQ(::seteuid(65534), 0);
        }
        const Result<ImportedText> read = ReadTextFile(bad, kLimit);
        if (root && bad == locked) {
            ASSERT_EQ(::seteuid(0), 0);
        }
        ASSERT_FALSE(read);
        // Each refusal must name the path it was given.
        EXPECT_NE(read.error().message.find(bad.string()), std::string::npos)
            << read.error().message;
    }
}

} // namespace
} // namespace glyphor::share
