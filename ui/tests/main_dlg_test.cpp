#define ZX_USE_UTF8

#include "dialog_test_support.h"
#include "glyphor/platform/registry.h"
#include "glyphor/skin/container.h"
#include "glyphor/skin/edit.h"
#include "glyphor/skin/label.h"
#include "glyphor/stats/report.h"
#include "glyphor/ui/ani_ctrl.h"
#include "glyphor/ui/card.h"
#include "glyphor/ui/main_dlg.h"
#include "standin_library.h"
#include "ui_test_support.h"

#include <QImage>
#include <QInputMethodEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTest>
#include <QTimer>
#include <QWindow>
#include <ZXing/ReadBarcode.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <grp.h>
#include <gtest/gtest.h>
#include <iterator>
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
using testing::ResourceFolder;

// What the two placeholders decode to: the GBK texts the dialog holds, as UTF-8.
constexpr char kShortPlaceholder[] = "请在左侧输入想要的文字";
constexpr char kCardPlaceholder[] = "在左侧输入联系人信息，玩转手机通讯录";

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

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string utf8(const std::u16string& text) {
    return CDuiString(text).toUtf8();
}

// The symbol in a bitmap file, read by QImage and decoded by ZXing; nullopt when either fails.
// The file holds the symbol edge to edge, so a white quiet zone is added first.
std::optional<std::string> decodeSymbol(const fs::path& file) {
    const QImage image = QImage(QString::fromStdString(file.string()), "BMP")
                             .convertToFormat(QImage::Format_Grayscale8);
    if (image.isNull()) {
        return std::nullopt;
    }
    const int pad = 40;
    QImage padded(image.width() + 2 * pad, image.height() + 2 * pad, QImage::Format_Grayscale8);
    padded.fill(255);
    for (int y = 0; y < image.height(); ++y) {
        std::copy_n(image.constScanLine(y), image.width(), padded.scanLine(y + pad) + pad);
    }
    const auto result =
        ZXing::ReadBarcode({padded.constBits(), padded.width(), padded.height(),
                            ZXing::ImageFormat::Lum, static_cast<int>(padded.bytesPerLine())},
                           ZXing::DecodeHints().setFormats(ZXing::BarcodeFormat::QRCode));
    if (!result.isValid()) {
        return std::nullopt;
    }
    return std::string(result.bytes().begin(), result.bytes().end());
}

// Types text as a user would: ASCII as key presses, anything else committed by the input
// method one character at a time, as a Chinese input method delivers it.
void type(QWidget* box, const QString& text) {
    for (int i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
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
    std::string bytes = readFile(statisticsFile());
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

    std::optional<std::string> preview() const { return decodeSymbol(dlg_->GetPreviewPath()); }
    bool visible(const char16_t* name) { return find<CControlUI>(name)->IsVisible(); }
    bool enabled(const char16_t* name) { return find<CControlUI>(name)->IsEnabled(); }

    // Records this test added to the statistics file.
    std::vector<Record> newRecords() const {
        std::vector<Record> all = readRecords();
        all.erase(all.begin(),
                  all.begin() + static_cast<std::ptrdiff_t>(std::min(recordsBefore_, all.size())));
        return all;
    }
    int countRecords(const std::string& type, const std::string& item) const {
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
    EXPECT_EQ(preview(), kShortPlaceholder);
    EXPECT_FALSE(enabled(u"btnSText"));
    EXPECT_TRUE(enabled(u"btnVCard"));
    EXPECT_TRUE(enabled(u"btnLText"));
    EXPECT_TRUE(visible(u"laySText"));
    EXPECT_FALSE(visible(u"layVCard"));
    EXPECT_FALSE(visible(u"layLText"));
    for (const char16_t* hidden : {u"txtChangeTip*", u"txtChangeTip", u"aniTran", u"btnSave",
                                   u"btnBuild", u"aniDownload", u"aniQRState"}) {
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
    EXPECT_EQ(preview(), kShortPlaceholder);
    EXPECT_EQ(find<CTextUI>(u"txtSLen")->GetText().toUtf8(), "0");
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
    EXPECT_EQ(preview(), kCardPlaceholder);
    typeField(u"editName", QStringLiteral("Ann"));
    const std::string card = "BEGIN:VCARD\nVERSION:3.0\nN:Ann\nEND:VCARD";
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
    EXPECT_TRUE(visible(u"btnBuild"));
    EXPECT_FALSE(enabled(u"btnBuild"));

    // Coming back shows the card as last composed, and the long-text pieces go.
    click(u"btnVCard");
    EXPECT_EQ(preview(), card);
    EXPECT_FALSE(visible(u"aniQRState"));
    EXPECT_FALSE(visible(u"btnBuild"));
    EXPECT_EQ(utf8(find<CControlUI>(u"aniImage")->GetBkImage().str()),
              dlg_->GetPreviewPath().string());

    EXPECT_EQ(countRecords("UseCnt", "#BTN_VCARD_CLICK"), 2);
    EXPECT_EQ(countRecords("UseCnt", "#BTN_STEXT_CLICK"), 2); // start-up and the click
    EXPECT_EQ(countRecords("UseCnt", "#BTN_LTEXT_CLICK"), 1);
}

TEST_F(MainDialog, CardRecordsHoldTheFilledFieldsAsTyped) {
    struct Case {
        std::vector<std::pair<const char16_t*, const char*>> fields;
        std::string record;
    };
    const Case cases[] = {
        {{{u"editTelFax", "123"}}, "BEGIN:VCARD\nVERSION:3.0\nTEL;FAX:123\nEND:VCARD"},
        {{{u"editEmail", "li@example.com"}, {u"editName", "李雷"}},
         "BEGIN:VCARD\nVERSION:3.0\nN:李雷\nEMAIL:li@example.com\nEND:VCARD"},
        {{{u"editOrg", "A, B; C"}, {u"editAdr", " 1 Road\\2 "}},
         "BEGIN:VCARD\nVERSION:3.0\nORG:A, B; C\nADR: 1 Road\\2 \nEND:VCARD"},
    };
    click(u"btnVCard");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.record);
        for (const auto& [field, text] : c.fields) {
            typeField(field, QString::fromUtf8(text));
        }
        EXPECT_EQ(preview(), c.record);
        // Clearing brings the placeholder back, and typing composes from scratch again.
        click(u"btnClear");
        EXPECT_EQ(preview(), kCardPlaceholder);
        for (const CardField& field : kCardFields) {
            EXPECT_TRUE(find<CEditUI>(std::u16string(field.control).c_str())->GetText().IsEmpty());
        }
    }
    EXPECT_EQ(countRecords("UseCnt", "#BTN_VCARD_USED"), 1);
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
    EXPECT_EQ(dlg_->GetShareState(), ShareState::Idle);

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
        notify(skin::kNotifyMouseLeave, u"aniDownload");
        EXPECT_FALSE(visible(u"aniDownload"));
        EXPECT_EQ(countRecords("MobileIME", "#MIME_HOVER") - before, c.records);
    }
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

TEST(MainDialogSetup, ASkinWithoutAControlItNeedsFailsAndNamesIt) {
    testing::app();
    const std::string skin = readFile(fs::path(GLYPHOR_RESOURCE_SOURCE) / "MainDlg.xml");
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
        std::string edited = skin;
        const std::size_t at = edited.find(c.from);
        ASSERT_NE(at, std::string::npos);
        edited.replace(at, c.from.size(), c.to);
        folder.write("MainDlg.xml", edited);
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
    if (decodeSymbol(expected) != kShortPlaceholder) {
        return "the cached preview does not hold the placeholder";
    }
    QTest::keyClicks(
        dynamic_cast<CRichEditUI*>(dlg.GetPaintManager().FindControl(u"redSText"))->GetTextEdit(),
        QStringLiteral("cached"));
    if (decodeSymbol(expected) != "cached") {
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

} // namespace
} // namespace glyphor::ui
