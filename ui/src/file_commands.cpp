// Saving the symbol as a picture and importing a text file into the long-text box.
#include "glyphor/platform/file_io.h"
#include "glyphor/platform/text.h"
#include "glyphor/qr_export/symbol_export.h"
#include "glyphor/share/text_import.h"
#include "glyphor/skin/edit.h"
#include "glyphor/stats/log.h"
#include "glyphor/ui/main_dlg.h"
#include "glyphor/ui/symbol_formats.h"
#include "glyphor/ui/user_dialogs.h"

#include <QFile>
#include <QPlainTextEdit>
#include <QStringList>
#include <algorithm>
#include <cctype>
#include <iterator>
#include <vector>

namespace glyphor::ui {
namespace {

constexpr const char* kModule = "Glyphor";

} // namespace

const SaveFormat& ChooseSaveFormat(const std::filesystem::path& file, int filterIndex) {
    const int count = static_cast<int>(std::size(kSaveFormats));
    const SaveFormat& selected = kSaveFormats[std::clamp(filterIndex, 0, count - 1)];
    std::string extension = file.extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (extension.size() < 2) {
        return selected;
    }
    const std::optional<qr_export::PictureFormat> named =
        qr_export::parseFormatName(extension.substr(1));
    if (!named || *named == selected.format) {
        return selected;
    }
    for (const SaveFormat& format : kSaveFormats) {
        if (format.format == *named) {
            return format;
        }
    }
    return selected;
}

void CMainDlg::SetUserDialogs(std::unique_ptr<IUserDialogs> dialogs) {
    dialogs_ = std::move(dialogs);
}

void CMainDlg::SaveSymbol() {
    QStringList filters;
    for (const SaveFormat& format : kSaveFormats) {
        filters << QString::fromUtf8(format.filter);
    }
    const FileDialogSettings settings{filters.join(QStringLiteral(";;")), QStringLiteral("bmp"),
                                      QString::fromStdString(share::SavedSymbolName(localNow_()))};
    const std::optional<SaveChoice> choice = dialogs_->ChooseSaveFile(GetWidget(), settings);
    if (!choice) {
        return;
    }
    const SaveFormat& format = ChooseSaveFormat(choice->file, choice->filterIndex);
    // The picture the preview shows is the encoder's last symbol: short text and cards are
    // encoded on every change and whenever their mode is entered. The bitmap is the encoder's
    // own, byte for byte the preview file; the others get a quiet zone.
    qr_export::PictureOptions options;
    options.modulePixels = format.modulePixels;
    const Result<std::string> picture = qr_export::renderPicture(*encoder_, format.format, options);
    // A copy the user keeps: written durably, and whole or not at all.
    const Result<void> written =
        picture ? platform::replaceFileAtomically(choice->file, *picture,
                                                  platform::Durability::Flush, 0666)
                : Result<void>(makeError(picture.error().message));
    if (!written) {
        stats::LogAndTell(stats::kLogFailure, kModule, "the symbol was not saved: %s",
                          written.error().message.c_str());
        dialogs_->ShowError(GetWidget(), QStringLiteral("二维码图片没有保存。\n") +
                                             QString::fromStdString(written.error().message));
        return;
    }
    Confirm(QStringLiteral("已保存 ") + QFile::decodeName(choice->file.filename().c_str()));
}

void CMainDlg::ImportTextFile() {
    const FileDialogSettings settings{QStringLiteral("Text (*.txt)"), QString(), QString()};
    const std::optional<std::filesystem::path> file =
        dialogs_->ChooseOpenFile(GetWidget(), settings);
    if (!file) {
        return;
    }
    Result<share::ImportedText> read = share::ReadTextFile(*file, kLongTextLimit);
    if (!read) {
        // Nothing changes: the box keeps its text and a shared page stays shared.
        stats::LogAndTell(stats::kLogFailure, kModule, "cannot import a text file: %s",
                          read.error().message.c_str());
        dialogs_->ShowError(GetWidget(), QStringLiteral("无法导入这个文件，长文本没有改变。\n") +
                                             QString::fromStdString(read.error().message));
        return;
    }
    // The box is about to hold another text: whatever was shared or on its way goes.
    if (GetShareState() != ShareState::Idle) {
        WithdrawShare();
    }
    btnDelUrl_->SetVisible(false);
    redLText_->SetText(skin::CDuiString(std::move(read->text)));
    redLText_->GetTextEdit()->setFocus();
    if (read->cut) {
        dialogs_->ShowNotice(GetWidget(),
                             QStringLiteral("只导入了这个文件开头的 %1 个字符：长文本最多 %2 "
                                            "个字符，并在文件中的第一个空字符处结束。")
                                 .arg(redLText_->GetText().GetLength())
                                 .arg(kLongTextLimit));
    }
}

} // namespace glyphor::ui
