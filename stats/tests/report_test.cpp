/*
 * Tests the statistics report writer: CReportWork appends UTF-16LE text lines to a report under
 * the user data folder, encrypted block by block with AES-128-ECB and zero-padded to whole 16-byte
 * blocks. The openssl command-line tool decrypts and builds files independently to check that
 * format. The ReportFile fixture gives each test a fresh temporary folder, a fixed clock so every
 * Time field is the same, and short open retries. Crash tests run a record in a child process that
 * stops once the journal is written, then check that the next record in the parent finishes or
 * drops that journal. Other tests cover the AES helpers, key parsing, line formatting, and
 * rejection of bad files, names and non-regular paths.
 */
#include "byte_files.h"
#include "child_process.h"
#include "glyphor/stats/report.h"
#include "standin_library.h"
#include "temp_folder.h"

#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

namespace glyphor::stats {
namespace {
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using platform::testing::readBytes;
using platform::testing::utf16le;
using platform::testing::writeBytes;

// Hex form of the sixteen key bytes for openssl's -K option; it has to match
// kDefaultStatisticsKeyText, or every openssl check on the writer's files fails.
constexpr const char* kKeyHex = "37413343393144304235453234383066"; // "7A3C91D0B5E2480f"

// The text as a reader of the file sees it: UTF-16LE up to the first zero unit.
std::u16string textOf(const Bytes& plain) {
    std::u16string text;
    // The i + 1 < size test ignores an odd trailing byte, and the zero check stops at the padding,
    // so the result is the text without its zero fill.
    for (std::size_t i = 0; i + 1 < plain.size(); i += 2) {
        auto unit = static_cast<char16_t>(plain[i] | (plain[i + 1] << 8));
        if (unit == 0) {
            break;
        }
        text += unit;
    }
    return text;
}

// Each line keeps its own \r\n, so the lines joined give the text back exactly; empty text yields
// no lines.
std::vector<std::u16string> linesOf(const std::u16string& text) {
    std::vector<std::u16string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find(u"\r\n", start)) != std::u16string::npos;
         start = end + 2) {
        lines.push_back(text.substr(start, end + 2 - start));
    }
    // Text after the last \r\n is reported as a test failure, not returned as a partial line.
    EXPECT_EQ(start, text.size()) << "text after the last line break";
    return lines;
}

// The openssl command-line tool is the independent party for the file format.
Bytes opensslAes(const char* direction, const Bytes& input, const fs::path& scratch) {
    // Every call reuses these two scratch names, so each call overwrites the previous input and
    // output.
    fs::path in = scratch / "openssl.in";
    fs::path out = scratch / "openssl.out";
    writeBytes(in, input);
    // With -nopad openssl adds and strips no padding, so the input must already be whole 16-byte
    // blocks; ECB takes no IV, so only the key is passed.
    std::string command = std::string(OPENSSL_COMMAND) + " enc " + direction +
                          " -aes-128-ecb -nopad -K " + kKeyHex + " -in " + in.string() + " -out " +
                          out.string();
    // A non-zero exit status fails the test and prints the command.
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return readBytes(out);
}

std::optional<UtcTime> fixedClock() {
    // The fields are printed in this order, giving Time=2014_3_9_7_5_2_40 on every line.
    return UtcTime{2014, 3, 9, 7, 5, 2, 40};
}

class ReportFile : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir_ / "data");
        fs::create_directories(dir_ / "scratch");
    }

    CReportWork::Options options() {
        CReportWork::Options o;
        o.userDataFolder = dir_ / "data";
        o.clock = fixedClock;
        // Three attempts 1 ms apart keep the locked-file test short.
        o.openAttempts = 3;
        o.retryDelay = std::chrono::milliseconds(1);
        return o;
    }
    fs::path reportFile() const {
        return dir_ / "data" / "ClientStat" / "External" / "Glyphor.dat";
    }
    // Decrypts the whole report with openssl; the plaintext still holds its zero padding.
    Bytes decrypted() { return opensslAes("-d", readBytes(reportFile()), dir_ / "scratch"); }
    void plantFile(const Bytes& content) {
        fs::create_directories(reportFile().parent_path());
        writeBytes(reportFile(), content);
    }
    // A file as another writer of the format would make it: text, zero padding, openssl.
    void plantText(std::u16string_view text) {
        Bytes plain = utf16le(text);
        // Rounds the byte count up to a multiple of 16, for example 108 bytes to 112; empty text
        // stays empty and gives an empty file.
        plain.resize((plain.size() + 15) / 16 * 16, 0);
        plantFile(opensslAes("-e", plain, dir_ / "scratch"));
    }

    platform::testing::TempFolder folder_{"report"};
    // Reads folder_, so folder_ must stay declared before dir_ to be built first.
    const fs::path dir_ = folder_.path();
};

TEST(AesEcb, MatchesPublishedVectorAndEncryptsBlocksAlone) {
    // FIPS-197 appendix C.1.
    const AesKey key{0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                     0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
    const Bytes plain{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                      0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    const Bytes cipher{0x69, 0xc4, 0xe0, 0xd8, 0x6a, 0x7b, 0x04, 0x30,
                       0xd8, 0xcd, 0xb7, 0x80, 0x70, 0xb4, 0xc5, 0x5a};
    Bytes data = plain;
    data.insert(data.end(), plain.begin(), plain.end());
    // Two equal plaintext blocks plus one stray byte make 33 bytes.
    data.push_back(0xAB); // not a whole block: left alone
    ASSERT_TRUE(CryptEncrypt_AesEcb(data.size(), key.data(), data.data()));
    EXPECT_EQ(Bytes(data.begin(), data.begin() + 16), cipher);
    // ECB encrypts each block alone, so equal input blocks give equal output.
    EXPECT_EQ(Bytes(data.begin() + 16, data.begin() + 32), cipher);
    EXPECT_EQ(data.back(), 0xAB);
    ASSERT_TRUE(CryptDecrypt_AesEcb(data.size(), key.data(), data.data()));
    EXPECT_EQ(Bytes(data.begin(), data.begin() + 16), plain);

    Bytes shortData(15, 0);
    // Less than one whole block is refused, as are null key and data pointers.
    EXPECT_FALSE(CryptEncrypt_AesEcb(shortData.size(), key.data(), shortData.data()));
    EXPECT_FALSE(CryptDecrypt_AesEcb(16, nullptr, data.data()));
    EXPECT_FALSE(CryptEncrypt_AesEcb(16, key.data(), nullptr));
}

TEST(StatisticsKey, TextMustBeSixteenAsciiCharacters) {
    EXPECT_EQ(statisticsKeyFromText(kDefaultStatisticsKeyText), defaultStatisticsKey());
    EXPECT_EQ(defaultStatisticsKey()[0], '7');
    EXPECT_EQ(defaultStatisticsKey()[15], 'f');
    // Anything but exactly sixteen ASCII characters gives no key: five characters, seventeen, or a
    // final non-ASCII byte.
    EXPECT_FALSE(statisticsKeyFromText("short"));
    EXPECT_FALSE(statisticsKeyFromText("7A3C91D0B5E2480f0"));
    EXPECT_FALSE(statisticsKeyFromText("7A3C91D0B5E2480\xC3"));
}

TEST(ReportLine, FormatsEveryField) {
    struct Case {
        const char* label;
        std::u16string type;
        ReportPairs pairs;
        std::optional<UtcTime> time;
        std::u16string line;
    };
    // Without a time the Time field is left out but its spaces remain, so two spaces separate type
    // and pairs; with no pairs nothing follows the time.
    const Case cases[] = {
        {"use",
         u"UseCnt",
         {{u"#BTN_STEXT_CLICK", u"1"}},
         fixedClock(),
         u"Op=Glyphor Type=UseCnt Time=2014_3_9_7_5_2_40 #BTN_STEXT_CLICK=1\r\n"},
        {"no time",
         u"Launch",
         {{u"#Cnt", u"1"}},
         std::nullopt,
         u"Op=Glyphor Type=Launch  #Cnt=1\r\n"},
        {"two pairs, large values",
         u"T",
         {{u"a", u"1"}, {u"\u6587", u"-7"}},
         UtcTime{2026, 12, 31, 23, 59, 59, 999},
         u"Op=Glyphor Type=T Time=2026_12_31_23_59_59_999 a=1 \u6587=-7\r\n"},
        {"no pairs",
         u"T",
         {},
         UtcTime{2000, 1, 1, 0, 0, 0, 0},
         u"Op=Glyphor Type=T Time=2000_1_1_0_0_0_0\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(formatReportLine(c.type, c.pairs, u"Glyphor", c.time), c.line);
    }
}

TEST_F(ReportFile, RecordsDecryptWithOpensslLineByLine) {
    CReportWork work(options());
    ASSERT_EQ(work.RecordLaunch(), platform::kSOk);
    // One line, zero-padded to whole blocks and no further.
    const std::size_t oneLine =
        formatReportLine(u"Launch", {{u"#Cnt", u"1"}}, u"Glyphor", fixedClock()).size() * 2;
    // The Launch line is 54 units or 108 bytes, rounded up to 112.
    EXPECT_EQ(fs::file_size(reportFile()), (oneLine + 15) / 16 * 16);

    // Each helper picks its own Type: CountUse and CountMobileIme write a count of 1,
    // RecordTextLength writes the length given, RecordTimeout writes #Cnt=1.
    ASSERT_EQ(work.CountUse(u"#BTN_SAVE_STEXT"), platform::kSOk);
    ASSERT_EQ(work.RecordTextLength(u"RED_LTEXT", 300000), platform::kSOk);
    ASSERT_EQ(work.CountMobileIme(u"#MIME_HOVER"), platform::kSOk);
    ASSERT_EQ(work.RecordTimeout(), platform::kSOk);

    const std::u16string time = u"Time=2014_3_9_7_5_2_40";
    const std::vector<std::u16string> expected = {
        u"Op=Glyphor Type=Launch " + time + u" #Cnt=1\r\n",
        u"Op=Glyphor Type=UseCnt " + time + u" #BTN_SAVE_STEXT=1\r\n",
        u"Op=Glyphor Type=TextLen " + time + u" RED_LTEXT=300000\r\n",
        u"Op=Glyphor Type=MobileIME " + time + u" #MIME_HOVER=1\r\n",
        u"Op=Glyphor Type=Timeout " + time + u" #Cnt=1\r\n",
    };
    Bytes plain = decrypted();
    std::u16string text = textOf(plain);
    EXPECT_EQ(linesOf(text), expected);
    // Only zero padding after the text, less than one block of it.
    EXPECT_LT(plain.size() - text.size() * 2, 16u);
    // Every byte after the text must be zero; anything else would be stray text or a badly joined
    // block.
    EXPECT_TRUE(std::all_of(plain.begin() + static_cast<std::ptrdiff_t>(text.size() * 2),
                            plain.end(), [](std::uint8_t b) { return b == 0; }));
    // A successful record removes its journal.
    EXPECT_FALSE(fs::exists(reportFile().string() + ".journal"));
}

TEST_F(ReportFile, TextOfWholeBlocksGetsNoPaddingBlock) {
    CReportWork work(options());
    // "Op=Glyphor Type=UseCnt Time=2014_3_9_7_5_2_40 " is 46 units and "=1\r\n" 4 more; an item
    // of 6 units makes 56 = 7 blocks of 8 units.
    std::u16string item = u"#ABCDE";
    // Guards the arithmetic above, so the line really fills whole 16-byte blocks, 8 units each.
    ASSERT_EQ(formatReportLine(u"UseCnt", {{item, u"1"}}, u"Glyphor", fixedClock()).size() % 8, 0u);
    ASSERT_EQ(work.CountUse(item), platform::kSOk);
    // 56 units make 112 bytes; no extra padding block is added when the text already ends on a
    // block boundary.
    EXPECT_EQ(fs::file_size(reportFile()), 112u);
    ASSERT_EQ(work.CountUse(item), platform::kSOk);
    // Doubling to 224 bytes shows that no padding sits between the two lines.
    EXPECT_EQ(fs::file_size(reportFile()), 224u);
    EXPECT_EQ(linesOf(textOf(decrypted())).size(), 2u);
}

TEST_F(ReportFile, ExtendsFilesMadeByOpenssl) {
    const std::u16string older = u"Op=Glyphor Type=Launch Time=2014_3_9_7_5_2_40 #Cnt=1\r\n";
    struct Case {
        const char* label;
        std::u16string text;
    };
    // Each case ends the old text at a different place: partway into a block, on a boundary, right
    // after a \r, or with no text at all.
    const Case cases[] = {
        {"padded last block", older + u"Op=Other Type=X  a=\u4e2d\r\n"},
        {"text of whole blocks", u"Op=Glyphor Type=UseCnt Time=2014_3_9_7_5_2_40 #ABCDE=1\r\n"},
        {"line break across blocks", u"Op=A Tx\r\n"}, // the "\n" alone in the last block
        {"empty file", u""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        plantText(c.text);
        const Bytes before = readBytes(reportFile());
        CReportWork work(options());
        ASSERT_EQ(work.CountUse(u"#BTN_IMPTXT"), platform::kSOk);
        // Whole blocks of the old text are not touched; only a partly filled last one is.
        const Bytes after = readBytes(reportFile());
        // Whole 16-byte blocks of old text; for the 9-unit, 18-byte text that is 16, so the block
        // holding the \n is rewritten.
        const std::size_t kept = (c.text.size() * 2) / 16 * 16;
        ASSERT_GE(after.size(), kept);
        EXPECT_TRUE(std::equal(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(kept),
                               after.begin()));
        Bytes plain = decrypted();
        std::u16string line =
            formatReportLine(u"UseCnt", {{u"#BTN_IMPTXT", u"1"}}, u"Glyphor", fixedClock());
        EXPECT_EQ(textOf(plain), c.text + line);
        // Old and new text are padded together, once, at the end.
        EXPECT_EQ(plain.size(), ((c.text.size() + line.size()) * 2 + 15) / 16 * 16);
    }
}

TEST_F(ReportFile, BadFilesFailAndStayAsTheyWere) {
    Bytes good = opensslAes(
        "-e",
        [] {
            Bytes p = utf16le(u"Op=Glyphor Type=Launch Time=2014_3_9_7_5_2_40 #Cnt=1\r\n");
            p.resize((p.size() + 15) / 16 * 16, 0);
            return p;
        }(),
        dir_ / "scratch");
    // The 54-unit line is 108 bytes, padded to 112.
    ASSERT_EQ(good.size(), 112u);
    // 33 units: the "\r" ends the fourth block, the "\n" starts the fifth.
    Bytes splitBreak = opensslAes(
        "-e",
        [] {
            // 33 units make 66 bytes, padded to five blocks.
            Bytes p = utf16le(u"Op=A Type=B #ABCDEFGHIJKLMNOP=1\r\n");
            p.resize(80, 0);
            return p;
        }(),
        dir_ / "scratch");
    ASSERT_EQ(splitBreak.size(), 80u);
    Bytes zeroBlock = opensslAes("-e", Bytes(16, 0), dir_ / "scratch");
    Bytes otherKey = good;
    // Under ECB the change stays within the first block.
    otherKey[0] ^= 1; // garbles the first block only; the tail still decrypts
    Bytes foreignTail = good;
    foreignTail.back() ^= 0x40; // the last block no longer decrypts to text and padding

    struct Case {
        const char* label;
        Bytes content;
    };
    // Each content is wrong in size, ends mid-line or between \r and \n, ends with a padding-only
    // block, or has a last block that is not text plus zero padding.
    const Case cases[] = {
        {"1 byte", Bytes(1, 0x41)},
        {"15 bytes", Bytes(good.begin(), good.begin() + 15)},
        {"length not a multiple of 16", Bytes(good.begin(), good.begin() + 100)},
        {"one byte too many",
         [&] {
             Bytes b = good;
             b.push_back(0);
             return b;
         }()},
        {"cut at a block boundary mid-line", Bytes(good.begin(), good.begin() + 96)},
        {"cut inside the line break", Bytes(splitBreak.begin(), splitBreak.begin() + 64)},
        {"a block of padding only",
         [&] {
             Bytes b = good;
             b.insert(b.end(), zeroBlock.begin(), zeroBlock.end());
             return b;
         }()},
        {"damaged last block", foreignTail},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        plantFile(c.content);
        CReportWork work(options());
        // A bad file must be refused and left byte for byte as found, with no journal left behind.
        EXPECT_EQ(work.RecordLaunch(), platform::kEFail);
        EXPECT_EQ(readBytes(reportFile()), c.content);
        EXPECT_FALSE(fs::exists(reportFile().string() + ".journal"));
    }
    // Damage before the last block is not visible without reading the whole file; the record
    // is still appended after the intact tail.
    plantFile(otherKey);
    EXPECT_EQ(CReportWork(options()).RecordLaunch(), platform::kSOk);
}

TEST_F(ReportFile, RejectsTextsThatWouldBreakTheLine) {
    CReportWork work(options());
    ASSERT_EQ(work.RecordLaunch(), platform::kSOk);
    const Bytes before = readBytes(reportFile());
    // A line break would start a forged second record, and a zero unit would end the text for
    // readers such as textOf, so both are refused.
    EXPECT_EQ(work.CountUse(u"#A\r\nOp=Forged"), platform::kEFail);
    EXPECT_EQ(work.CountUse(std::u16string(u"#A\0B", 4)), platform::kEFail);
    // A name that climbs out of the folder or is empty is refused, and nothing is written
    // anywhere.
    EXPECT_EQ(work.ReportToFile(u"T", {}, u"Glyphor", u"../escape"), platform::kEFail);
    EXPECT_EQ(work.ReportToFile(u"T", {}, u"Glyphor", u""), platform::kEFail);
    EXPECT_EQ(readBytes(reportFile()), before);
    EXPECT_FALSE(fs::exists(dir_ / "data" / "ClientStat" / "escape.dat"));
}

TEST_F(ReportFile, FolderThatCannotBeCreatedFails) {
    // A regular file where the ClientStat folder belongs makes creating that folder fail.
    std::ofstream(dir_ / "data" / "ClientStat") << "a file where the folder should be";
    CReportWork work(options());
    EXPECT_EQ(work.RecordLaunch(), platform::kEFail);
    EXPECT_TRUE(fs::is_regular_file(dir_ / "data" / "ClientStat"));

    auto noFolder = options();
    // An empty data folder is refused as well.
    noFolder.userDataFolder.clear();
    EXPECT_EQ(CReportWork(noFolder).RecordLaunch(), platform::kEFail);
}

TEST_F(ReportFile, FileHeldByAnotherWriterFailsAfterRetries) {
    CReportWork work(options());
    ASSERT_EQ(work.RecordLaunch(), platform::kSOk);
    const Bytes before = readBytes(reportFile());
    testing::StandinLibrary log;
    log.takeLines();
    // flock takes an exclusive lock even on a read-only descriptor; the writer has to give up
    // after its retries rather than write past it.
    int holder = ::open(reportFile().c_str(), O_RDONLY);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    EXPECT_EQ(work.RecordTimeout(), platform::kEFail);
    // The failure is logged at level 48 with no module.
    EXPECT_EQ(log.takeLines(), "48||ReportToFile CreateFile Filed\n");
    ::close(holder);
    EXPECT_EQ(readBytes(reportFile()), before);
    // Closing the descriptor released the lock, so the same object now succeeds.
    EXPECT_EQ(work.RecordTimeout(), platform::kSOk);
    const std::string lines = log.takeLines();
    EXPECT_NE(lines.find("80|CReportWork|Write log info for Glyphor:Timeout to "),
              std::string::npos)
        << lines;
    EXPECT_NE(lines.find("80|CReportWork|Write to log file: Op=Glyphor Type=Timeout "),
              std::string::npos)
        << lines;
    // The log may name the report and its lines but must not contain the key text.
    EXPECT_EQ(lines.find(kDefaultStatisticsKeyText), std::string::npos) << "the key was logged";
}

// Runs one record in a child process that dies once the journal is written, after doing
// `damage` to the report as a torn write would.
void recordAndDie(CReportWork::Options options, std::function<void()> damage) {
    // The lambda runs in a child process, so the parent sees only what the child wrote to disk
    // before it stopped.
    ASSERT_TRUE(platform::testing::passesInChild([&] {
        options.afterJournalWritten = [&] {
            damage();
            ::_exit(0);
        };
        CReportWork(options).CountUse(u"#BTN_MODIFY");
        return false; // the hook did not run
    }));
}

TEST_F(ReportFile, CrashWhileWritingLosesNoEarlierRecord) {
    CReportWork work(options());
    ASSERT_EQ(work.RecordLaunch(), platform::kSOk);
    const std::u16string before = textOf(decrypted());
    const auto size = fs::file_size(reportFile());
    // Needs a partly filled last block, because a record then rewrites existing bytes, and a torn
    // write can destroy them.
    ASSERT_NE(before.size() * 2, size) << "the last block must be partly filled";

    // The last block and some new bytes half written.
    recordAndDie(options(), [&] {
        std::fstream f(reportFile(), std::ios::in | std::ios::out | std::ios::binary);
        // Junk overwrites the last 16 bytes and 10 bytes beyond them.
        f.seekp(static_cast<std::streamoff>(size - 16));
        f.write("torn write torn write torn", 26);
    });
    // The next record must first finish the interrupted one from the journal, restoring the last
    // block, then append its own line.
    ASSERT_EQ(work.RecordTimeout(), platform::kSOk);
    const auto modify =
        formatReportLine(u"UseCnt", {{u"#BTN_MODIFY", u"1"}}, u"Glyphor", fixedClock());
    const auto timeout = formatReportLine(u"Timeout", {{u"#Cnt", u"1"}}, u"Glyphor", fixedClock());
    EXPECT_EQ(textOf(decrypted()), before + modify + timeout);
    EXPECT_FALSE(fs::exists(reportFile().string() + ".journal"));
}

TEST_F(ReportFile, CrashWhileWritingTheJournalLeavesTheReport) {
    CReportWork work(options());
    ASSERT_EQ(work.RecordLaunch(), platform::kSOk);
    const Bytes before = readBytes(reportFile());
    const fs::path journal = reportFile().string() + ".journal";
    const fs::path saved = dir_ / "scratch" / "journal";
    // The child saves a copy of the journal and stops before touching the report.
    recordAndDie(options(), [&] { fs::copy_file(journal, saved); });
    ASSERT_EQ(readBytes(reportFile()), before);

    // Every cut of the journal short of its full length must be ignored.
    const Bytes full = readBytes(saved);
    // Cuts of 0, 7 and 40 bytes, half, and one byte short must each be discarded, with the new
    // record appended to the untouched report.
    for (std::size_t cut :
         {std::size_t{0}, std::size_t{7}, std::size_t{40}, full.size() / 2, full.size() - 1}) {
        SCOPED_TRACE(cut);
        writeBytes(reportFile(), before);
        writeBytes(journal, Bytes(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(cut)));
        ASSERT_EQ(work.RecordTimeout(), platform::kSOk);
        EXPECT_EQ(textOf(decrypted()),
                  textOf(opensslAes("-d", before, dir_ / "scratch")) +
                      formatReportLine(u"Timeout", {{u"#Cnt", u"1"}}, u"Glyphor", fixedClock()));
        EXPECT_FALSE(fs::exists(journal));
    }
}

// Whatever sits where the report or its journal belongs must neither hang a record nor make
// records fail without saying why; once it is gone, records work again.
TEST_F(ReportFile, ReportAndJournalThatAreNotRegularFilesFailWithAReason) {
    const fs::path journal = reportFile().string() + ".journal";
    const fs::path victim = dir_ / "scratch" / "victim";
    struct Case {
        const char* label;
        fs::path where;
        std::function<void(const fs::path&)> make;
        const char* reason;
    };
    // Opening a FIFO for writing can wait for a reader, which is why this case must not hang.
    auto fifo = [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); };
    auto folder = [](const fs::path& p) { fs::create_directory(p); };
    const Case cases[] = {
        {"FIFO as the report", reportFile(), fifo, "FIFO"},
        {"folder as the report", reportFile(), folder, "folder"},
        {"FIFO as the journal", journal, fifo, "FIFO"},
        {"folder as the journal", journal, folder, "folder"},
        {"link as the journal", journal, [&](const fs::path& p) { fs::create_symlink(victim, p); },
         "symbolic link"},
    };
    testing::StandinLibrary log;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case starts with no report folder.
        fs::remove_all(reportFile().parent_path());
        CReportWork work(options());
        // Journal cases need a real report first; report cases only need its folder.
        if (c.where == journal) {
            ASSERT_EQ(work.RecordLaunch(), platform::kSOk);
        } else {
            fs::create_directories(reportFile().parent_path());
        }
        // The link target holds known bytes, so a write through the link would show as a change.
        writeBytes(victim, Bytes{'k', 'e', 'e', 'p'});
        const Bytes before = fs::is_regular_file(reportFile()) ? readBytes(reportFile()) : Bytes{};
        c.make(c.where);
        log.takeLines();
        EXPECT_EQ(work.CountUse(u"#BTN_SAVE_STEXT"), platform::kEFail);
        const std::string lines = log.takeLines();
        // The log must name the path and the kind of object found there.
        EXPECT_NE(lines.find(c.where.string()), std::string::npos) << lines;
        EXPECT_NE(lines.find(c.reason), std::string::npos) << lines;
        // symlink_status looks at the object itself, so a link counts as present even if its
        // target is gone; the writer must not remove it.
        EXPECT_TRUE(fs::exists(fs::symlink_status(c.where)));
        EXPECT_EQ(readBytes(victim), (Bytes{'k', 'e', 'e', 'p'}));
        if (c.where == journal) {
            EXPECT_EQ(readBytes(reportFile()), before);
        }
        fs::remove_all(c.where);
        // Once the object is removed, the same work object must record normally again.
        EXPECT_EQ(work.CountUse(u"#BTN_SAVE_STEXT"), platform::kSOk);
    }
}

TEST_F(ReportFile, ReportReachedThroughALinkIsWrittenWhereItLies) {
    const fs::path real = dir_ / "scratch" / "real.dat";
    writeBytes(real, {});
    fs::create_directories(reportFile().parent_path());
    // The report is a link to an empty file outside the folder.
    fs::create_symlink(real, reportFile());
    ASSERT_EQ(CReportWork(options()).RecordLaunch(), platform::kSOk);
    // The link stays a link, and the file it points to gets whole blocks.
    EXPECT_TRUE(fs::is_symlink(reportFile()));
    EXPECT_EQ(fs::file_size(real) % 16, 0u);
    EXPECT_GT(fs::file_size(real), 0u);
}

TEST_F(ReportFile, JournalTooLargeToBeOursIsDropped) {
    CReportWork work(options());
    ASSERT_EQ(work.RecordLaunch(), platform::kSOk);
    const std::u16string before = textOf(decrypted());
    const fs::path journal = reportFile().string() + ".journal";
    // One byte over 1 MiB of filler; the writer deletes it and does not replay it.
    writeBytes(journal, Bytes((1u << 20) + 1, 0x47));
    ASSERT_EQ(work.RecordTimeout(), platform::kSOk);
    EXPECT_FALSE(fs::exists(journal));
    EXPECT_EQ(textOf(decrypted()),
              before + formatReportLine(u"Timeout", {{u"#Cnt", u"1"}}, u"Glyphor", fixedClock()));
}

// A writer died after its journal was written; then another program deleted the report and made
// a new one. The journal must not be replayed onto the new file, which would overwrite its last
// record and add a line of the old one.
TEST_F(ReportFile, StaleJournalOfADeletedReportIsDropped) {
    const std::u16string line =
        u"Op=Glyphor Type=Launch Time=2014_3_9_7_5_2_40 #Cnt=1\r\n"; // a partly filled block
    const std::u16string sameLength = u"Op=Glyphor Type=Launch Time=2015_4_8_6_4_1_30 #Cnt=1\r\n";
    // Both lines are 54 units, not a multiple of 8, so the last block is partly filled and the
    // journal would rewrite it.
    ASSERT_EQ(line.size(), sameLength.size());
    ASSERT_NE(line.size() % 8, 0u);
    struct Case {
        const char* label;
        std::u16string text; // of the report made anew
        bool dropped;
    };
    // Only a new report with exactly the old bytes lets the journal be replayed.
    const Case cases[] = {
        {"same length, other text", sameLength, true},
        {"longer", sameLength + sameLength, true},
        {"shorter", u"Op=A T\r\n", true},
        {"empty", u"", true},
        {"the same bytes again", line, false}, // as good as the file it was written for
    };
    const fs::path journal = reportFile().string() + ".journal";
    const std::u16string modify =
        formatReportLine(u"UseCnt", {{u"#BTN_MODIFY", u"1"}}, u"Glyphor", fixedClock());
    const std::u16string timeout =
        formatReportLine(u"Timeout", {{u"#Cnt", u"1"}}, u"Glyphor", fixedClock());
    testing::StandinLibrary log;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        plantText(line);
        // Leaves a journal for the UseCnt #BTN_MODIFY record, with the report untouched.
        recordAndDie(options(), [] {});
        ASSERT_TRUE(fs::exists(journal));
        // The report the journal was written for is replaced.
        fs::remove(reportFile());
        plantText(c.text);
        log.takeLines();
        ASSERT_EQ(CReportWork(options()).RecordTimeout(), platform::kSOk);
        EXPECT_FALSE(fs::exists(journal));
        const std::string lines = log.takeLines();
        if (c.dropped) {
            EXPECT_EQ(textOf(decrypted()), c.text + timeout);
            // Dropping loses only the unfinished record, and the log says so.
            EXPECT_NE(lines.find("dropped the journal"), std::string::npos) << lines;
        } else {
            EXPECT_EQ(textOf(decrypted()), c.text + modify + timeout);
        }
    }
}

// A journal written by an earlier version (no anchor) is still finished when the report shows
// only the old or the new bytes from its offset on, and dropped otherwise.
TEST_F(ReportFile, JournalOfAnEarlierVersionIsCheckedBlockByBlock) {
    const std::u16string line = u"Op=Glyphor Type=Launch Time=2014_3_9_7_5_2_40 #Cnt=1\r\n";
    const fs::path journal = reportFile().string() + ".journal";
    plantText(line);
    recordAndDie(options(), [] {});
    // Rewrite it in the earlier layout: magic "GLYLORJ1", no anchor field.
    const Bytes v2 = readBytes(journal);
    // Reads a little-endian 64-bit value: the byte at offset at + 7 ends up most significant.
    auto u64 = [&](std::size_t at) {
        std::uint64_t v = 0;
        for (int i = 7; i >= 0; --i) {
            v = (v << 8) | v2[at + static_cast<std::size_t>(i)];
        }
        return v;
    };
    // The field at offset 24 gives the length of the anchor bytes, which start at offset 48 and
    // are removed below.
    const std::uint64_t anchorLength = u64(24);
    // Keeps the first 24 bytes and changes byte 7, the last character of the magic.
    Bytes v1(v2.begin(), v2.begin() + 24);
    v1[7] = '1';
    // Bytes 32 to 47 follow, skipping the anchor length field.
    v1.insert(v1.end(), v2.begin() + 32, v2.begin() + 48);
    // Then the rest after the anchor, without the old trailing 8-byte check value.
    v1.insert(v1.end(), v2.begin() + 48 + static_cast<std::ptrdiff_t>(anchorLength), v2.end() - 8);
    // Recomputes the check value over the new layout by xoring in each byte and multiplying, then
    // appends it least significant byte first.
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (std::uint8_t b : v1) {
        hash = (hash ^ b) * 0x100000001b3ULL;
    }
    for (int i = 0; i < 8; ++i) {
        v1.push_back(static_cast<std::uint8_t>(hash >> (8 * i)));
    }
    const std::u16string modify =
        formatReportLine(u"UseCnt", {{u"#BTN_MODIFY", u"1"}}, u"Glyphor", fixedClock());
    const std::u16string timeout =
        formatReportLine(u"Timeout", {{u"#Cnt", u"1"}}, u"Glyphor", fixedClock());

    writeBytes(journal, v1);
    // The report still matches what the journal was written for, so the journal is replayed.
    ASSERT_EQ(CReportWork(options()).RecordTimeout(), platform::kSOk);
    EXPECT_EQ(textOf(decrypted()), line + modify + timeout);

    // A report made anew whose last block differs.
    const std::u16string other = u"Op=Glyphor Type=Launch Time=2015_4_8_6_4_1_30 #Cnt=9\r\n";
    writeBytes(journal, v1);
    // Same length as line but different bytes in its last block, so the journal is dropped.
    plantText(other);
    ASSERT_EQ(CReportWork(options()).RecordTimeout(), platform::kSOk);
    EXPECT_EQ(textOf(decrypted()), other + timeout);
}

} // namespace
} // namespace glyphor::stats
