#include "byte_files.h"
#include "dialog_test_support.h"
#include "glyphor/platform/registry.h"
#include "glyphor/platform/text.h"
#include "glyphor/skin/container.h"
#include "glyphor/skin/edit.h"
#include "glyphor/skin/label.h"
#include "glyphor/stats/report.h"
#include "glyphor/ui/ani_ctrl.h"
#include "glyphor/ui/card.h"
#include "glyphor/ui/main_dlg.h"
#include "scoped_env.h"
#include "standin_library.h"
#include "ui_test_support.h"

#include <QAccessible>
#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QInputMethodEvent>
#include <QLineEdit>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QTest>
#include <QTimer>
#include <QWindow>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <grp.h>
#include <gtest/gtest.h>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>

namespace glyphor::ui {
namespace {

namespace fs = std::filesystem;
using skin::CButtonUI;
using skin::CControlUI;
using skin::CDuiString;
using skin::CEditUI;
using skin::CRichEditUI;
using skin::CTextUI;
using testing::DecodeSymbolFile;
using testing::ResourceFolder;

// What the two placeholders decode to, as UTF-8.
constexpr char kShortPlaceholderUtf8[] = "请在左侧输入想要的文字";
constexpr char kCardPlaceholderUtf8[] = "在左侧输入联系人信息，玩转手机通讯录";

// The placeholders as the input method ships them, in GBK (22 and 36 bytes).
constexpr char kShortPlaceholderGbk[] =
    "\xc7\xeb\xd4\xda\xd7\xf3\xb2\xe0\xca\xe4\xc8\xeb\xcf\xeb\xd2\xaa\xb5\xc4\xce\xc4\xd7\xd6";
constexpr char kCardPlaceholderGbk[] =
    "\xd4\xda\xd7\xf3\xb2\xe0\xca\xe4\xc8\xeb\xc1\xaa\xcf\xb5\xc8\xcb\xd0\xc5\xcf\xa2\xa3\xac"
    "\xcd\xe6\xd7\xaa\xca\xd6\xbb\xfa\xcd\xa8\xd1\xb6\xc2\xbc";

TEST(Placeholders, AreTheInputMethodsGbkTexts) {
    EXPECT_EQ(std::string_view(kShortPlaceholderGbk).size(), 22u);
    EXPECT_EQ(std::string_view(kCardPlaceholderGbk).size(), 36u);
    EXPECT_EQ(platform::gbkToUtf16(kShortPlaceholderGbk), kShortTextPlaceholder);
    EXPECT_EQ(platform::gbkToUtf16(kCardPlaceholderGbk), kCardPlaceholder);
    EXPECT_EQ(platform::utf16ToUtf8(kShortTextPlaceholder), kShortPlaceholderUtf8);
}

constexpr char kTitle[] = "Zenku输入法 Glyphor";

fs::path makeTempFolder(const std::string& stem) {
    std::random_device random;
    const fs::path folder =
        fs::temp_directory_path() / (stem + std::to_string(random()) + std::to_string(random()));
    fs::create_directories(folder);
    return folder;
}

// The statistics module is made once per process with the user data folder of that moment, so
// every per-user folder points into one temporary tree before any test runs. The logging
// library's stand-in is loaded for the whole binary too: once mapped it stays mapped.
//
// A death-test child inherits the folders of the parent that started it, which also removes them.
class UserFolders : public ::testing::Environment {
public:
    void SetUp() override {
        log_ = std::make_unique<stats::testing::StandinLibrary>();
        if (::getenv(kInheritedVariable) != nullptr) {
            return;
        }
        root_ = makeTempFolder("glyphor-dlg-home-");
        for (const char* name : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"}) {
            const fs::path folder = root_ / name;
            fs::create_directories(folder);
            ::setenv(name, folder.c_str(), 1);
        }
        ::setenv(platform::kRegistryRootVariable, (root_ / "registry").c_str(), 1);
        ::setenv(kInheritedVariable, root_.c_str(), 1);
    }
    void TearDown() override {
        if (!root_.empty()) {
            std::error_code ignored;
            fs::remove_all(root_, ignored);
        }
    }

    static constexpr const char* kInheritedVariable = "GLYPHOR_DLG_TEST_HOME";

    static stats::testing::StandinLibrary& log() { return *log_; }

private:
    fs::path root_;
    static inline std::unique_ptr<stats::testing::StandinLibrary> log_;
};

[[maybe_unused]] ::testing::Environment* const kUserFolders =
    ::testing::AddGlobalTestEnvironment(new UserFolders);

fs::path dataHome() {
    return ::getenv("XDG_DATA_HOME");
}

std::string utf8(const std::u16string& text) {
    return CDuiString(text).toUtf8();
}

// Types text as a user would: ASCII as key presses (a line feed as Return), anything else
// committed by the input method one character at a time, as a Chinese input method delivers it.
void type(QWidget* box, const QString& text) {
    for (int i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c == QChar(u'\n')) {
            QTest::keyClick(box, Qt::Key_Return);
            continue;
        }
        if (c.unicode() < 0x80) {
            QTest::keyClick(box, c.toLatin1());
            continue;
        }
        const int units = c.isHighSurrogate() ? 2 : 1;
        QInputMethodEvent commit;
        commit.setCommitString(text.mid(i, units));
        QCoreApplication::sendEvent(box, &commit);
        i += units - 1;
    }
}

// Text of that many UTF-16 units in lines of 80, as a pasted document would come.
QString pasted(int units) {
    QString text(units, QChar(u'x'));
    for (int i = 80; i < units; i += 81) {
        text[i] = QChar(u'\n');
    }
    return text;
}

// The program's message loop, ended with 99 if nothing else ends it within five seconds.
int runMessageLoop() {
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(99); });
    guard.start(5000);
    return skin::CPaintManagerUI::MessageLoop();
}

struct Record {
    std::string type;  // "UseCnt", "TextLen", ...
    std::string item;  // "#BTN_STEXT_USED", "RED_STEXT", ...
    std::string value; // "1", a length
};

fs::path statisticsFile() {
    return dataHome() / "Zenku" / "ZenkuPinyin" / "ClientStat" / "External" / "Glyphor.dat";
}

// Every record of the statistics file, decrypted with the collector's key. A record line is
// "Op=Glyphor Type=<type> Time=<time> <item>=<value>".
std::vector<Record> readRecords() {
    std::string bytes = platform::testing::readText(statisticsFile());
    std::vector<Record> records;
    if (bytes.empty()) {
        return records;
    }
    EXPECT_EQ(bytes.size() % 16, 0u);
    const stats::AesKey key = stats::defaultStatisticsKey();
    EXPECT_TRUE(stats::CryptDecrypt_AesEcb(bytes.size(), key.data(),
                                           reinterpret_cast<std::uint8_t*>(bytes.data())));
    std::u16string text;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        const auto unit = static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                                static_cast<unsigned char>(bytes[i + 1]) << 8);
        if (unit == 0) {
            break;
        }
        text += unit;
    }
    const std::string lines = utf8(text);
    static const std::regex line(R"(Op=Glyphor Type=(\S+) Time=\S+ (\S+)=(\S+)\r\n)");
    for (auto it = std::sregex_iterator(lines.begin(), lines.end(), line);
         it != std::sregex_iterator(); ++it) {
        records.push_back({(*it)[1], (*it)[2], (*it)[3]});
    }
    return records;
}

// The dialog as the program makes it, on a fresh copy of the shipped resource folder.
class MainDialog : public ::testing::Test {
protected:
    void SetUp() override {
        testing::app();
        for (const auto& entry : fs::directory_iterator(GLYPHOR_RESOURCE_SOURCE)) {
            fs::copy_file(entry.path(), folder_ / entry.path().filename().string());
        }
        recordsBefore_ = readRecords().size();
        dlg_ = std::make_unique<CMainDlg>();
        dlg_->SetClock([this] { return nowMs_; });
        dlg_->SetBucketSource([] { return nullptr; }); // no storage service in these tests
        dlg_->SetUserDialogs(std::make_unique<testing::CancellingUserDialogs>());
        ASSERT_TRUE(dlg_->Create(nullptr, CDuiString::FromUtf8(kTitle))) << dlg_->GetSetupError();
        dlg_->ShowWindow(true);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(dlg_->GetWidget()));
    }
    void TearDown() override { dlg_.reset(); }

    template <typename T> T* find(const char16_t* name) {
        T* control = dynamic_cast<T*>(dlg_->GetPaintManager().FindControl(name));
        EXPECT_NE(control, nullptr) << utf8(name);
        return control;
    }

    // A real click in the middle of a control.
    void click(const char16_t* name) {
        CControlUI* control = find<CControlUI>(name);
        ASSERT_TRUE(control->IsVisible() && control->IsEnabled()) << utf8(name);
        QWidget* widget = control->GetWidget();
        QTest::mouseClick(dlg_->GetWidget()->windowHandle(), Qt::LeftButton, {},
                          widget->mapTo(dlg_->GetWidget(), widget->rect().center()));
    }
    // Notifications the skin raises for pointer moves and link clicks; the skin's own tests show
    // that real input raises them.
    void notify(const char16_t* type, const char16_t* name) {
        skin::TNotifyUI msg;
        msg.sType = type;
        msg.pSender = find<CControlUI>(name);
        dlg_->Notify(msg);
    }

    void typeShort(const QString& text) {
        type(find<CRichEditUI>(u"redSText")->GetTextEdit(), text);
    }
    void typeField(const char16_t* name, const QString& text) {
        type(find<CEditUI>(name)->GetLineEdit(), text);
    }

    // The preview file once it holds the symbol on screen.
    std::optional<std::string> preview() {
        EXPECT_TRUE(dlg_->WaitForPreviewFile());
        return DecodeSymbolFile(dlg_->GetPreviewPath());
    }
    bool visible(const char16_t* name) { return find<CControlUI>(name)->IsVisible(); }
    bool enabled(const char16_t* name) { return find<CControlUI>(name)->IsEnabled(); }

    // Records this test added to the statistics file.
    std::vector<Record> newRecords() {
        dlg_->FlushStatistics();
        std::vector<Record> all = readRecords();
        all.erase(all.begin(),
                  all.begin() + static_cast<std::ptrdiff_t>(std::min(recordsBefore_, all.size())));
        return all;
    }
    int countRecords(const std::string& type, const std::string& item) {
        int n = 0;
        for (const Record& r : newRecords()) {
            n += (r.type == type && r.item == item) ? 1 : 0;
        }
        return n;
    }

    ResourceFolder folder_;
    std::unique_ptr<CMainDlg> dlg_;
    std::int64_t nowMs_ = 1000;
    std::size_t recordsBefore_ = 0;
};

TEST_F(MainDialog, StartsInShortTextModeShowingThePlaceholderBesideTheSkin) {
    EXPECT_EQ(dlg_->GetPreviewPath(), folder_ / "QRCode.bmp");
    EXPECT_EQ(preview(), kShortPlaceholderUtf8);
    EXPECT_FALSE(enabled(u"btnSText"));
    EXPECT_TRUE(enabled(u"btnVCard"));
    EXPECT_TRUE(enabled(u"btnLText"));
    EXPECT_TRUE(visible(u"laySText"));
    EXPECT_FALSE(visible(u"layVCard"));
    EXPECT_FALSE(visible(u"layLText"));
    for (const char16_t* hidden : {u"txtChangeTip*", u"txtChangeTip", u"aniTran", u"btnSave",
                                   u"btnBuild", u"aniDownload", u"aniQRState", u"txtShareError"}) {
        EXPECT_FALSE(visible(hidden)) << utf8(hidden);
    }
    EXPECT_EQ(find<CRichEditUI>(u"redSText")->GetLimitText(), 140);
    EXPECT_EQ(find<CRichEditUI>(u"redLText")->GetLimitText(), 300000);
    EXPECT_EQ(dlg_->GetShareState(), ShareState::Idle);
    EXPECT_EQ(dlg_->GetWidget()->windowTitle().toStdString(), kTitle);
}

TEST_F(MainDialog, EveryKeystrokeRewritesThePreviewWithTheTypedText) {
    const QString typed = QString::fromUtf8("Hi, 世界 & 😀!");
    for (int i = 0; i < typed.size(); ++i) {
        const int units = typed[i].isHighSurrogate() ? 2 : 1;
        typeShort(typed.mid(i, units));
        i += units - 1;
        const QString sofar = typed.left(i + 1);
        SCOPED_TRACE(sofar.toStdString());
        EXPECT_EQ(preview(), sofar.toStdString());
        EXPECT_EQ(find<CTextUI>(u"txtSLen")->GetText().toUtf8(), std::to_string(sofar.size()));
    }
    // Deleting everything brings the placeholder back.
    for (int i = 0; i < typed.size(); ++i) {
        QTest::keyClick(find<CRichEditUI>(u"redSText")->GetTextEdit(), Qt::Key_Backspace);
    }
    EXPECT_TRUE(find<CRichEditUI>(u"redSText")->GetText().IsEmpty());
    EXPECT_EQ(preview(), kShortPlaceholderUtf8);
    EXPECT_EQ(find<CTextUI>(u"txtSLen")->GetText().toUtf8(), "0");
}

// The symbol holds exactly the characters typed: no-break spaces, line separators and other
// look-alikes are not folded into spaces or line feeds.
TEST_F(MainDialog, TheSymbolHoldsExactlyTheCharactersTyped) {
    struct Case {
        const char16_t* typed;
        const char* symbol;
    };
    const Case cases[] = {
        {u"a\u00A0b", "a\u00A0b"},
        {u"a\u2028b", "a\u2028b"},
        {u"1\u3000\u200B\uFEFF2", "1\u3000\u200B\uFEFF2"},
        {u"line\nbreak", "line\nbreak"},
    };
    auto* box = find<CRichEditUI>(u"redSText");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.symbol);
        box->SetText(u"");
        typeShort(CDuiString(c.typed).toQString());
        EXPECT_EQ(preview(), c.symbol);
    }
}

// What a program polling the preview file reads: "" for a whole bitmap (or no file yet), else
// what is wrong with it.
std::string bitmapProblem(const std::string& bytes) {
    if (bytes.empty()) {
        return "";
    }
    if (bytes.size() < 54 || bytes.compare(0, 2, "BM") != 0) {
        return "no bitmap header in " + std::to_string(bytes.size()) + " bytes";
    }
    auto field = [&](std::size_t at) {
        std::uint32_t value = 0;
        for (int i = 3; i >= 0; --i) {
            value =
                (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
        }
        return value;
    };
    const std::uint32_t width = field(18);
    const std::size_t expected = 54 + static_cast<std::size_t>((3 * width + 3) / 4 * 4) * width;
    if (field(2) != bytes.size() || expected != bytes.size()) {
        return "a bitmap of " + std::to_string(bytes.size()) + " bytes declaring " +
               std::to_string(field(2));
    }
    return "";
}

// Compares what the preview shows with the preview file, module by module: the file holds each
// module as 320 / n pixels and no margin; the screen draws every module as an equal square of
// whole pixels, every pixel of it the file's colour, with at least four light modules all round
// inside the preview. "" when they agree, else the first difference.
std::string screenShowsTheFile(CMainDlg& dlg, CAniCtrlUI* preview, const QImage& file) {
    int run = 0; // the top-left finder pattern's first dark row is seven modules long
    while (run < file.width() && qGray(file.pixel(run, 0)) < 128) {
        ++run;
    }
    const int filePixels = run / 7;
    if (filePixels == 0 || file.width() % filePixels != 0) {
        return "no symbol in the file";
    }
    const int n = file.width() / filePixels;
    const QRectF symbol = preview->GetSymbolRect(1.0);
    const QRect area(preview->GetWidget()->mapTo(dlg.GetWidget(), QPoint(0, 0)),
                     preview->GetPos().size());
    const int module = static_cast<int>(symbol.width()) / n;
    if (module < 1 || symbol.width() != n * module || symbol.height() != symbol.width()) {
        return "the symbol is not n whole modules wide";
    }
    const QRect drawn = symbol.toRect().translated(area.topLeft());
    if (drawn.left() - area.left() < 4 * module || area.right() - drawn.right() < 4 * module ||
        drawn.top() - area.top() < 4 * module || area.bottom() - drawn.bottom() < 4 * module) {
        return "less than four modules of margin";
    }
    const QImage screen = dlg.GetWidget()->grab().toImage().convertToFormat(QImage::Format_RGB32);
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            QRgb want = 0xFFFFFFFFu; // the margin
            if (drawn.contains(x, y)) {
                const int c = (x - drawn.left()) / module;
                const int r = (y - drawn.top()) / module;
                want = file.pixel(c * filePixels, r * filePixels) | 0xFF000000u;
            }
            if (screen.pixel(x, y) != want) {
                return "pixel " + std::to_string(x) + "," + std::to_string(y) + " differs";
            }
        }
    }
    return "";
}

// Typed with no pause, as fast as the events come: every key changes the symbol, the preview
// file follows without ever being seen half-written, and after the last key the file, the
// screen and the text agree.
TEST_F(MainDialog, ABurstOf140KeysLeavesTheFileAndTheScreenAgreeing) {
    const std::string text = QString("The quick brown fox jumps over the lazy dog 0123456789. ")
                                 .repeated(3)
                                 .left(140)
                                 .toStdString();
    std::atomic<bool> typing{true};
    const fs::path file = dlg_->GetPreviewPath();
    auto reader = std::async(std::launch::async, [&] {
        int reads = 0;
        std::string problem;
        while (typing && problem.empty()) {
            problem = bitmapProblem(platform::testing::readText(file));
            ++reads;
        }
        return std::make_pair(reads, problem);
    });
    QTest::keyClicks(find<CRichEditUI>(u"redSText")->GetTextEdit(), QString::fromStdString(text));
    ASSERT_EQ(find<CRichEditUI>(u"redSText")->GetText().toUtf8(), text);
    EXPECT_EQ(preview(), text); // waits until the file has caught up
    typing = false;
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const auto [reads, problem] = reader.get();
    EXPECT_EQ(problem, "");
    EXPECT_GT(reads, 0);

    // The screen shows exactly the file's symbol, centred in the preview with its margin.
    const QImage picture =
        QImage(QString::fromStdString(file.string()), "BMP").convertToFormat(QImage::Format_RGB32);
    ASSERT_FALSE(picture.isNull());
    EXPECT_EQ(screenShowsTheFile(*dlg_, find<CAniCtrlUI>(u"aniImage"), picture), "");
}

TEST_F(MainDialog, ShortTextStopsAt140CharactersAndOffersLongText) {
    auto* count = find<CTextUI>(u"txtSLen");
    const QString text = QString(139, QChar(u'a'));
    typeShort(text);
    EXPECT_EQ(count->GetTextColor(), kCountColor);
    EXPECT_FALSE(visible(u"txtChangeTip"));

    typeShort(QStringLiteral("bcdefg")); // only "b" fits
    const std::string full = (text + QChar(u'b')).toStdString();
    EXPECT_EQ(find<CRichEditUI>(u"redSText")->GetText().toUtf8(), full);
    EXPECT_EQ(count->GetText().toUtf8(), "140");
    EXPECT_EQ(count->GetTextColor(), kCountAlertColor);
    EXPECT_TRUE(visible(u"txtChangeTip*"));
    EXPECT_TRUE(visible(u"txtChangeTip"));
    EXPECT_EQ(preview(), full);

    QTest::keyClick(find<CRichEditUI>(u"redSText")->GetTextEdit(), Qt::Key_Backspace);
    EXPECT_EQ(count->GetText().toUtf8(), "139");
    EXPECT_EQ(count->GetTextColor(), kCountColor);
    EXPECT_FALSE(visible(u"txtChangeTip*"));
    EXPECT_FALSE(visible(u"txtChangeTip"));
    EXPECT_EQ(preview(), text.toStdString());
}

TEST_F(MainDialog, TabsShowTheirOwnSymbolAndPane) {
    typeShort(QStringLiteral("short"));

    click(u"btnVCard");
    EXPECT_FALSE(enabled(u"btnVCard"));
    EXPECT_TRUE(enabled(u"btnSText"));
    EXPECT_TRUE(visible(u"layVCard"));
    EXPECT_FALSE(visible(u"laySText"));
    EXPECT_EQ(preview(), kCardPlaceholderUtf8);
    typeField(u"editName", QStringLiteral("Ann"));
    const std::string card = "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Ann\r\nFN:Ann\r\nEND:VCARD\r\n";
    EXPECT_EQ(preview(), card);

    click(u"btnSText");
    EXPECT_TRUE(visible(u"laySText"));
    EXPECT_EQ(preview(), "short");

    click(u"btnLText");
    EXPECT_FALSE(enabled(u"btnLText"));
    EXPECT_TRUE(enabled(u"btnSText") && enabled(u"btnVCard"));
    EXPECT_TRUE(visible(u"layLText"));
    EXPECT_FALSE(visible(u"laySText") || visible(u"layVCard"));
    // Nothing shared yet: the empty-state picture instead of a symbol, and the build button.
    EXPECT_TRUE(visible(u"aniQRState"));
    EXPECT_TRUE(find<CControlUI>(u"aniImage")->GetBkImage().IsEmpty());
    EXPECT_TRUE(find<CAniCtrlUI>(u"aniImage")->GetImage().isNull());
    EXPECT_TRUE(visible(u"btnBuild"));
    EXPECT_FALSE(enabled(u"btnBuild"));

    // Coming back shows the card as last composed, and the long-text pieces go.
    click(u"btnVCard");
    EXPECT_EQ(preview(), card);
    EXPECT_FALSE(visible(u"aniQRState"));
    EXPECT_FALSE(visible(u"btnBuild"));
    // The symbol is shown from memory; no picture file is read for it.
    EXPECT_TRUE(find<CControlUI>(u"aniImage")->GetBkImage().IsEmpty());
    EXPECT_FALSE(find<CAniCtrlUI>(u"aniImage")->GetImage().isNull());

    EXPECT_EQ(countRecords("UseCnt", "#BTN_VCARD_CLICK"), 2);
    EXPECT_EQ(countRecords("UseCnt", "#BTN_STEXT_CLICK"), 2); // start-up and the click
    EXPECT_EQ(countRecords("UseCnt", "#BTN_LTEXT_CLICK"), 1);
}

// The card a phone scans off the preview holds each field as typed, read by an independent
// vCard parser; pasted line breaks and separators cannot change its structure.
TEST_F(MainDialog, CardRecordsHoldTheFilledFieldsAsTyped) {
    struct Case {
        std::vector<std::pair<const char16_t*, const char*>> fields;
        std::string record;
        std::map<std::string, std::vector<std::string>> read;
    };
    const Case cases[] = {
        {{{u"editTelFax", "123"}},
         "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:\r\nTEL;FAX:123\r\nEND:VCARD\r\n",
         {{"FN", {""}}, {"TEL;FAX", {"123"}}}},
        {{{u"editEmail", "li@example.com"}, {u"editName", "李雷"}},
         "BEGIN:VCARD\r\nVERSION:3.0\r\nN:李雷\r\nFN:李雷\r\nEMAIL:li@example.com\r\n"
         "END:VCARD\r\n",
         {{"N", {"李雷"}}, {"FN", {"李雷"}}, {"EMAIL", {"li@example.com"}}}},
        {{{u"editOrg", "A, B; C"}, {u"editAdr", " 1 Road\\2 "}},
         "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:\r\nORG:A\\, B\\; C\r\nADR: 1 Road\\\\2 \r\n"
         "END:VCARD\r\n",
         {{"FN", {""}}, {"ORG", {"A, B; C"}}, {"ADR", {" 1 Road\\2 "}}}},
        // Pasted text with a line break would otherwise add a telephone number of its own.
        {{{u"editAdr", "1 Road\nTEL;CELL:999"}},
         "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:\r\nADR:1 Road TEL\\;CELL:999\r\nEND:VCARD\r\n",
         {{"FN", {""}}, {"ADR", {"1 Road TEL;CELL:999"}}}},
    };
    click(u"btnVCard");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.record);
        for (const auto& [field, text] : c.fields) {
            // Pasted, as a line break cannot be typed into a single-line field.
            QLineEdit* line = find<CEditUI>(field)->GetLineEdit();
            line->setFocus();
            QGuiApplication::clipboard()->setText(QString::fromUtf8(text));
            line->paste();
        }
        const auto scanned = preview();
        ASSERT_TRUE(scanned);
        EXPECT_EQ(*scanned, c.record);
        const auto card = testing::parseVCard(*scanned);
        ASSERT_TRUE(card);
        EXPECT_TRUE(card->valid);
        EXPECT_EQ(card->properties, c.read);
        // Clearing brings the placeholder back, and typing composes from scratch again.
        click(u"btnClear");
        EXPECT_EQ(preview(), kCardPlaceholderUtf8);
        for (const CardField& field : kCardFields) {
            EXPECT_TRUE(find<CEditUI>(std::u16string(field.control).c_str())->GetText().IsEmpty());
        }
    }
    EXPECT_EQ(countRecords("UseCnt", "#BTN_VCARD_USED"), 1);
}

// A character that does not fit whole is left out, never cut in half (a phone would show
// U+FFFD for the half).
TEST_F(MainDialog, CardFieldsStopAtTheirLimitBetweenCharacters) {
    click(u"btnVCard");
    const QString face = QString::fromUtf16(u"\U0001F600");
    QString typed = QStringLiteral("a");
    for (int i = 0; i < 10; ++i) {
        typed += face; // 21 code units: the last face does not fit the name's 20
    }
    typeField(u"editName", typed);
    const std::string kept = (typed.left(19)).toStdString();
    EXPECT_EQ(find<CEditUI>(u"editName")->GetText().toUtf8(), kept);
    const auto card = testing::parseVCard(preview().value_or(""));
    ASSERT_TRUE(card);
    EXPECT_EQ(card->properties,
              (std::map<std::string, std::vector<std::string>>{{"N", {kept}}, {"FN", {kept}}}));
}

TEST_F(MainDialog, AFullCardDecodesBackToTheSameText) {
    click(u"btnVCard");
    // Every field at its limit, in a script that takes three bytes a character.
    std::array<std::u16string, kCardFields.size()> texts;
    for (std::size_t i = 0; i < kCardFields.size(); ++i) {
        const QString text(kCardFields[i].maxChars + 5, QChar(u'字' + static_cast<int>(i)));
        typeField(std::u16string(kCardFields[i].control).c_str(), text);
        texts[i] = std::u16string(static_cast<std::size_t>(kCardFields[i].maxChars),
                                  static_cast<char16_t>(u'字' + i));
    }
    const std::string record = utf8(ComposeCard(texts));
    EXPECT_EQ(preview(), record);

    // Switching away and back shows the same card without composing it again.
    click(u"btnSText");
    click(u"btnVCard");
    EXPECT_EQ(preview(), record);
}

TEST_F(MainDialog, LongTextBuildIsOnlyOfferedForTextAndShowsTheFailureWithoutStorage) {
    click(u"btnLText");
    auto* box = find<CRichEditUI>(u"redLText");
    auto* count = find<CTextUI>(u"txtLLen");
    EXPECT_FALSE(enabled(u"btnBuild"));

    type(box->GetTextEdit(), QStringLiteral("page"));
    EXPECT_TRUE(enabled(u"btnBuild"));
    EXPECT_EQ(count->GetText().toUtf8(), "4");
    EXPECT_EQ(count->GetTextColor(), kCountColor);
    click(u"btnBuild");
    EXPECT_EQ(find<CControlUI>(u"aniImage")->GetBkImage().toUtf8(), "qrweberror.png");
    EXPECT_FALSE(visible(u"aniQRState"));
    EXPECT_EQ(dlg_->GetShareState(), ShareState::Failed);
    EXPECT_TRUE(visible(u"txtShareError"));
    EXPECT_NE(find<CControlUI>(u"txtShareError")->GetText().toUtf8().find("没有可用的存储服务"),
              std::string::npos);

    for (int i = 0; i < 4; ++i) {
        QTest::keyClick(box->GetTextEdit(), Qt::Key_Backspace);
    }
    EXPECT_FALSE(enabled(u"btnBuild"));
    EXPECT_EQ(count->GetText().toUtf8(), "0");

    // Over the warning threshold the count turns red, but building stays possible; past the
    // box's limit a paste is cut.
    struct Case {
        int pasted;
        int kept;
        QRgb colour;
    };
    const Case cases[] = {{250000, 250000, kCountColor},
                          {250001, 250001, kCountAlertColor},
                          {300005, 300000, kCountAlertColor}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pasted);
        box->GetTextEdit()->clear();
        box->GetTextEdit()->insertPlainText(pasted(c.pasted));
        EXPECT_EQ(box->GetText().GetLength(), c.kept);
        EXPECT_EQ(count->GetText().toUtf8(), std::to_string(c.kept));
        EXPECT_EQ(count->GetTextColor(), c.colour);
        EXPECT_TRUE(enabled(u"btnBuild"));
    }

    EXPECT_EQ(countRecords("UseCnt", "#BTN_LTEXT_USED"), 1);
    const auto records = newRecords();
    const auto build = std::find_if(records.begin(), records.end(), [](const Record& r) {
        return r.type == "TextLen" && r.item == "RED_LTEXT";
    });
    ASSERT_NE(build, records.end());
    EXPECT_EQ(build->value, "4");
}

TEST_F(MainDialog, TheLongTextTipCopiesShortTextOnlyIntoAnEmptyBox) {
    const QString text = QString(140, QChar(u'q'));
    typeShort(text);
    ASSERT_TRUE(visible(u"txtChangeTip"));

    notify(skin::kNotifyLink, u"txtChangeTip");
    EXPECT_FALSE(enabled(u"btnLText"));
    EXPECT_EQ(find<CRichEditUI>(u"redLText")->GetText().toUtf8(), text.toStdString());
    EXPECT_TRUE(enabled(u"btnBuild"));
    EXPECT_EQ(find<CTextUI>(u"txtLLen")->GetText().toUtf8(), "140");

    // A long text of its own is kept.
    find<CRichEditUI>(u"redLText")->GetTextEdit()->setPlainText(QStringLiteral("mine"));
    click(u"btnSText");
    notify(skin::kNotifyLink, u"txtChangeTip");
    EXPECT_EQ(find<CRichEditUI>(u"redLText")->GetText().toUtf8(), "mine");
    EXPECT_FALSE(enabled(u"btnLText"));
}

TEST_F(MainDialog, HoveringThePreviewOffersSavingOutsideLongTextMode) {
    struct Case {
        const char16_t* tab;
        bool offered;
    };
    const Case cases[] = {{u"btnVCard", true}, {u"btnSText", true}, {u"btnLText", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(utf8(c.tab));
        click(c.tab);
        notify(skin::kNotifyMouseEnter, u"aniImage");
        EXPECT_EQ(visible(u"aniTran"), c.offered);
        EXPECT_EQ(visible(u"btnSave"), c.offered);
        notify(skin::kNotifyMouseLeave, u"aniTran");
        EXPECT_FALSE(visible(u"aniTran"));
        EXPECT_FALSE(visible(u"btnSave"));
    }
}

// However small the symbol, the pointer anywhere over the preview offers the overlay, and the
// symbol stays centred with one screen pixel per picture pixel.
TEST_F(MainDialog, TheWholePreviewOffersSavingWhileTheSymbolStaysSharpAndCentred) {
    // 140 characters of three UTF-8 bytes: a large symbol, drawn smaller than the preview.
    find<CRichEditUI>(u"redSText")->GetTextEdit()->setPlainText(QString(140, QChar(u'字')));
    ASSERT_TRUE(dlg_->WaitForPreviewFile());
    const QImage picture(QString::fromStdString(dlg_->GetPreviewPath().string()), "BMP");
    ASSERT_FALSE(picture.isNull());
    auto* preview = find<CAniCtrlUI>(u"aniImage");
    EXPECT_EQ(preview->GetPos().size(), QSize(qr::kMaxPicturePixels, qr::kMaxPicturePixels));
    EXPECT_EQ(screenShowsTheFile(*dlg_, preview, picture.convertToFormat(QImage::Format_RGB32)),
              "");

    // A real pointer move into the band between the symbol and the edge of the preview.
    const QPoint area = preview->GetWidget()->mapTo(dlg_->GetWidget(), QPoint(0, 0));
    const int inset = static_cast<int>(preview->GetSymbolRect(1.0).left());
    ASSERT_GE(inset, 8);
    QWindow* handle = dlg_->GetWidget()->windowHandle();
    QTest::mouseMove(handle, QPoint(5, 5));
    QTest::mouseMove(handle, QPoint(6, 6));
    EXPECT_FALSE(visible(u"aniTran"));
    QTest::mouseMove(handle, area + QPoint(inset / 2, inset / 2));
    EXPECT_TRUE(visible(u"aniTran"));
    EXPECT_TRUE(visible(u"btnSave"));
}

TEST_F(MainDialog, SavingIsCountedForTheModeItIsPressedIn) {
    struct Case {
        const char16_t* tab;
        const char* item;
    };
    const Case cases[] = {{u"btnVCard", "#BTN_SAVE_VCARD"}, {u"btnSText", "#BTN_SAVE_STEXT"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.item);
        click(c.tab);
        notify(skin::kNotifyMouseEnter, u"aniImage");
        click(u"btnSave");
        EXPECT_EQ(countRecords("UseCnt", c.item), 1);
    }
}

TEST_F(MainDialog, AHoverOfThreeSecondsOverTheDownloadButtonIsRecorded) {
    struct Case {
        std::int64_t heldMs;
        int records;
    };
    const Case cases[] = {{2999, 0}, {3000, 1}, {60000, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.heldMs);
        const int before = countRecords("MobileIME", "#MIME_HOVER");
        notify(skin::kNotifyMouseEnter, u"btnLink");
        EXPECT_TRUE(visible(u"aniDownload"));
        nowMs_ += c.heldMs;
        notify(skin::kNotifyMouseLeave, u"btnLink");
        EXPECT_FALSE(visible(u"aniDownload"));
        EXPECT_EQ(countRecords("MobileIME", "#MIME_HOVER") - before, c.records);
    }
}

// The picture of the mobile input method opens beside the phone icon and its link, never over
// them: the pointer goes on from the icon to the link, which takes the click.
TEST_F(MainDialog, ThePhonePictureLeavesTheIconAndTheLinkUncovered) {
    const QRect picture = find<CControlUI>(u"aniDownload")->GetPos();
    for (const char16_t* name : {u"btnLink", u"link"}) {
        SCOPED_TRACE(utf8(name));
        EXPECT_FALSE(picture.intersects(find<CControlUI>(name)->GetPos()));
    }
    QWindow* window = dlg_->GetWidget()->windowHandle();
    auto centre = [&](const char16_t* name) {
        QWidget* widget = find<CControlUI>(name)->GetWidget();
        return widget->mapTo(dlg_->GetWidget(), widget->rect().center());
    };
    QTest::mouseMove(window, QPoint(5, 5));
    QTest::mouseMove(window, centre(u"btnLink"));
    EXPECT_TRUE(visible(u"aniDownload"));
    // The link's first characters, just right of the icon.
    auto* link = find<CControlUI>(u"link");
    const QPoint onLink = link->GetWidget()->mapTo(dlg_->GetWidget(), QPoint(20, 11));
    QTest::mouseMove(window, onLink);
    EXPECT_FALSE(visible(u"aniDownload"));
    QTest::mouseClick(window, Qt::LeftButton, {}, onLink);
    EXPECT_EQ(countRecords("MobileIME", "#MIME_CLICK"), 1);
}

TEST_F(MainDialog, UsageIsRecordedOncePerEventAndTheLengthOnClose) {
    typeShort(QStringLiteral("twelve chars"));
    QTest::keyClick(find<CRichEditUI>(u"redSText")->GetTextEdit(), Qt::Key_Backspace);
    typeShort(QStringLiteral("!!"));
    click(u"btnVCard");
    typeField(u"editTitle", QStringLiteral("Dr"));
    click(u"btnLText");
    type(find<CRichEditUI>(u"redLText")->GetTextEdit(), QStringLiteral("abc"));

    // Pressed while the message loop runs, as in the program, the button ends it with code 0.
    QTimer::singleShot(0, [this] { click(u"btnClose"); });
    EXPECT_EQ(runMessageLoop(), 0);

    const std::vector<std::pair<std::string, std::string>> once = {
        {"Launch", "#Cnt"},
        {"UseCnt", "#BTN_STEXT_USED"},
        {"UseCnt", "#BTN_VCARD_USED"},
        {"UseCnt", "#BTN_LTEXT_USED"},
        {"UseCnt", "#BTN_STEXT_CLICK"},
        {"UseCnt", "#BTN_VCARD_CLICK"},
        {"UseCnt", "#BTN_LTEXT_CLICK"},
        {"TextLen", "RED_STEXT"},
    };
    for (const auto& [type, item] : once) {
        SCOPED_TRACE(type + " " + item);
        EXPECT_EQ(countRecords(type, item), 1);
    }
    const std::vector<Record> records = newRecords();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.front().type, "Launch");
    EXPECT_EQ(records.back().type, "TextLen");
    EXPECT_EQ(records.back().value, "13");
}

TEST_F(MainDialog, ACloseRequestOrAnotherProcessesQuitEndsTheLoopWithoutARecord) {
    for (const skin::UINT message : {skin::WM_CLOSE, kQuitMessage}) {
        SCOPED_TRACE(message);
        dlg_->PostMessageW(message);
        EXPECT_EQ(runMessageLoop(), 0);
        EXPECT_TRUE(dlg_->GetWidget()->isVisible());
    }
    EXPECT_EQ(countRecords("TextLen", "RED_STEXT"), 0);
}

TEST_F(MainDialog, AClickOnTheMobileLinkIsRecorded) {
    notify(skin::kNotifyLink, u"link");
    EXPECT_EQ(countRecords("MobileIME", "#MIME_CLICK"), 1);
}

// Everything the dialog says about a failure goes to standard error and the log alike.
struct Complaint {
    bool created = true;
    std::string setupError;
    std::string stderrText;
    std::string logText;
};

Complaint createDialog(CMainDlg& dlg) {
    UserFolders::log().takeLines();
    ::testing::internal::CaptureStderr();
    Complaint complaint;
    complaint.created = dlg.Create(nullptr, CDuiString::FromUtf8(kTitle));
    complaint.stderrText = ::testing::internal::GetCapturedStderr();
    complaint.logText = UserFolders::log().takeLines();
    complaint.setupError = dlg.GetSetupError();
    return complaint;
}

void expectReported(const Complaint& complaint, const std::string& what) {
    EXPECT_FALSE(complaint.created);
    EXPECT_NE(complaint.setupError.find(what), std::string::npos) << complaint.setupError;
    EXPECT_NE(complaint.stderrText.find("glyphor: " + complaint.setupError), std::string::npos)
        << complaint.stderrText;
    EXPECT_NE(complaint.logText.find("48|Glyphor|" + complaint.setupError), std::string::npos)
        << complaint.logText;
}

// The window's keyboard commands, copying the symbol and what the preview tells a screen reader.
class Desktop : public MainDialog {
protected:
    void SetUp() override {
        MainDialog::SetUp();
        dlg_->SetUserDialogs(std::make_unique<testing::FakeUserDialogs>(answers_));
        dlg_->GetWidget()->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(dlg_->GetWidget()));
    }

    void keys(int key, Qt::KeyboardModifiers modifiers = Qt::ControlModifier) {
        QWidget* focus = QApplication::focusWidget();
        QTest::keyClick(focus != nullptr ? focus : dlg_->GetWidget(), static_cast<Qt::Key>(key),
                        modifiers);
    }
    // The control whose text box or own widget has the keyboard focus.
    std::string focused() {
        QWidget* focus = QApplication::focusWidget();
        for (QWidget* w = focus; w != nullptr; w = w->parentWidget()) {
            if (CControlUI* c = CControlUI::FromWidget(w);
                c != nullptr && c->GetFocusWidget() == focus) {
                return utf8(c->GetName().str());
            }
        }
        return "";
    }
    std::string previewName() {
        QAccessibleInterface* preview =
            QAccessible::queryAccessibleInterface(find<CControlUI>(u"aniImage")->GetWidget());
        return preview->text(QAccessible::Name).toStdString();
    }
    std::string longText() { return find<CRichEditUI>(u"redLText")->GetText().toUtf8(); }

    std::shared_ptr<testing::UserAnswers> answers_ = std::make_shared<testing::UserAnswers>();
};

TEST_F(Desktop, TheWindowOpensReadyForTypingAndCtrlDigitsSwitchModes) {
    EXPECT_EQ(focused(), "redSText");
    struct Case {
        int key;
        const char16_t* tab;
        std::string field;
    };
    const Case cases[] = {{Qt::Key_2, u"btnVCard", "editName"},
                          {Qt::Key_3, u"btnLText", "redLText"},
                          {Qt::Key_1, u"btnSText", "redSText"},
                          {Qt::Key_1, u"btnSText", "redSText"}}; // the mode already open
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        keys(c.key);
        EXPECT_FALSE(enabled(c.tab)) << "the tab of the mode shown";
        EXPECT_EQ(focused(), c.field) << "typing starts in the mode's first box";
    }
    // Each switch is counted as the tab's click is; pressing for the open mode is not a switch.
    EXPECT_EQ(countRecords("UseCnt", "#BTN_VCARD_CLICK"), 1);
    EXPECT_EQ(countRecords("UseCnt", "#BTN_LTEXT_CLICK"), 1);
    EXPECT_EQ(countRecords("UseCnt", "#BTN_STEXT_CLICK"), 2); // start and Ctrl+1
}

TEST_F(Desktop, CtrlSSavesWhereTheSaveButtonWouldAndCtrlOImportsInLongText) {
    typeShort(QStringLiteral("saved by keys"));
    const fs::path target = folder_ / "keys.png";
    answers_->saveFiles = {target};
    keys(Qt::Key_S);
    ASSERT_EQ(answers_->asked.size(), 1u);
    EXPECT_EQ(testing::DecodeSymbol(QImage(QString::fromStdString(target.string()))),
              "saved by keys");
    EXPECT_EQ(countRecords("UseCnt", "#BTN_SAVE_STEXT"), 1);

    // Ctrl+O has nothing to import into outside long-text mode; Ctrl+S nothing to save in it.
    keys(Qt::Key_O);
    EXPECT_EQ(answers_->asked.size(), 1u);
    keys(Qt::Key_3);
    keys(Qt::Key_S);
    EXPECT_EQ(answers_->asked.size(), 1u);
    const fs::path text = folder_ / "imported.txt";
    platform::testing::writeText(text, "imported by keys");
    answers_->openFiles = {text};
    keys(Qt::Key_O);
    ASSERT_EQ(answers_->asked.size(), 2u);
    EXPECT_EQ(longText(), "imported by keys");
    EXPECT_EQ(countRecords("UseCnt", "#BTN_IMPTXT"), 1);
}

TEST_F(Desktop, CopyPutsTheSymbolWithItsQuietZoneAndItsTextOnTheClipboard) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    typeShort(QStringLiteral("复制 me"));
    clipboard->setText(QStringLiteral("before"));

    // Ctrl+C copies only where the preview has the focus: in the box it copies the box's text.
    find<CControlUI>(u"redSText")->SetFocus();
    find<CRichEditUI>(u"redSText")->GetTextEdit()->selectAll();
    keys(Qt::Key_C);
    EXPECT_EQ(clipboard->text().toStdString(), "复制 me");
    EXPECT_FALSE(clipboard->mimeData()->hasFormat("image/png"));

    keys(Qt::Key_Tab, Qt::NoModifier);
    ASSERT_EQ(focused(), "aniImage");
    keys(Qt::Key_C);
    const QMimeData* copied = clipboard->mimeData();
    ASSERT_TRUE(copied->hasFormat("image/png"));
    QImage png;
    ASSERT_TRUE(png.loadFromData(copied->data("image/png"), "PNG"));
    EXPECT_EQ(png.width(), (21 + 8) * 8); // version 1, four modules all round, eight pixels each
    EXPECT_EQ(testing::DecodeSymbol(png), "复制 me");
    EXPECT_EQ(copied->text().toStdString(), "复制 me");

    // The copy button on the preview does the same, for the card too.
    keys(Qt::Key_2);
    typeField(u"editName", QStringLiteral("Ann"));
    clipboard->setText(QStringLiteral("before"));
    click(u"btnSText");
    click(u"btnVCard");
    skin::TNotifyUI hover;
    hover.sType = skin::kNotifyMouseEnter;
    hover.pSender = find<CControlUI>(u"aniImage");
    dlg_->Notify(hover);
    click(u"btnCopy");
    EXPECT_TRUE(clipboard->text().startsWith(QStringLiteral("BEGIN:VCARD")));
    ASSERT_TRUE(png.loadFromData(clipboard->mimeData()->data("image/png"), "PNG"));
    EXPECT_EQ(testing::DecodeSymbol(png), clipboard->text().toStdString());

    // In long-text mode there is no symbol to copy until a page is shared.
    clipboard->setText(QStringLiteral("before"));
    keys(Qt::Key_3);
    find<CControlUI>(u"aniImage")->SetFocus();
    keys(Qt::Key_C);
    EXPECT_EQ(clipboard->text().toStdString(), "before");
}

TEST_F(Desktop, ThePreviewTellsAScreenReaderWhatItEncodes) {
    EXPECT_EQ(previewName(), "QR code: 请在左侧输入想要的文字");
    typeShort(QStringLiteral("Hello\nworld"));
    EXPECT_EQ(previewName(), "QR code: Hello world");
    // A long text is cut to its first sixty characters.
    typeShort(QString(100, QChar(u'长')));
    const std::string name = previewName();
    EXPECT_EQ(QString::fromStdString(name).size(), 9 + 60 + 1) << name;
    EXPECT_TRUE(name.ends_with("…"));
    keys(Qt::Key_3);
    EXPECT_EQ(previewName(), "输入长文本后，按“生成二维码”");

    // Keyboard focus on the preview brings up its buttons, as the pointer does; leaving them
    // for elsewhere takes them away.
    keys(Qt::Key_1);
    find<CControlUI>(u"aniImage")->SetFocus();
    EXPECT_TRUE(visible(u"aniTran") && visible(u"btnSave") && visible(u"btnCopy"));
    keys(Qt::Key_Tab, Qt::NoModifier);
    EXPECT_EQ(focused(), "btnSave");
    keys(Qt::Key_Tab, Qt::NoModifier);
    EXPECT_EQ(focused(), "btnCopy");
    QCoreApplication::processEvents();
    EXPECT_TRUE(visible(u"btnSave"));
    keys(Qt::Key_Tab, Qt::NoModifier);
    QCoreApplication::processEvents();
    EXPECT_FALSE(visible(u"aniTran") || visible(u"btnSave"));
}

// The shipped skin with its first `from` replaced by `to`, as the folder's MainDlg.xml; false
// when the skin holds no `from`.
bool writeEditedSkin(const ResourceFolder& folder, std::string skin, const std::string& from,
                     const std::string& to) {
    const std::size_t at = skin.find(from);
    if (at == std::string::npos) {
        return false;
    }
    skin.replace(at, from.size(), to);
    folder.write("MainDlg.xml", skin);
    return true;
}

TEST(MainDialogSetup, ASkinWithoutAControlItNeedsFailsAndNamesIt) {
    testing::app();
    const std::string skin =
        platform::testing::readText(fs::path(GLYPHOR_RESOURCE_SOURCE) / "MainDlg.xml");
    struct Case {
        std::string from, to; // one edit of the shipped skin
        std::string named;
    };
    const Case cases[] = {
        {"name=\"btnBuild\"", "name=\"btnBuilt\"", "Button named \"btnBuild\""},
        {"name=\"editEmail\"", "name=\"editMail\"", "Edit named \"editEmail\""},
        {"name=\"aniDownload\"", "", "AniCtrl named \"aniDownload\""},
        // Present but of another class than the dialog drives.
        {"<Text name=\"txtSLen\"", "<Label name=\"txtSLen\"", "Text named \"txtSLen\""},
        {"<RichEdit name=\"redLText\"", "<Edit name=\"redLText\"", "RichEdit named \"redLText\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.named);
        ResourceFolder folder;
        ASSERT_TRUE(writeEditedSkin(folder, skin, c.from, c.to));
        fs::copy_file(fs::path(GLYPHOR_RESOURCE_SOURCE) / "shadow.png", folder / "shadow.png");

        CMainDlg dlg;
        expectReported(createDialog(dlg), c.named);
        EXPECT_EQ(dlg.GetWidget(), nullptr);
        // A notification that reaches the object anyway finds nothing to act on.
        skin::TNotifyUI msg;
        msg.sType = skin::kNotifyClick;
        dlg.Notify(msg);
    }
}

// A skin that cannot be used is refused with the reason and where in the file, on standard
// error as well as in the log (which is rarely loaded).
TEST(MainDialogSetup, AnUnusableSkinIsReportedWithTheReasonAndThePlace) {
    testing::app();
    const std::string skin =
        platform::testing::readText(fs::path(GLYPHOR_RESOURCE_SOURCE) / "MainDlg.xml");
    std::string deep;
    for (int i = 0; i < 100; ++i) {
        deep = "<Container>" + deep + "</Container>";
    }
    struct Case {
        std::string from, to; // one edit of the shipped skin
        std::string reason;
    };
    const Case cases[] = {
        {"</Window>", "</Windows>", "not well-formed XML: Start-end tags mismatch at byte "},
        {"size=\"780,480\"", "size=\"100000,100000\"",
         "asks for a window of 100000x100000 pixels (at most 16384 pixels a side)"},
        {"layeredoffset=\"14,14,14,14\"", "layeredoffset=\"60000,14,14,14\"",
         "layered offsets make a window of 60794x508 pixels"},
        {"<Label name=\"title\"", deep + "<Label name=\"title\"",
         "nests controls more than 64 levels deep (<Container> at byte "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        ResourceFolder folder;
        ASSERT_TRUE(writeEditedSkin(folder, skin, c.from, c.to));
        CMainDlg dlg;
        const Complaint complaint = createDialog(dlg);
        expectReported(complaint, c.reason);
        EXPECT_NE(complaint.setupError.find((folder / "MainDlg.xml").string()), std::string::npos);
    }
}

// Pictures of the resource folder replaced by FIFOs (the window icon, the shadow, the button and
// state pictures): the window still comes up, without them, and nothing waits for a writer.
TEST(MainDialogSetup, PicturesThatAreFifosNeitherHangNorStopTheWindow) {
    testing::app();
    ResourceFolder folder;
    std::vector<std::unique_ptr<testing::FifoTrap>> fifos;
    for (const auto& entry : fs::directory_iterator(GLYPHOR_RESOURCE_SOURCE)) {
        const fs::path target = folder / entry.path().filename().string();
        if (entry.path().extension() == ".png" || entry.path().extension() == ".gif") {
            fifos.push_back(std::make_unique<testing::FifoTrap>(target));
        } else {
            fs::copy_file(entry.path(), target);
        }
    }
    ASSERT_GE(fifos.size(), 5u);
    CMainDlg dlg;
    ASSERT_TRUE(dlg.Create(nullptr, CDuiString::FromUtf8(kTitle))) << dlg.GetSetupError();
    dlg.ShowWindow(true);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dlg.GetWidget()));
    auto* longText = dynamic_cast<CButtonUI*>(dlg.GetPaintManager().FindControl(u"btnLText"));
    ASSERT_NE(longText, nullptr);
    skin::TNotifyUI msg;
    msg.sType = skin::kNotifyClick;
    msg.pSender = longText;
    dlg.Notify(msg); // shows the state picture over the preview
    (void)dlg.GetWidget()->grab();
    for (const auto& fifo : fifos) {
        EXPECT_FALSE(fifo->released()) << "a picture reader waited for a writer on a FIFO";
    }
}

TEST(MainDialogSetup, AMissingResourceFolderFailsWithTheSkinNamed) {
    testing::app();
    fs::path missing;
    {
        ResourceFolder folder;
        missing = folder.path();
    }
    skin::CPaintManagerUI::SetResourcePath(CDuiString::FromUtf8(missing.string() + "/"));
    CMainDlg dlg;
    expectReported(createDialog(dlg), (missing / "MainDlg.xml").string());
    skin::CPaintManagerUI::SetResourcePath(CDuiString());
}

// Root writes anywhere, so the child that checks this runs as the unprivileged "nobody".
// Returns what went wrong, or "" when the preview went to the cache as it should.
std::string previewOfAReadOnlyInstall(const fs::path& resources, const fs::path& cache) {
    if (::geteuid() == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
            return "cannot become nobody";
        }
    } else if (::chmod(resources.c_str(), 0555) != 0) {
        return "cannot make the resource folder read-only";
    }
    ::setenv("XDG_CACHE_HOME", cache.c_str(), 1);
    testing::app();
    skin::CPaintManagerUI::SetResourcePath(CDuiString::FromUtf8(resources.string() + "/"));
    UserFolders::log().takeLines();

    CMainDlg dlg;
    if (!dlg.Create(nullptr, CDuiString::FromUtf8(kTitle))) {
        return "no window: " + dlg.GetSetupError();
    }
    const fs::path expected = cache / "Zenku" / "Glyphor" / "QRCode.bmp";
    if (dlg.GetPreviewPath() != expected) {
        return "preview at " + dlg.GetPreviewPath().string();
    }
    if (!dlg.WaitForPreviewFile() || DecodeSymbolFile(expected) != kShortPlaceholderUtf8) {
        return "the cached preview does not hold the placeholder";
    }
    QTest::keyClicks(
        dynamic_cast<CRichEditUI*>(dlg.GetPaintManager().FindControl(u"redSText"))->GetTextEdit(),
        QStringLiteral("cached"));
    if (!dlg.WaitForPreviewFile() || DecodeSymbolFile(expected) != "cached") {
        return "typing did not rewrite the cached preview";
    }
    if (fs::exists(resources / "QRCode.bmp")) {
        return "a preview was written into the resource folder";
    }
    const std::string log = UserFolders::log().takeLines();
    if (log.find(resources.string()) == std::string::npos) {
        return "the log does not name the read-only folder: " + log;
    }
    return "";
}

TEST(MainDialogSetup, AReadOnlyResourceFolderPutsThePreviewInTheUserCache) {
    // The child runs this body again from a fresh start; it takes the parent's folders, since
    // it cannot remove any of its own once it is nobody.
    constexpr const char* kFolderVariable = "GLYPHOR_DLG_TEST_READONLY";
    const bool child = ::getenv(kFolderVariable) != nullptr;
    const fs::path root =
        child ? fs::path(::getenv(kFolderVariable)) : makeTempFolder("glyphor-dlg-readonly-");
    const fs::path resources = root / "GlyphorRes";
    const fs::path cache = root / "cache";
    if (!child) {
        fs::create_directories(resources);
        fs::create_directories(cache);
        for (const auto& entry : fs::directory_iterator(GLYPHOR_RESOURCE_SOURCE)) {
            fs::copy_file(entry.path(), resources / entry.path().filename());
        }
        fs::permissions(root, fs::perms::all);
        fs::permissions(cache, fs::perms::all);
        ::setenv(kFolderVariable, root.c_str(), 1);
    }
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const std::string problem = previewOfAReadOnlyInstall(resources, cache);
            std::fprintf(stderr, "%s\n", problem.empty() ? "preview cached" : problem.c_str());
            std::fflush(stderr);
            ::_exit(problem.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "glyphor: .*read-only.*preview cached");
    ::unsetenv(kFolderVariable);
    std::error_code ignored;
    fs::permissions(resources, fs::perms::owner_all, ignored);
    fs::remove_all(root, ignored);
}

// An installed copy writes nothing into its own folder, even where it could (run as root, as
// here, or from a folder its user owns): its preview goes to the user's cache.
TEST(MainDialogSetup, AnInstalledCopyKeepsItsPreviewInTheCache) {
    testing::app();
    ResourceFolder folder;
    for (const auto& entry : fs::directory_iterator(GLYPHOR_RESOURCE_SOURCE)) {
        fs::copy_file(entry.path(), folder / entry.path().filename().string());
    }
    testing::TempFolder cache("cache");
    platform::testing::ScopedEnv cacheHome("XDG_CACHE_HOME", cache.path().string());
    UserFolders::log().takeLines();
    ::testing::internal::CaptureStderr();
    {
        CMainDlg dlg;
        dlg.SetInstalledCopy(true);
        ASSERT_TRUE(dlg.Create(nullptr, CDuiString::FromUtf8(kTitle))) << dlg.GetSetupError();
        const fs::path expected = cache / "Zenku" / "Glyphor" / "QRCode.bmp";
        EXPECT_EQ(dlg.GetPreviewPath(), expected);
        ASSERT_TRUE(dlg.WaitForPreviewFile());
        EXPECT_EQ(DecodeSymbolFile(expected), kShortPlaceholderUtf8);
    }
    // Nothing to say: this is where an installed copy's preview belongs.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(fs::exists(folder / "QRCode.bmp"));
}

// A cache folder that cannot be made (here a file stands where it would go) is said once, in
// one line that says what follows from it, and the window still opens.
TEST(MainDialogSetup, AnUnusableCacheFolderIsOneClearLine) {
    testing::app();
    ResourceFolder folder;
    for (const auto& entry : fs::directory_iterator(GLYPHOR_RESOURCE_SOURCE)) {
        fs::copy_file(entry.path(), folder / entry.path().filename().string());
    }
    testing::TempFolder scratch("cache");
    const fs::path notAFolder = scratch / "cache";
    platform::testing::writeText(notAFolder, "a file where the cache folder should be");
    platform::testing::ScopedEnv cacheHome("XDG_CACHE_HOME", notAFolder.string());
    UserFolders::log().takeLines();
    ::testing::internal::CaptureStderr();
    CMainDlg dlg;
    dlg.SetInstalledCopy(true);
    const bool created = dlg.Create(nullptr, CDuiString::FromUtf8(kTitle));
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(created) << dlg.GetSetupError();
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_EQ(said.rfind("glyphor: the preview picture is not written: the cache folder " +
                             (notAFolder / "Zenku" / "Glyphor").string() + " cannot be made",
                         0),
              0u)
        << said;
    EXPECT_NE(UserFolders::log().takeLines().find("the preview picture is not written"),
              std::string::npos);
}

} // namespace
} // namespace glyphor::ui
