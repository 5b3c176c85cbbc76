#define ZX_USE_UTF8

#include "dialog_test_support.h"

#include "glyphor/skin/edit.h"
#include "glyphor/ui/ani_ctrl.h"

#include <QPlainTextEdit>
#include <QProcess>
#include <QTest>
#include <QWidget>
#include <ZXing/ReadBarcode.h>
#include <fstream>
#include <iterator>

namespace glyphor::ui::testing {

namespace fs = std::filesystem;

std::optional<std::string> DecodeSymbol(const QImage& picture) {
    const QImage image = picture.convertToFormat(QImage::Format_Grayscale8);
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

std::optional<std::string> DecodeSymbolFile(const fs::path& file) {
    return DecodeSymbol(QImage(QString::fromStdString(file.string()), "BMP"));
}

std::optional<SaveChoice> FakeUserDialogs::ChooseSaveFile(QWidget*, const FileDialogSettings& s) {
    answers_->asked.push_back(s);
    if (answers_->saveFiles.empty()) {
        ADD_FAILURE() << "the dialog asked for a file to save to that the test did not offer";
        return std::nullopt;
    }
    auto answer = answers_->saveFiles.front();
    answers_->saveFiles.pop_front();
    int filter = 0;
    if (!answers_->saveFilters.empty()) {
        filter = answers_->saveFilters.front();
        answers_->saveFilters.pop_front();
    }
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
    if (!curl.waitForFinished(60000)) {
        return {};
    }
    return {QString::fromUtf8(curl.readAllStandardOutput()).toInt(), ReadFileBytes(body)};
}

std::string ReadFileBytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFileBytes(const fs::path& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::string Utf8(const skin::CDuiString& text) {
    return text.toUtf8();
}

void DialogTest::SetUp() {
    app();
    pump_ = std::make_unique<platform::QtMessagePump>();
    for (const auto& entry : fs::directory_iterator(GLYPHOR_RESOURCE_SOURCE)) {
        fs::copy_file(entry.path(), folder_ / entry.path().filename().string());
    }
    dlg_ = std::make_unique<CMainDlg>();
    dlg_->SetUserDialogs(std::make_unique<FakeUserDialogs>(answers_));
    dlg_->SetLocalTimeSource([this] { return localTime_; });
    Prepare(*dlg_);
    ASSERT_TRUE(dlg_->Create(nullptr, u"Zenku输入法 Glyphor")) << dlg_->GetSetupError();
    dlg_->ShowWindow(true);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dlg_->GetWidget()));
}

void DialogTest::TearDown() {
    dlg_.reset();
    pump_.reset();
}

void DialogTest::click(const char16_t* name) {
    skin::CControlUI* control = find<skin::CControlUI>(name);
    ASSERT_TRUE(control->IsVisible() && control->IsEnabled()) << Utf8(name);
    QWidget* widget = control->GetWidget();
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
    if (!picture->GetImage().isNull()) {
        return dlg_->GetPreviewPath().string();
    }
    return Utf8(picture->GetBkImage());
}

} // namespace glyphor::ui::testing
