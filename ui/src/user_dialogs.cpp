#include "glyphor/ui/user_dialogs.h"

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QStandardPaths>

namespace glyphor::ui {
namespace {

const QString kTitle = QStringLiteral("Zenku输入法 Glyphor");

std::filesystem::path toPath(const QString& file) {
    return std::filesystem::path(QFile::encodeName(file).toStdString());
}

} // namespace

QString CQtUserDialogs::startFolder() const {
    if (!lastFolder_.isEmpty() && QFileInfo(lastFolder_).isDir()) {
        return lastFolder_;
    }
    const QString pictures = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
    return QFileInfo(pictures).isDir() ? pictures : QDir::homePath();
}

std::optional<std::filesystem::path>
CQtUserDialogs::ChooseSaveFile(QWidget* owner, const FileDialogSettings& settings) {
    QString offered = settings.initialName;
    for (;;) {
        QFileDialog dialog(owner, QStringLiteral("保存二维码"), startFolder());
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.setFileMode(QFileDialog::AnyFile);
        dialog.setNameFilter(settings.filter);
        dialog.setOption(QFileDialog::DontUseNativeDialog, !useNativeDialog_);
        // The suffix is added here, not by the dialog: a desktop's own dialog asks about
        // replacing the name as typed, before Qt would add the suffix, so the question has to
        // be asked here about the name that is actually written.
        if (!offered.isEmpty()) {
            dialog.selectFile(offered);
        }
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
            return std::nullopt;
        }
        QString chosen = dialog.selectedFiles().constFirst();
        if (chosen.isEmpty()) {
            return std::nullopt;
        }
        const QFileInfo typed(chosen);
        if (!settings.defaultSuffix.isEmpty() && typed.suffix().isEmpty()) {
            chosen += QLatin1Char('.') + settings.defaultSuffix;
            if (QFileInfo::exists(chosen) &&
                QMessageBox::question(
                    owner, kTitle,
                    QStringLiteral("“%1”已存在。\n要替换它吗？").arg(QFileInfo(chosen).fileName()),
                    QMessageBox::Yes | QMessageBox::No, QMessageBox::No) != QMessageBox::Yes) {
                offered = QFileInfo(chosen).fileName();
                lastFolder_ = typed.absolutePath();
                continue; // back to the dialog, as after a "no" in the dialog's own question
            }
        }
        lastFolder_ = QFileInfo(chosen).absolutePath();
        return toPath(chosen);
    }
}

std::optional<std::filesystem::path>
CQtUserDialogs::ChooseOpenFile(QWidget* owner, const FileDialogSettings& settings) {
    QFileDialog dialog(owner, QStringLiteral("导入文本文件"), startFolder());
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    // Like the common dialog, it does not insist that the file exists; reading tells.
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setNameFilter(settings.filter);
    dialog.setOption(QFileDialog::DontUseNativeDialog, !useNativeDialog_);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty() ||
        dialog.selectedFiles().constFirst().isEmpty()) {
        return std::nullopt;
    }
    const QString chosen = dialog.selectedFiles().constFirst();
    lastFolder_ = QFileInfo(chosen).absolutePath();
    return toPath(chosen);
}

void CQtUserDialogs::ShowError(QWidget* owner, const QString& text) {
    QMessageBox::warning(owner, kTitle, text);
}

void CQtUserDialogs::ShowNotice(QWidget* owner, const QString& text) {
    QMessageBox::information(owner, kTitle, text);
}

} // namespace glyphor::ui
