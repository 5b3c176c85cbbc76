/*
 * Supports tests that drive the main dialog. It decodes QR symbols from pictures with ZXing, and
 * it stands in for the file dialogs by popping answers from a UserAnswers the test also holds. It
 * also probes URLs through the curl program and checks text contrast by walking the skin's control
 * tree. DialogTest::SetUp must run before find, click and the other helpers, since it builds and
 * shows the dialog. TearDown destroys the dialog before the message pump.
 */
#define ZX_USE_UTF8

#include "dialog_test_support.h"

#include "glyphor/skin/container.h"
#include "glyphor/skin/edit.h"
#include "glyphor/skin/label.h"
#include "glyphor/ui/ani_ctrl.h"

#include <QPlainTextEdit>
#include <QProcess>
#include <QTest>
#include <QWidget>
#include <ZXing/ReadBarcode.h>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace glyphor::ui::testing {

namespace fs = std::filesystem;

std::optional<std::string> DecodeSymbol(const QImage& picture) {
    // Eight-bit grey gives one byte per pixel, which matches the Lum format handed to ZXing below.
    // A null picture, such as from an unreadable file, gives nullopt.
    const QImage image = picture.convertToFormat(QImage::Format_Grayscale8);
    if (image.isNull()) {
        return std::nullopt;
    }
    // A white border of 40 pixels all round serves as the quiet zone, so a 100×100 picture becomes
    // 180×180.
    const int pad = 40;
    QImage padded(image.width() + 2 * pad, image.height() + 2 * pad, QImage::Format_Grayscale8);
    padded.fill(255);
    for (int y = 0; y < image.height(); ++y) {
        // Copies row by row because QImage rows can carry padding; each row is width bytes at one
        // byte per pixel.
        std::copy_n(image.constScanLine(y), image.width(), padded.scanLine(y + pad) + pad);
    }
    // The stride is bytesPerLine so that ZXing steps over row padding; only QR codes are searched
    // for.
    const auto result =
        ZXing::ReadBarcode({padded.constBits(), padded.width(), padded.height(),
                            ZXing::ImageFormat::Lum, static_cast<int>(padded.bytesPerLine())},
                           ZXing::DecodeHints().setFormats(ZXing::BarcodeFormat::QRCode));
    if (!result.isValid()) {
        return std::nullopt;
    }
    // Returns the symbol's raw bytes, not a converted text.
    return std::string(result.bytes().begin(), result.bytes().end());
}

std::optional<std::string> DecodeSymbolFile(const fs::path& file) {
    // Read as BMP whatever the extension; a missing or non-BMP file gives a null image and so
    // nullopt.
    return DecodeSymbol(QImage(QString::fromStdString(file.string()), "BMP"));
}

std::optional<SaveChoice> FakeUserDialogs::ChooseSaveFile(QWidget*, const FileDialogSettings& s) {
    // Every request is recorded, even one that has no answer, so tests can inspect the settings
    // each dialog was given.
    answers_->asked.push_back(s);
    // An empty queue fails the test but returns as a cancel, so the dialog carries on.
    if (answers_->saveFiles.empty()) {
        ADD_FAILURE() << "the dialog asked for a file to save to that the test did not offer";
        return std::nullopt;
    }
    auto answer = answers_->saveFiles.front();
    answers_->saveFiles.pop_front();
    // Filters are consumed in step with files; when the filter queue is empty, index 0, the first
    // filter, is used.
    int filter = 0;
    if (!answers_->saveFilters.empty()) {
        filter = answers_->saveFilters.front();
        answers_->saveFilters.pop_front();
    }
    // A nullopt entry means cancel; its filter entry has already been consumed above.
    if (!answer) {
        return std::nullopt;
    }
    return SaveChoice{*answer, filter};
}

std::optional<fs::path> FakeUserDialogs::ChooseOpenFile(QWidget*, const FileDialogSettings& s) {
    answers_->asked.push_back(s);
    if (answers_->openFiles.empty()) {
        ADD_FAILURE() << "the dialog asked for a file to open that the test did not offer";
        return std::nullopt;
    }
    auto answer = answers_->openFiles.front();
    answers_->openFiles.pop_front();
    return answer;
}

// The body goes to a file in a temporary folder that is removed on return; the status is what
// --write-out prints on standard output.
HttpAnswer HttpGet(const std::string& url, bool headOnly) {
    TempFolder folder("http");
    const fs::path body = folder / "body";
    QStringList arguments = {"--silent",
                             "--noproxy",
                             "*",
                             "--max-time",
                             "30",
                             "--output",
                             QString::fromStdString(body.string()),
                             "--write-out",
                             "%{http_code}"};
    if (headOnly) {
        arguments << "--head";
    }
    arguments << QString::fromStdString(url);
    QProcess curl;
    curl.start("curl", arguments);
    // If curl is still running after 60 s, the default answer is returned: status 0 and an empty
    // body. When curl gets no answer it prints 000, which also parses to 0.
    if (!curl.waitForFinished(60000)) {
        return {};
    }
    return {QString::fromUtf8(curl.readAllStandardOutput()).toInt(),
            platform::testing::readText(body)};
}

namespace {

double luminance(QRgb colour) {
    // Each channel is linearised; for example, 128 gives ((0.502 + 0.055) / 1.055)^2.4 ≈ 0.216.
    auto channel = [](int value) {
        const double c = value / 255.0;
        return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(qRed(colour)) + 0.7152 * channel(qGreen(colour)) +
           0.0722 * channel(qBlue(colour));
}

// top laid over under, by top's alpha.
QRgb over(QRgb top, QRgb under) {
    const int alpha = qAlpha(top);
    // Integer blend rounded to nearest: at alpha 128, black over white gives (0 + 255·127 + 127) /
    // 255 = 127. The result is opaque, and under's own alpha plays no part.
    auto mix = [alpha](int t, int u) { return (t * alpha + u * (255 - alpha) + 127) / 255; };
    return qRgb(mix(qRed(top), qRed(under)), mix(qGreen(top), qGreen(under)),
                mix(qBlue(top), qBlue(under)));
}

// What lies behind a control's text: its ancestors' colours laid over the white window, then its
// own (ownColour, for a state that has one of its own).
QRgb behind(skin::CControlUI* control, QRgb ownColour) {
    // Layers run from the control outward and are laid down in reverse, so the outermost ancestor
    // goes on white first and the control's own colour last. Colours with alpha 0, including an
    // unset 0, are skipped.
    std::vector<QRgb> layers{ownColour};
    for (skin::CControlUI* c = control->GetParent(); c != nullptr; c = c->GetParent()) {
        layers.push_back(c->GetBkColor());
    }
    QRgb result = qRgb(255, 255, 255);
    for (auto it = layers.rbegin(); it != layers.rend(); ++it) {
        if (qAlpha(*it) != 0) {
            result = over(*it, result);
        }
    }
    return result;
}

bool shownOnScreen(skin::CControlUI* control) {
    // A control counts as shown only if it and every one of its ancestors are visible.
    for (skin::CControlUI* c = control; c != nullptr; c = c->GetParent()) {
        if (!c->IsVisible()) {
            return false;
        }
    }
    return true;
}

} // namespace

double ContrastRatio(QRgb a, QRgb b) {
    const double la = luminance(a);
    const double lb = luminance(b);
    // Brighter over darker keeps the ratio at 1 or more; white on black gives 1.05 / 0.05 = 21.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

int ExpectReadable(CMainDlg& dlg, const std::string& state) {
    // A depth-first walk with an explicit stack. Children of hidden containers are still visited
    // but drop out at shownOnScreen.
    std::vector<skin::CControlUI*> pending{dlg.GetPaintManager().GetRoot()};
    int pairs = 0;
    while (!pending.empty()) {
        skin::CControlUI* control = pending.back();
        pending.pop_back();
        if (auto* box = static_cast<skin::CContainerUI*>(control->GetInterface(u"Container"))) {
            for (int i = 0; i < box->GetCount(); ++i) {
                pending.push_back(box->GetItemAt(i));
            }
        }
        auto* label = static_cast<skin::CLabelUI*>(control->GetInterface(u"Label"));
        if (label == nullptr || !shownOnScreen(control)) {
            continue;
        }
        // Failure messages carry the state and the control's name, or its text when it has no
        // name.
        const std::string name =
            state + " / " +
            (control->GetName().IsEmpty() ? Utf8(control->GetText()) : Utf8(control->GetName()));
        auto expectPair = [&](const char* what, QRgb text, QRgb background) {
            ++pairs;
            EXPECT_GE(ContrastRatio(text, background), 4.5)
                << name << " " << what << std::hex << ": text " << text << " on " << background;
        };
        // The background of the normal look, used for the text, placeholder and link pairs.
        const QRgb plain = behind(control, control->GetBkColor());
        const QRgb textColour = label->GetTextColor();
        if (auto* button = static_cast<skin::CButtonUI*>(control->GetInterface(u"Button"))) {
            if (control->GetText().IsEmpty()) {
                // A button without text skips every pair, including the plain text pair.
                continue; // a picture button
            }
            // A disabled button checks only its disabled pair. A colour of 0 counts as unset and
            // falls back to the normal text or background.
            if (!control->IsEnabled()) {
                const QRgb text = button->GetDisabledTextColor() != 0
                                      ? button->GetDisabledTextColor()
                                      : textColour;
                const QRgb own = button->GetDisabledBkColor() != 0 ? button->GetDisabledBkColor()
                                                                   : control->GetBkColor();
                expectPair("disabled", text, behind(control, own));
                continue;
            }
            const QRgb hotText =
                button->GetHotTextColor() != 0 ? button->GetHotTextColor() : textColour;
            const QRgb hot =
                button->GetHotBkColor() != 0 ? button->GetHotBkColor() : control->GetBkColor();
            // The pressed background falls back to the hover background, not to the plain one.
            const QRgb pushed = button->GetPushedBkColor() != 0 ? button->GetPushedBkColor() : hot;
            expectPair("hovered", hotText, behind(control, hot));
            expectPair("pressed", hotText, behind(control, pushed));
        }
        // Edits are judged on their text even when it is empty; any other control with empty text
        // is skipped after this point.
        if (auto* edit = static_cast<skin::CEditUI*>(control->GetInterface(u"Edit"))) {
            if (!edit->GetPlaceholder().IsEmpty()) {
                expectPair("placeholder", edit->GetPlaceholderColor(), plain);
            }
        } else if (auto* rich =
                       static_cast<skin::CRichEditUI*>(control->GetInterface(u"RichEdit"))) {
            if (!rich->GetPlaceholder().IsEmpty()) {
                expectPair("placeholder", rich->GetPlaceholderColor(), plain);
            }
        } else if (control->GetText().IsEmpty()) {
            continue;
        }
        if (auto* text = static_cast<skin::CTextUI*>(control->GetInterface(u"Text"));
            text != nullptr && text->GetLinkCount() > 0) {
            // Links must have a colour of their own, and that colour is also checked for contrast.
            EXPECT_NE(text->GetLinkColor(), 0u) << name << " has no link colour of its own";
            expectPair("link", text->GetLinkColor(), plain);
        }
        expectPair("text", textColour, plain);
    }
    // More than five pairs are required, so a walk that finds almost nothing fails.
    EXPECT_GT(pairs, 5) << state;
    return pairs;
}

void PictureState(CMainDlg& dlg, const std::string& state) {
    ExpectReadable(dlg, state);
    const QImage shot = dlg.GetWidget()->grab().toImage();
    ASSERT_FALSE(shot.isNull());
    // The picture is written only when this variable is set, as state + ".png" in that folder.
    if (const char* folder = std::getenv("GLYPHOR_GALLERY_DIR")) {
        EXPECT_TRUE(shot.save(QString::fromLocal8Bit(folder) + "/" + QString::fromStdString(state) +
                              ".png"));
    }
}

std::string Utf8(const skin::CDuiString& text) {
    return text.toUtf8();
}

void DialogTest::SetUp() {
    app();
    pump_ = std::make_unique<platform::QtMessagePump>();
    // Copies each entry of the resource folder into folder_ under its own name, so every test
    // starts from fresh resource files.
    for (const auto& entry : fs::directory_iterator(GLYPHOR_RESOURCE_SOURCE)) {
        fs::copy_file(entry.path(), folder_ / entry.path().filename().string());
    }
    // The fake dialogs, the time source and the Prepare hook must all be in place before Create
    // builds the window.
    dlg_ = std::make_unique<CMainDlg>();
    dlg_->SetUserDialogs(std::make_unique<FakeUserDialogs>(answers_));
    // The lambda reads localTime_ on each call, so a test moves the clock by assigning it.
    dlg_->SetLocalTimeSource([this] { return localTime_; });
    Prepare(*dlg_);
    // A failed Create ends SetUp and reports the dialog's setup error.
    ASSERT_TRUE(dlg_->Create(nullptr, u"Zenku输入法 Glyphor")) << dlg_->GetSetupError();
    dlg_->ShowWindow(true);
    // Waiting until the window is exposed lets later clicks reach it.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dlg_->GetWidget()));
}

void DialogTest::TearDown() {
    // The dialog goes first, before the pump it may still use.
    dlg_.reset();
    pump_.reset();
}

void DialogTest::click(const char16_t* name) {
    skin::CControlUI* control = find<skin::CControlUI>(name);
    // Clicking a hidden or disabled control fails loudly instead of doing nothing.
    ASSERT_TRUE(control->IsVisible() && control->IsEnabled()) << Utf8(name);
    QWidget* widget = control->GetWidget();
    // The click goes to the top-level window at the control's centre, mapped into dialog
    // coordinates, so it passes through normal event routing.
    QTest::mouseClick(dlg_->GetWidget()->windowHandle(), Qt::LeftButton, {},
                      widget->mapTo(dlg_->GetWidget(), widget->rect().center()));
}

std::string DialogTest::longText() {
    return Utf8(find<skin::CRichEditUI>(u"redLText")->GetText());
}

void DialogTest::setLongText(const QString& text) {
    find<skin::CRichEditUI>(u"redLText")->GetTextEdit()->setPlainText(text);
}

std::string DialogTest::previewPicture() {
    auto* picture = find<CAniCtrlUI>(u"aniImage");
    // While the control holds an image in memory, the preview file's path is reported instead of
    // the background image name.
    if (!picture->GetImage().isNull()) {
        return dlg_->GetPreviewPath().string();
    }
    return Utf8(picture->GetBkImage());
}

} // namespace glyphor::ui::testing
