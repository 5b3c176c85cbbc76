// Saving the symbol and importing text files, through the dialog as a user drives it.
#include "dialog_test_support.h"
#include "glyphor/platform/file_io.h"
#include "glyphor/skin/edit.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <csignal>
#include <functional>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

namespace glyphor::ui {
namespace {

namespace fs = std::filesystem;
using platform::testing::readText;
using platform::testing::writeText;
using testing::DecodeSymbol;
using testing::DecodeSymbolFile;
using testing::TempFolder;

class FileCommands : public testing::DialogTest {
protected:
    void typeShort(const QString& typed) {
        QTest::keyClicks(find<skin::CRichEditUI>(u"redSText")->GetTextEdit(), typed);
    }
    void pressSave() {
        skin::TNotifyUI hover;
        hover.sType = skin::kNotifyMouseEnter;
        hover.pSender = find<skin::CControlUI>(u"aniImage");
        dlg_->Notify(hover);
        click(u"btnSave");
    }
    // Acts on whatever modal window comes up next (a file dialog, a message box), once it is
    // up; what came up is noted in seen_.
    void answerNext(std::function<void(QWidget*)> act) {
        QTimer::singleShot(0, [this, act] {
            QWidget* modal = nullptr;
            (void)QTest::qWaitFor([&] { return (modal = QApplication::activeModalWidget()); },
                                  10000);
            seen_.push_back(modal == nullptr ? "none" : modal->metaObject()->className());
            if (modal != nullptr) {
                act(modal);
            }
        });
    }
    // The confirmation line above the preview, while it is shown ("" when it is not).
    std::string confirmation() { return visible(u"txtConfirm") ? text(u"txtConfirm") : ""; }
    std::vector<std::string> filesIn(const fs::path& folder) {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    TempFolder files_{"files"};
    std::vector<std::string> seen_;
};

TEST_F(FileCommands, SavesTheSymbolShownUnderTheOfferedNamePattern) {
    typeShort(QStringLiteral("saved text"));
    const fs::path target = files_ / "Zenku_Glyphkit_20141231235959.bmp";
    answers_->saveFiles = {target, std::nullopt};
    pressSave();
    ASSERT_EQ(answers_->asked.size(), 1u);
    EXPECT_EQ(answers_->asked[0].filter.toStdString(),
              "BMP (*.bmp);;PNG, 8 pixels per module (*.png);;PNG, 16 pixels per module (*.png);;"
              "SVG (*.svg)");
    EXPECT_EQ(answers_->asked[0].defaultSuffix.toStdString(), "bmp");
    EXPECT_EQ(answers_->asked[0].initialName.toStdString(), "Zenku_Glyphkit_20141231235959");
    EXPECT_EQ(DecodeSymbolFile(target), "saved text");
    ASSERT_TRUE(dlg_->WaitForPreviewFile());
    EXPECT_EQ(readText(target), readText(dlg_->GetPreviewPath()));
    EXPECT_TRUE(answers_->errors.empty());

    // In card mode the card is saved; cancelling writes nothing.
    click(u"btnVCard");
    localTime_ = {2015, 1, 2, 3, 4, 5};
    pressSave();
    EXPECT_EQ(answers_->asked.back().initialName.toStdString(), "Zenku_Glyphkit_20150102030405");
    EXPECT_EQ(filesIn(files_.path()), std::vector<std::string>{target.filename().string()});
}

// Root writes anywhere, so the read-only folder is tried as an ordinary user.
class AsNobody {
public:
    explicit AsNobody(bool active)
        : active_(active && ::geteuid() == 0) {
        if (active_) {
            EXPECT_EQ(::seteuid(65534), 0);
        }
    }
    ~AsNobody() {
        if (active_) {
            EXPECT_EQ(::seteuid(0), 0);
        }
    }

private:
    bool active_;
};

// A file-size limit makes the write fail part of the way, as a full disk would.
class FileSizeLimit {
public:
    explicit FileSizeLimit(bool active)
        : active_(active) {
        if (active_) {
            ::getrlimit(RLIMIT_FSIZE, &old_);
            oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
            rlimit small = old_;
            small.rlim_cur = 4096;
            EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        }
    }
    ~FileSizeLimit() {
        if (active_) {
            ::setrlimit(RLIMIT_FSIZE, &old_);
            std::signal(SIGXFSZ, oldHandler_);
        }
    }

private:
    bool active_;
    rlimit old_{};
    void (*oldHandler_)(int) = nullptr;
};

TEST_F(FileCommands, AFailedSaveTellsWhyAndLeavesNothingHalfWritten) {
    typeShort(QStringLiteral("x"));
    const fs::path readOnly = files_ / "read-only";
    fs::create_directory(readOnly);
    fs::permissions(readOnly, fs::perms::owner_read | fs::perms::owner_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    const fs::path old = files_ / "old.bmp";
    writeText(old, "the old picture");
    struct Case {
        std::string name;
        fs::path target;
        bool asNobody = false;
        bool limitSize = false;
    };
    const Case cases[] = {
        {"missing folder", files_ / "missing" / "a.bmp"},
        {"a folder", readOnly},
        {"read-only folder", readOnly / "a.bmp", true},
        {"write cut short", old, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        answers_->errors.clear();
        answers_->saveFiles = {c.target};
        {
            AsNobody nobody(c.asNobody);
            FileSizeLimit limit(c.limitSize);
            pressSave();
        }
        ASSERT_EQ(answers_->errors.size(), 1u);
        const std::string error = answers_->errors[0].toStdString();
        EXPECT_NE(error.find("没有保存"), std::string::npos) << error;
        EXPECT_NE(error.find(c.target.string()), std::string::npos) << error;
    }
    EXPECT_EQ(readText(old), "the old picture");
    EXPECT_EQ(filesIn(files_.path()), (std::vector<std::string>{"old.bmp", "read-only"}));
    EXPECT_TRUE(fs::is_empty(readOnly));
}

// The real file dialog (Qt's own, which a test can drive) and the replace question.
TEST_F(FileCommands, TheFileDialogAddsTheDefaultSuffixAndAsksBeforeReplacing) {
    dlg_->SetUserDialogs(std::make_unique<CQtUserDialogs>(false));
    typeShort(QStringLiteral("dialog"));
    const fs::path typed = files_ / "mine";
    const fs::path written = files_ / "mine.bmp";

    auto typeName = [&](const fs::path& name) {
        return [name](QWidget* modal) {
            auto* dialog = qobject_cast<QFileDialog*>(modal);
            ASSERT_NE(dialog, nullptr);
            EXPECT_EQ(dialog->nameFilters().size(), 4);
            EXPECT_EQ(dialog->selectedNameFilter().toStdString(), "BMP (*.bmp)");
            auto* edit = dialog->findChild<QLineEdit*>("fileNameEdit");
            ASSERT_NE(edit, nullptr);
            EXPECT_EQ(edit->text().toStdString(), "Zenku_Glyphkit_20141231235959");
            edit->setText(QString::fromStdString(name.string()));
            QTest::keyClick(edit, Qt::Key_Return);
        };
    };
    answerNext(typeName(typed));
    pressSave();
    EXPECT_EQ(DecodeSymbolFile(written), "dialog");
    EXPECT_FALSE(fs::exists(typed));

    // The same name again: the file with the suffix exists, so the user is asked; "no" goes
    // back to the dialog, which the user then cancels.
    writeText(written, "keep me");
    answerNext([&](QWidget* modal) {
        typeName(typed)(modal);
        answerNext([&](QWidget* box) {
            QTest::keyClick(box, Qt::Key_N, Qt::AltModifier);
            if (box->isVisible()) {
                qobject_cast<QMessageBox*>(box)->button(QMessageBox::No)->click();
            }
            answerNext([](QWidget* again) { qobject_cast<QDialog*>(again)->reject(); });
        });
    });
    pressSave();
    EXPECT_EQ(readText(written), "keep me");
    EXPECT_EQ(seen_, (std::vector<std::string>{"QFileDialog", "QFileDialog", "QMessageBox",
                                               "QFileDialog"}));

    // With the SVG filter picked, a name without an extension gets ".svg" and an SVG.
    answerNext([&](QWidget* modal) {
        auto* dialog = qobject_cast<QFileDialog*>(modal);
        ASSERT_NE(dialog, nullptr);
        dialog->selectNameFilter(QStringLiteral("SVG (*.svg)"));
        auto* edit = dialog->findChild<QLineEdit*>("fileNameEdit");
        ASSERT_NE(edit, nullptr);
        edit->setText(QString::fromStdString((files_ / "vector").string()));
        QTest::keyClick(edit, Qt::Key_Return);
    });
    pressSave();
    const std::string svg = readText(files_ / "vector.svg");
    EXPECT_NE(svg.find("<svg"), std::string::npos) << svg.substr(0, 200);
}

// The format follows the name's extension, else the filter; the bitmap stays the preview file's
// own bytes, the others carry a quiet zone of four modules.
TEST_F(FileCommands, SavesInTheFormatTheNameOrTheFilterChooses) {
    typeShort(QStringLiteral("formats"));
    const int modules = 21; // version 1
    struct Case {
        std::string name;
        int filter;
        std::string format; // "bmp", "png" or "svg"
        int modulePixels;   // PNG
    };
    const Case cases[] = {
        {"a.bmp", 0, "bmp", 0},  {"b", 0, "bmp", 0},     {"c.png", 0, "png", 8},
        {"d.PNG", 2, "png", 16}, {"e", 2, "png", 16},    {"f.png", 3, "png", 8},
        {"g.svg", 1, "svg", 0},  {"h.jpg", 3, "svg", 0}, {"i.jpg", 0, "bmp", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path target = files_ / c.name;
        answers_->saveFiles = {target};
        answers_->saveFilters = {c.filter};
        pressSave();
        ASSERT_TRUE(fs::exists(target));
        const std::string bytes = readText(target);
        if (c.format == "bmp") {
            ASSERT_TRUE(dlg_->WaitForPreviewFile());
            EXPECT_EQ(bytes, readText(dlg_->GetPreviewPath()));
        } else if (c.format == "png") {
            QImage image;
            ASSERT_TRUE(image.loadFromData(QByteArray::fromStdString(bytes), "PNG"));
            EXPECT_EQ(image.width(), (modules + 8) * c.modulePixels);
            EXPECT_EQ(image.height(), image.width());
            // Four light modules all round: the first dark pixel is the finder's corner.
            const QImage grey = image.convertToFormat(QImage::Format_Grayscale8);
            const int quiet = 4 * c.modulePixels;
            EXPECT_EQ(qGray(grey.pixel(quiet - 1, quiet - 1)), 255);
            EXPECT_EQ(qGray(grey.pixel(quiet, quiet)), 0);
            EXPECT_EQ(testing::DecodeSymbol(image), "formats");
        } else {
            EXPECT_NE(bytes.find("<svg"), std::string::npos);
            EXPECT_NE(bytes.find("viewBox=\"0 0 29 29\""), std::string::npos)
                << bytes.substr(0, 300);
        }
    }
    EXPECT_TRUE(answers_->errors.empty());
}

TEST_F(FileCommands, ImportFillsTheLongTextBoxAndABadFileChangesNothing) {
    click(u"btnLText");
    const fs::path good = files_ / "good.txt";
    writeText(good, "\xEF\xBB\xBF第一行\r\n<second> & line");
    answers_->openFiles = {good};
    click(u"btnImpTxt");
    ASSERT_EQ(answers_->asked.size(), 1u);
    EXPECT_EQ(answers_->asked[0].filter.toStdString(), "Text (*.txt)");
    EXPECT_TRUE(answers_->asked[0].defaultSuffix.isEmpty());
    EXPECT_EQ(longText(), "第一行\n<second> & line");
    EXPECT_EQ(text(u"txtLLen"), "19");
    EXPECT_TRUE(enabled(u"btnBuild"));
    EXPECT_TRUE(answers_->errors.empty() && answers_->notices.empty());

    // A folder, a missing file and a cancel leave the text as it was.
    answers_->openFiles = {files_.path(), files_ / "gone.txt", std::nullopt};
    for (int i = 0; i < 3; ++i) {
        click(u"btnImpTxt");
    }
    EXPECT_EQ(longText(), "第一行\n<second> & line");
    ASSERT_EQ(answers_->errors.size(), 2u);
    EXPECT_NE(answers_->errors[0].toStdString().find(files_.path().string()), std::string::npos);
    EXPECT_NE(answers_->errors[1].toStdString().find("gone.txt"), std::string::npos);

    // A file longer than the box can hold: the user learns that only its start came in.
    const fs::path big = files_ / "big.txt";
    std::string lines;
    while (lines.size() < 400000) {
        lines += std::string(79, 'z') + "\n";
    }
    writeText(big, lines);
    answers_->openFiles = {big};
    click(u"btnImpTxt");
    EXPECT_EQ(longText(), lines.substr(0, 300000));
    EXPECT_EQ(text(u"txtLLen"), "300000");
    ASSERT_EQ(answers_->notices.size(), 1u);
    EXPECT_NE(answers_->notices[0].toStdString().find("300000"), std::string::npos);
}

// A save and a copy say briefly that they worked, in the window; a cancelled or failed save says
// nothing there (a failure has its message box).
TEST_F(FileCommands, ASaveOrACopySaysSoBrieflyAboveThePreview) {
    typeShort(QStringLiteral("confirmed"));
    EXPECT_EQ(confirmation(), "");
    answers_->saveFiles = {files_ / "kept.png"};
    pressSave();
    EXPECT_EQ(DecodeSymbol(QImage(QString::fromStdString((files_ / "kept.png").string()))),
              "confirmed");
    EXPECT_EQ(confirmation(), "已保存 kept.png");
    EXPECT_TRUE(QTest::qWaitFor([&] { return confirmation().empty(); }, 10000))
        << "the line stays: " << confirmation();

    // The copy button, and Ctrl+C on the preview.
    answers_->saveFiles = {std::nullopt}; // cancelled
    pressSave();
    EXPECT_EQ(confirmation(), "");
    click(u"btnCopy");
    EXPECT_EQ(confirmation(), "已复制");
    EXPECT_TRUE(QTest::qWaitFor([&] { return confirmation().empty(); }, 10000));
    auto* preview = find<skin::CControlUI>(u"aniImage");
    preview->SetFocus();
    QTest::keyClick(preview->GetFocusWidget(), Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(confirmation(), "已复制");

    // A failed save replaces nothing it says; a long name keeps its end, which tells the format.
    EXPECT_TRUE(QTest::qWaitFor([&] { return confirmation().empty(); }, 10000));
    answers_->saveFiles = {files_ / "missing" / "a.bmp"};
    pressSave();
    EXPECT_EQ(answers_->errors.size(), 1u);
    EXPECT_EQ(confirmation(), "");
    const std::string longName = std::string(200, 'n') + ".svg";
    answers_->saveFiles = {files_ / longName};
    pressSave();
    const QString shown = QString::fromStdString(confirmation());
    EXPECT_TRUE(shown.startsWith(QStringLiteral("已保存 nnn"))) << shown.toStdString();
    EXPECT_TRUE(shown.endsWith(QStringLiteral("nnn.svg"))) << shown.toStdString();
    EXPECT_TRUE(shown.contains(QChar(0x2026))) << shown.toStdString();
    EXPECT_LT(shown.size(), 100);
}

// Qt's own dialogs speak the window's language once its translation is loaded.
TEST_F(FileCommands, QtsOwnDialogsSpeakChinese) {
    ASSERT_TRUE(LoadQtTranslations()) << "qt6-translations-l10n is not installed";
    dlg_->SetUserDialogs(std::make_unique<CQtUserDialogs>(false));
    std::vector<std::string> buttons;
    auto readButtons = [&buttons](QWidget* modal) {
        for (auto* button : modal->findChildren<QAbstractButton*>()) {
            if (!button->text().isEmpty()) {
                buttons.push_back(button->text().toStdString());
            }
        }
    };
    answerNext([&](QWidget* modal) {
        readButtons(modal);
        if (auto* label = modal->findChild<QLabel*>("fileNameLabel")) {
            buttons.push_back(label->text().toStdString());
        }
        qobject_cast<QDialog*>(modal)->reject();
    });
    pressSave();
    answerNext([&](QWidget* modal) {
        readButtons(modal);
        qobject_cast<QDialog*>(modal)->accept();
    });
    CQtUserDialogs().ShowError(dlg_->GetWidget(), QStringLiteral("测试"));
    EXPECT_EQ(seen_, (std::vector<std::string>{"QFileDialog", "QMessageBox"}));
    for (const char* expected : {"保存", "取消", "文件名称(&N)：", "确定"}) {
        EXPECT_NE(std::find(buttons.begin(), buttons.end(), expected), buttons.end())
            << expected << " is not among the dialogs' texts";
    }
    for (const std::string& text : buttons) {
        EXPECT_EQ(text.find("Cancel"), std::string::npos) << text;
        EXPECT_EQ(text.find("Save"), std::string::npos) << text;
    }
}

} // namespace
} // namespace glyphor::ui
