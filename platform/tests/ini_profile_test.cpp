/*
 * Tests the INI profile functions against files laid out as the Windows profile functions write
 * them: a 0xFF 0xFE mark, UTF-16LE text and CR LF line ends. Each test writes raw bytes into a
 * temporary folder with writeBytes and calls the read, write or delete functions on that path. It
 * then compares the returned values, or the exact bytes read back with readBytes. The fixture
 * gives reads a "NotFound" default and turns section listings into printable strings. Cases cover
 * buffer truncation, integer parsing, damaged files, rejected input, other encodings, symbolic
 * links and concurrent writers.
 */
#include "byte_files.h"
#include "glyphor/platform/file_io.h"
#include "glyphor/platform/ini_profile.h"
#include "temp_folder.h"

#include <array>
#include <cerrno>
#include <clocale>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace glyphor::platform {
namespace {
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using testing::readBytes;
using testing::utf16le;
using testing::writeBytes;

// The file as the Windows profile functions write it: mark, UTF-16LE, CR LF.
Bytes windowsFile(std::u16string_view text) {
    // The mark is prepended here and never passed in the text, so windowsFile(u"") yields just
    // these two bytes; the "only the mark" case relies on that.
    Bytes bytes{0xFF, 0xFE};
    Bytes body = utf16le(text);
    bytes.insert(bytes.end(), body.begin(), body.end());
    return bytes;
}

Bytes narrow(std::string_view text) {
    // Copies each char as one byte, so the escape bytes of a narrow literal reach the file
    // unchanged; used for unmarked files read through the locale charset.
    return Bytes(text.begin(), text.end());
}

class IniProfileTest : public ::testing::Test {
protected:
    std::u16string read(std::u16string_view section, std::u16string_view key,
                        std::u16string_view fallback = u"NotFound") const {
        // Uses the overload that returns a whole u16string; the big-value check shows this
        // overload caps results at kProfileStringChars - 1 units unless a larger size is passed.
        return getProfileString(section, key, fallback, file_);
    }

    // The section listing with its NULs made visible as "|".
    std::u16string section(std::u16string_view name, std::size_t bufferChars = 12000) const {
        // The '#' fill shows where the call stopped writing.
        std::u16string buffer(bufferChars, u'#');
        std::size_t n = getProfileSection(name, buffer, file_);
        // n counts units before the final NUL, so keeping n + 1 includes that terminator, and the
        // min stops a full buffer from growing. Example: the listing "a=1\0\0" gives n = 4, keeps
        // 5 units and prints "a=1||".
        buffer.resize(std::min(n + 1, bufferChars));
        for (auto& c : buffer) {
            c = c == u'\0' ? u'|' : c;
        }
        return buffer;
    }

    testing::TempFolder folder_{"ini"};
    // dir_ reads folder_.path() during construction, so folder_ must stay declared first; file_ is
    // only a path, so a test that writes nothing starts with no file.
    const fs::path dir_ = folder_.path();
    fs::path file_ = dir_ / "common.ini";
};

// A file as the input method writes it on Windows: a section of Chinese keys and values among
// others.
const std::u16string_view kWindowsText = u"[Common]\r\n"
                                         u"/Common/ProxyType=3\r\n"
                                         u"/Common/ProxyServer=proxy.example.cn\r\n"
                                         u"[词库]\r\n"
                                         u"名称=智能拼音\r\n"
                                         u"/词库/路径=@C:\\用户\\词库@1400000000\r\n"
                                         u"[Default]\r\n"
                                         u"/Skin/Name=@经典\\@蓝@1400000001@x\r\n";

TEST_F(IniProfileTest, ReadsWhatTheWindowsInputMethodWrote) {
    writeBytes(file_, windowsFile(kWindowsText));
    EXPECT_EQ(read(u"Common", u"/Common/ProxyServer"), u"proxy.example.cn");
    EXPECT_EQ(read(u"common", u"/COMMON/proxyserver"), u"proxy.example.cn") << "ASCII case";
    EXPECT_EQ(read(u"词库", u"名称"), u"智能拼音");
    EXPECT_EQ(read(u"Default", u"/Skin/Name"), u"@经典\\@蓝@1400000001@x");
    EXPECT_EQ(read(u"Default", u"名称"), u"NotFound") << "keys belong to their section";
    EXPECT_EQ(getProfileInt(u"Common", u"/Common/ProxyType", 7, file_), 3);
    // Every entry ends in a NUL and the listing ends in one more, which shows as the trailing
    // "||".
    EXPECT_EQ(section(u"词库"), u"名称=智能拼音|/词库/路径=@C:\\用户\\词库@1400000000||");
}

TEST_F(IniProfileTest, WritingChangesOneLineAndKeepsEveryOtherByte) {
    struct Case {
        const char* what;
        std::u16string_view section, key, value;
        std::u16string_view expected;
    };
    // Every case starts again from kWindowsText, so the cases do not depend on each other. Each
    // expected text differs from the input only in the one changed or added line, with the mark
    // and CR LF kept.
    const Case cases[] = {
        {"existing key, name spelled as in the file", u"COMMON", u"/common/proxytype", u"0",
         u"[Common]\r\n/Common/ProxyType=0\r\n/Common/ProxyServer=proxy.example.cn\r\n"
         u"[词库]\r\n名称=智能拼音\r\n/词库/路径=@C:\\用户\\词库@1400000000\r\n"
         u"[Default]\r\n/Skin/Name=@经典\\@蓝@1400000001@x\r\n"},
        {"new key goes to the end of its section", u"词库", u"颜色", u"蓝",
         u"[Common]\r\n/Common/ProxyType=3\r\n/Common/ProxyServer=proxy.example.cn\r\n"
         u"[词库]\r\n名称=智能拼音\r\n/词库/路径=@C:\\用户\\词库@1400000000\r\n颜色=蓝\r\n"
         u"[Default]\r\n/Skin/Name=@经典\\@蓝@1400000001@x\r\n"},
        {"new section goes to the end of the file", u"Account", u"/A/b", u"",
         u"[Common]\r\n/Common/ProxyType=3\r\n/Common/ProxyServer=proxy.example.cn\r\n"
         u"[词库]\r\n名称=智能拼音\r\n/词库/路径=@C:\\用户\\词库@1400000000\r\n"
         u"[Default]\r\n/Skin/Name=@经典\\@蓝@1400000001@x\r\n[Account]\r\n/A/b=\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeBytes(file_, windowsFile(kWindowsText));
        ASSERT_TRUE(writeProfileString(c.section, c.key, c.value, file_));
        EXPECT_EQ(readBytes(file_), windowsFile(c.expected));
        EXPECT_EQ(read(c.section, c.key), c.value);
    }
}

TEST_F(IniProfileTest, NewFileGetsTheMarkAndCrLf) {
    ASSERT_TRUE(writeProfileString(u"Common", u"/Common/ProxyUser", u"张三", file_));
    ASSERT_TRUE(writeProfileString(u"Common", u"/Common/ProxyPort", u"8080", file_));
    EXPECT_EQ(readBytes(file_),
              windowsFile(u"[Common]\r\n/Common/ProxyUser=张三\r\n/Common/ProxyPort=8080\r\n"));
    // Only the low nine permission bits are compared; the file-type bits in st_mode are masked
    // off.
    struct stat st {};
    ASSERT_EQ(::stat(file_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "settings may hold credentials";

    // An existing empty file is no different.
    writeBytes(dir_ / "empty.ini", {});
    // Even a zero-byte existing file gets the UTF-16LE mark and CR LF, not the locale charset used
    // for unmarked text.
    ASSERT_TRUE(writeProfileString(u"S", u"k", u"v", dir_ / "empty.ini"));
    EXPECT_EQ(readBytes(dir_ / "empty.ini"), windowsFile(u"[S]\r\nk=v\r\n"));
}

TEST_F(IniProfileTest, StringBufferSemantics) {
    writeBytes(file_, windowsFile(u"[S]\r\n"
                                  u"long=0123456789\r\n"
                                  u"quoted=\"a b\"\r\n"
                                  u"single='x'\r\n"
                                  u"unbalanced=\"a\r\n"
                                  u"  padded  =  in side  \r\n"
                                  u"empty=\r\n"));
    struct Case {
        std::u16string_view key;
        std::size_t bufferChars;
        std::u16string_view expected;
        std::size_t returned;
    };
    // The buffer size includes the terminator: 11 holds all 10 digits, 5 holds "0123" plus NUL,
    // and 1 holds only the NUL. Matching double or single quotes are stripped, an unbalanced quote
    // is kept, and blanks around both key and value are trimmed.
    const Case cases[] = {
        {u"long", 11, u"0123456789", 10},
        {u"long", 5, u"0123", 4},
        {u"long", 1, u"", 0},
        {u"quoted", 100, u"a b", 3},
        {u"single", 100, u"x", 1},
        {u"unbalanced", 100, u"\"a", 2},
        {u"padded", 100, u"in side", 7},
        {u"empty", 100, u"", 0},
        {u"missing", 100, u"dflt", 4}, // the default's trailing blanks go
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key.begin(), c.key.end()) + " in " +
                     std::to_string(c.bufferChars));
        // One extra '#' past the span the call sees detects any write beyond bufferChars.
        std::u16string buffer(c.bufferChars + 1, u'#');
        std::size_t n = getProfileString(u"S", c.key, u"dflt  ",
                                         std::span(buffer.data(), c.bufferChars), file_);
        EXPECT_EQ(n, c.returned);
        EXPECT_EQ(buffer.substr(0, n), c.expected);
        EXPECT_EQ(buffer[n], u'\0');
        EXPECT_EQ(buffer[c.bufferChars], u'#') << "wrote past the buffer";
    }
    std::array<char16_t, 1> none{u'#'};
    // A zero-length span gets nothing written, not even a NUL, and the call returns 0.
    EXPECT_EQ(getProfileString(u"S", u"long", u"d", std::span(none.data(), 0), file_), 0u);
    EXPECT_EQ(none[0], u'#');

    // A value longer than the input method's buffer comes back cut to 1023 units.
    const std::u16string big(5000, u'字');
    ASSERT_TRUE(writeProfileString(u"S", u"big", big, file_));
    EXPECT_EQ(read(u"S", u"big"), big.substr(0, kProfileStringChars - 1));
    // Passing big.size() + 1 as the limit leaves room for all 5000 units plus the terminator, so
    // the whole value returns.
    EXPECT_EQ(getProfileString(u"S", u"big", u"", file_, big.size() + 1), big);
}

TEST_F(IniProfileTest, SectionBufferSemantics) {
    writeBytes(file_, windowsFile(u"[S]\r\na=1\r\n; comment\r\nb=\"2\"\r\n\r\nflag\r\n=x\r\n"));
    // The comment line and the blank line are left out, while a line with no = and an entry with
    // an empty name are listed. Quotes stay in a listing although getProfileString strips them.
    EXPECT_EQ(section(u"S"), u"a=1|b=\"2\"|flag|=x||");
    // With a buffer of 8 the second entry is cut and two NULs end the buffer.
    std::u16string buffer(8, u'#');
    // With 8 units, "a=1\0" takes 4, and only "b=" fits before the two closing NULs; the returned
    // 6 counts the units before those NULs.
    EXPECT_EQ(getProfileSection(u"S", buffer, file_), 6u);
    EXPECT_EQ(buffer, std::u16string(u"a=1\0b=\0\0", 8));
    EXPECT_EQ(section(u"S", 1), u"|");
    EXPECT_EQ(section(u"Missing"), u"|");
}

TEST_F(IniProfileTest, IntegerSemantics) {
    writeBytes(file_, windowsFile(u"[ClockCenter]\r\n"
                                  u"a=-30\r\nb=12abc\r\nc=abc\r\nd= +7 \r\ne=\r\nf=4294967297\r\n"
                                  u"g=\"15\"\r\n"));
    struct Case {
        std::u16string_view key;
        int expected;
    };
    // b stops at the first non-digit, c has no digits and gives 0, and d allows blanks and a plus
    // sign. e is empty and gives the default 99, f is 2^32 + 1 and wraps to 1, and the quotes
    // around g are removed.
    const Case cases[] = {{u"a", -30}, {u"b", 12}, {u"c", 0},  {u"d", 7},
                          {u"e", 99},  {u"f", 1},  {u"g", 15}, {u"missing", 99}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key.begin(), c.key.end()));
        EXPECT_EQ(getProfileInt(u"ClockCenter", c.key, 99, file_), c.expected);
    }
}

TEST_F(IniProfileTest, BadFilesReadDefinedAndLoseNothingOnWrite) {
    const fs::path folder = dir_ / "folder.ini";
    fs::create_directories(folder);
    struct Case {
        const char* what;
        Bytes bytes;
        std::u16string_view readKey, expectedRead;
        std::u16string_view sectionListing;
        Bytes afterWrite; // after writing k=v into S; empty when the write must fail
    };
    Bytes odd = windowsFile(u"[S]\r\na=1\r\n");
    // One stray byte after whole UTF-16 units; reads skip it and the rewritten file drops it.
    odd.push_back(0x41);
    Bytes cutMidUnit = windowsFile(u"[S]\r\na=12");
    cutMidUnit.push_back(0x33);
    // A lone high surrogate at the end is read as one unit and written back unchanged.
    Bytes cutSurrogate = windowsFile(u"[S]\r\na=\xD83D");
    // In the repeated-section case, lookups and writes use the first [S], and the later [s] is
    // ignored although it matches ignoring case. In the unclosed-header case, "[S" still opens
    // section S, while the a=0 line before any header belongs to no section.
    const Case cases[] = {
        {"empty file", {}, u"a", u"NotFound", u"|", windowsFile(u"[S]\r\nk=v\r\n")},
        {"only the mark", windowsFile(u""), u"a", u"NotFound", u"|",
         windowsFile(u"[S]\r\nk=v\r\n")},
        {"odd length: the stray byte is no character", odd, u"a", u"1", u"a=1||",
         windowsFile(u"[S]\r\na=1\r\nk=v\r\n")},
        {"cut in a code unit", cutMidUnit, u"a", u"12", u"a=12||",
         windowsFile(u"[S]\r\na=12\r\nk=v\r\n")},
        {"cut after a high surrogate", cutSurrogate, u"a", u"\xD83D", u"a=\xD83D||",
         windowsFile(u"[S]\r\na=\xD83D\r\nk=v\r\n")},
        {"line without =, entry without name", windowsFile(u"[S]\r\njunk\r\n=3\r\na=1\r\n"),
         u"junk", u"NotFound", u"junk|=3|a=1||",
         windowsFile(u"[S]\r\njunk\r\n=3\r\na=1\r\nk=v\r\n")},
        {"repeated section and key: the first copy counts",
         windowsFile(u"[S]\r\na=1\r\n\r\n[T]\r\nx=0\r\n[s]\r\na=2\r\nb=3\r\n"), u"b", u"3",
         u"a=1|b=3||",
         windowsFile(u"[S]\r\na=1\r\nk=v\r\n\r\n[T]\r\nx=0\r\n[s]\r\na=2\r\nb=3\r\n")},
        {"lines before any section and an unclosed header",
         windowsFile(u"a=0\r\n[S\r\na=1\r\n[T]\r\n"), u"a", u"1", u"a=1||",
         windowsFile(u"a=0\r\n[S\r\na=1\r\nk=v\r\n[T]\r\n")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeBytes(file_, c.bytes);
        EXPECT_EQ(read(u"S", c.readKey), c.expectedRead);
        EXPECT_EQ(section(u"S"), c.sectionListing);
        // Every damaged file must still accept the write; afterWrite shows which of its bytes
        // survive.
        ASSERT_TRUE(writeProfileString(u"S", u"k", u"v", file_));
        EXPECT_EQ(readBytes(file_), c.afterWrite);
    }

    // Nothing at all, or a folder in the file's place: defaults, and writes refused.
    EXPECT_EQ(getProfileString(u"S", u"a", u"d", dir_ / "missing.ini"), u"d");
    EXPECT_EQ(getProfileInt(u"S", u"a", 5, dir_ / "missing.ini"), 5);
    EXPECT_EQ(getProfileString(u"S", u"a", u"d", folder), u"d");
    // A folder at the file's path gives NotRegularFile with the path in the message, and the
    // folder is left in place.
    const Result<void> status = writeProfileString(u"S", u"a", u"1", folder);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().kind, ErrorKind::NotRegularFile);
    EXPECT_NE(status.error().message.find("folder.ini"), std::string::npos)
        << status.error().message;
    EXPECT_TRUE(fs::is_directory(folder));
    // The write fails when the parent folders do not exist.
    EXPECT_FALSE(writeProfileString(u"S", u"a", u"1", dir_ / "no" / "such" / "folder.ini"));
}

TEST_F(IniProfileTest, FileThatCannotBeReadIsNeverReplaced) {
    // Too large to read: a write must not take it for a missing file and replace it with one
    // holding a single key.
    Bytes huge = windowsFile(u"[S]\r\na=1\r\n");
    // kMaxSettingsFileBytes + 2 bytes is over the limit. Reads then see no keys at all, so a gives
    // the default, and the size check below shows the file was left untouched.
    huge.resize(kMaxSettingsFileBytes + 2, 0x20);
    writeBytes(file_, huge);
    const Result<void> status = writeProfileString(u"S", u"k", u"v", file_);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().kind, ErrorKind::TooLarge);
    EXPECT_EQ(fs::file_size(file_), huge.size());
    EXPECT_EQ(read(u"S", u"a"), u"NotFound");
}

TEST_F(IniProfileTest, RefusesWhatTheFormatCannotHold) {
    writeBytes(file_, windowsFile(u"[S]\r\na=1\r\n"));
    struct Case {
        std::u16string_view section, key, value;
    };
    // Each case breaks the line format. The section is empty, or holds ], a leading blank or a
    // line break; the key is empty, or holds =, a leading [ or ;, or a trailing blank; or the
    // value holds CR, LF or NUL.
    const Case cases[] = {
        {u"", u"k", u"v"},
        {u"S]", u"k", u"v"},
        {u" S", u"k", u"v"},
        {u"S\n", u"k", u"v"},
        {u"S", u"", u"v"},
        {u"S", u"a=b", u"v"},
        {u"S", u"[k", u"v"},
        {u"S", u";k", u"v"},
        {u"S", u"k ", u"v"},
        {u"S", u"k", u"v\r"},
        {u"S", u"k", u"line\nbreak"},
        {u"S", u"k", std::u16string_view(u"nul\0x", 5)},
    };
    for (const Case& c : cases) {
        const Result<void> status = writeProfileString(c.section, c.key, c.value, file_);
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().kind, ErrorKind::Invalid);
    }
    EXPECT_EQ(readBytes(file_), windowsFile(u"[S]\r\na=1\r\n"));
}

TEST_F(IniProfileTest, DeletesKeysAndSections) {
    const std::u16string_view text = u"[S]\r\na=1\r\nb=2\r\n[T]\r\na=9\r\n[s]\r\nA=3\r\n";
    writeBytes(file_, windowsFile(text));
    // Sections match ignoring ASCII case, so a is removed from both [S] and [s], while [T]'s a
    // stays.
    ASSERT_TRUE(deleteProfileKey(u"S", u"a", file_));
    EXPECT_EQ(readBytes(file_), windowsFile(u"[S]\r\nb=2\r\n[T]\r\na=9\r\n[s]\r\n"))
        << "every copy of the key goes, so no older copy shows through";
    // Every header matching s goes with all its lines, both [S] and [s].
    ASSERT_TRUE(deleteProfileSection(u"s", file_));
    EXPECT_EQ(readBytes(file_), windowsFile(u"[T]\r\na=9\r\n"));

    // Nothing to delete: the file is left as it is, and a missing file is not created.
    ASSERT_TRUE(deleteProfileKey(u"T", u"zz", file_));
    ASSERT_TRUE(deleteProfileSection(u"Q", file_));
    EXPECT_EQ(readBytes(file_), windowsFile(u"[T]\r\na=9\r\n"));
    ASSERT_TRUE(deleteProfileKey(u"T", u"a", dir_ / "none.ini"));
    EXPECT_FALSE(fs::exists(dir_ / "none.ini"));
}

// Saves the LC_CTYPE name as a std::string before switching, because the pointer setlocale returns
// may be overwritten by the next call; the destructor restores the saved name.
class LocaleGuard {
public:
    explicit LocaleGuard(const char* name)
        : old_(std::setlocale(LC_CTYPE, nullptr)) {
        ok_ = std::setlocale(LC_CTYPE, name) != nullptr;
    }
    ~LocaleGuard() { std::setlocale(LC_CTYPE, old_.c_str()); }
    bool ok() const { return ok_; }

private:
    std::string old_;
    bool ok_ = false;
};

TEST_F(IniProfileTest, UnmarkedFilesUseTheLocaleCharsetAndKeepTheirForm) {
    LocaleGuard utf8("C.UTF-8");
    ASSERT_TRUE(utf8.ok());
    // An unmarked file with LF line ends is decoded through the current LC_CTYPE charset.
    writeBytes(file_, narrow("[S]\na=\xE4\xB8\xAD\xE6\x96\x87\n"));
    EXPECT_EQ(read(u"S", u"a"), u"中文");
    ASSERT_TRUE(writeProfileString(u"S", u"b", u"字", file_));
    EXPECT_EQ(readBytes(file_), narrow("[S]\na=\xE4\xB8\xAD\xE6\x96\x87\nb=\xE5\xAD\x97\n"))
        << "no mark added, LF line ends kept";

    // A charset that cannot hold the text refuses it instead of storing question marks.
    LocaleGuard ascii("C");
    ASSERT_TRUE(ascii.ok());
    writeBytes(file_, narrow("[S]\na=1\n"));
    const Result<void> status = writeProfileString(u"S", u"b", u"字", file_);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().kind, ErrorKind::Unencodable);
    EXPECT_EQ(readBytes(file_), narrow("[S]\na=1\n"));
}

TEST_F(IniProfileTest, OtherMarksAreKept) {
    // A three-byte mark ahead of narrow text; the value reads back, and the appended line gets CR
    // LF like the existing line.
    writeBytes(file_, {0xEF, 0xBB, 0xBF, '[', 'S', ']', '\r', '\n', 'a', '=', 0xE5, 0xAD, 0x97});
    EXPECT_EQ(read(u"S", u"a"), u"字");
    ASSERT_TRUE(writeProfileString(u"S", u"b", u"1", file_));
    EXPECT_EQ(readBytes(file_), Bytes({0xEF, 0xBB, 0xBF, '[',  'S',  ']', '\r', '\n', 'a',  '=',
                                       0xE5, 0xAD, 0x97, '\r', '\n', 'b', '=',  '1',  '\r', '\n'}));

    // In this file the zero byte of each unit comes first, and the last line has no line break.
    // Rewriting a keeps the mark and the unit order and replaces only the value's bytes.
    writeBytes(file_, {0xFE, 0xFF, 0, '[', 0, 'S', 0, ']', 0, '\n', 0, 'a', 0, '=', 0x5B, 0x57});
    EXPECT_EQ(read(u"S", u"a"), u"字");
    ASSERT_TRUE(writeProfileString(u"S", u"a", u"2", file_));
    EXPECT_EQ(readBytes(file_),
              Bytes({0xFE, 0xFF, 0, '[', 0, 'S', 0, ']', 0, '\n', 0, 'a', 0, '=', 0, '2'}));
}

TEST_F(IniProfileTest, LockFileSitsBesideTheLinkedFile) {
    fs::create_directories(dir_ / "real");
    fs::create_symlink("store.ini", dir_ / "real" / "middle.ini");
    // file_ links to real/middle.ini, which links to store.ini relative to its own folder. The
    // write must follow both links, rewrite the final regular file and place the lock beside it.
    fs::create_symlink("real/middle.ini", file_);
    ASSERT_TRUE(writeProfileString(u"S", u"a", u"1", file_));
    EXPECT_TRUE(fs::is_symlink(file_)) << "the link stays a link";
    EXPECT_EQ(read(u"S", u"a"), u"1");
    EXPECT_EQ(profileLockPath(file_), dir_ / "real" / "store.ini.lock");
    EXPECT_TRUE(fs::exists(dir_ / "real" / "store.ini.lock"));
    // symlink_status does not follow links, so this proves store.ini is still a regular file and
    // was not replaced by a link.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir_ / "real" / "store.ini")));
}

TEST_F(IniProfileTest, ThreadsWritingDifferentKeysLoseNone) {
    constexpr int kWrites = 40;
    // Both threads write 40 distinct keys into the same section; every key must survive, so
    // neither writer's rewrite of the file may drop the other's change.
    auto writer = [&](char16_t who) {
        for (int i = 0; i < kWrites; ++i) {
            // Keys are the thread letter followed by the decimal index, e.g. 'a' and 7 give "a7",
            // so the two threads never share a key and each value equals its key.
            std::u16string key(1, who);
            for (char c : std::to_string(i)) {
                key += static_cast<char16_t>(c);
            }
            EXPECT_TRUE(writeProfileString(u"S", key, key, file_));
        }
    };
    std::thread a(writer, u'a');
    std::thread b(writer, u'b');
    a.join();
    b.join();
    for (char16_t who : {u'a', u'b'}) {
        for (int i = 0; i < kWrites; ++i) {
            std::u16string key(1, who);
            for (char c : std::to_string(i)) {
                key += static_cast<char16_t>(c);
            }
            EXPECT_EQ(read(u"S", key), key);
        }
    }
}

} // namespace
} // namespace glyphor::platform
