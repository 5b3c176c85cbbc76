/*
 * Wraps Qt's file and message dialogs for the window: a save dialog that adds the chosen filter's
 * suffix itself and asks about replacing, an open dialog, and warning and notice boxes, all under
 * one title. CQtUserDialogs keeps the folder of the last accepted file in lastFolder_ and opens
 * each file dialog there, falling back to the pictures folder and then to home. LoadQtTranslations
 * installs Qt's own Chinese translation once per process so that the stock dialog texts match, and
 * it needs a QCoreApplication to exist first.
 */
#include "glyphor/ui/user_dialogs.h"

#include "glyphor/stats/log.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QLocale>
#include <QMessageBox>
#include <QStandardPaths>
#include <QTranslator>
#include <algorithm>

namespace glyphor::ui {
namespace {

const QString kTitle = QStringLiteral("Zenku输入法 Glyphor");

// Goes through QFile::encodeName, the file name encoding Qt uses for the file system, so the path
// names the same file on disk as the QString did.
std::filesystem::path toPath(const QString& file) {
    return std::filesystem::path(QFile::encodeName(file).toStdString());
}

// "png" for "PNG, 8 pixels per module (*.png)": the extension of the filter's first pattern.
QString filterSuffix(const QString& filter) {
    const int star = filter.indexOf(QStringLiteral("*."));
    if (star < 0) {
        return QString();
    }
    QString suffix;
    // Stops at the first character that is neither a letter nor a digit, so "*.png)" gives "png";
    // with no "*." the suffix is empty and the caller adds nothing.
    for (int i = star + 2; i < filter.size() && filter[i].isLetterOrNumber(); ++i) {
        suffix += filter[i];
    }
    return suffix;
}

} // namespace

bool LoadQtTranslations() {
    QCoreApplication* application = QCoreApplication::instance();
    if (application == nullptr) {
        return false;
    }
    // A failed attempt leaves this null, so a later call tries again; after a success, every
    // further call returns true without loading.
    static QTranslator* installed = nullptr;
    if (installed != nullptr) {
        return true;
    }
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    // Parented to the application so it lives as long as the application does; it is deleted at
    // once if loading or installing fails.
    auto* translator = new QTranslator(application);
    // With this locale, prefix and separator, QTranslator::load looks for names such as
    // qtbase_zh_CN.qm in Qt's translations folder, trying less specific names after that.
    if (!translator->load(QLocale(QLocale::Chinese, QLocale::China), QStringLiteral("qtbase"),
                          QStringLiteral("_"), folder) ||
        !QCoreApplication::installTranslator(translator)) {
        stats::Log(stats::kLogNotice, "Glyphor",
                   "no Chinese translation of Qt in %s: its dialogs speak English",
                   folder.toUtf8().constData());
        delete translator;
        return false;
    }
    installed = translator;
    return true;
}

QString CQtUserDialogs::startFolder() const {
    // The last folder is used only while it still exists as a directory.
    if (!lastFolder_.isEmpty() && QFileInfo(lastFolder_).isDir()) {
        return lastFolder_;
    }
    const QString pictures = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
    return QFileInfo(pictures).isDir() ? pictures : QDir::homePath();
}

std::optional<SaveChoice> CQtUserDialogs::ChooseSaveFile(QWidget* owner,
                                                         const FileDialogSettings& settings) {
    QString offered = settings.initialName;
    // The filter string is split on ";;", giving one entry per format. The first entry is
    // preselected on the first pass, and later passes reselect the one the user last picked.
    const QStringList filters = settings.filter.split(QStringLiteral(";;"));
    QString selected = filters.constFirst();
    // Loops only when the user declines to replace a file that exists under the suffixed name;
    // every other path returns.
    for (;;) {
        QFileDialog dialog(owner, QStringLiteral("保存二维码"), startFolder());
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.setFileMode(QFileDialog::AnyFile);
        dialog.setNameFilters(filters);
        dialog.selectNameFilter(selected);
        dialog.setOption(QFileDialog::DontUseNativeDialog, !useNativeDialog_);
        // The suffix is added here, not by the dialog: a desktop's own dialog asks about
        // replacing the name as typed, before Qt would add the suffix, so the question has to
        // be asked here about the name that is actually written.
        if (!offered.isEmpty()) {
            dialog.selectFile(offered);
        }
        // Cancel, or an accept with no file, ends with no choice.
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
            return std::nullopt;
        }
        QString chosen = dialog.selectedFiles().constFirst();
        if (chosen.isEmpty()) {
            return std::nullopt;
        }
        selected = dialog.selectedNameFilter();
        // indexOf gives -1 for a filter that is not in the list, and clamping turns that into the
        // first filter.
        const int filterIndex = std::max(0, static_cast<int>(filters.indexOf(selected)));
        // Several filters: the suffix comes from the chosen one. One filter: from
        // settings.defaultSuffix. Example: with "PNG (*.png);;SVG (*.svg)", SVG picked and "code"
        // typed, the name written is "code.svg".
        const QString suffix =
            filters.size() > 1 ? filterSuffix(filters[filterIndex]) : settings.defaultSuffix;
        const QFileInfo typed(chosen);
        // A name typed with its own extension is kept as typed, and no suffix is added unless the
        // caller gave a default suffix.
        if (!settings.defaultSuffix.isEmpty() && !suffix.isEmpty() && typed.suffix().isEmpty()) {
            chosen += QLatin1Char('.') + suffix;
            // The question defaults to No. Answering No reopens the dialog in the same folder,
            // offering the suffixed name.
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
        return SaveChoice{toPath(chosen), filterIndex};
    }
}

std::optional<std::filesystem::path>
CQtUserDialogs::ChooseOpenFile(QWidget* owner, const FileDialogSettings& settings) {
    // Unlike ChooseSaveFile, this dialog runs once: there is no suffix handling and no retry.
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
