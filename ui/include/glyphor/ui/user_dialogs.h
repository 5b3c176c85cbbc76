#pragma once

#include <QString>
#include <filesystem>
#include <optional>

class QWidget;

// The dialogs the window asks the user through: choosing a file to save or open, and messages.
// The window holds one; tests give it their own to answer without a person.
namespace glyphor::ui {

struct FileDialogSettings {
    // The name filters offered, ";;" between two ("BMP (*.bmp);;PNG (*.png)"); the first is
    // selected when the dialog opens.
    QString filter;
    // Added to a name typed without an extension; empty for none. With several filters, the
    // extension of the filter selected (its first "*.ext") is added instead.
    QString defaultSuffix;
    QString initialName; // offered in the name field; empty for none
};

// The file chosen to save to, and which of the offered filters was selected then.
struct SaveChoice {
    std::filesystem::path file;
    int filterIndex = 0;
};

class IUserDialogs {
public:
    virtual ~IUserDialogs() = default;

    // The file the user chose to write, with the suffix added where it was left out, and the
    // user's consent to replace it if it exists; nothing when the user cancelled.
    virtual std::optional<SaveChoice> ChooseSaveFile(QWidget* owner,
                                                     const FileDialogSettings& settings) = 0;
    // The file the user chose to read; nothing when the user cancelled.
    virtual std::optional<std::filesystem::path>
    ChooseOpenFile(QWidget* owner, const FileDialogSettings& settings) = 0;
    // Tells the user that something they asked for failed, and why; returns once they read it.
    virtual void ShowError(QWidget* owner, const QString& text) = 0;
    // Tells the user something worth knowing about what they asked for.
    virtual void ShowNotice(QWidget* owner, const QString& text) = 0;
};

// Qt's own texts in the dialogs it draws (the file dialog's buttons and labels, its replace
// question, the buttons of message boxes) in the window's language, Chinese: installs Qt's
// translation qtbase_zh_CN from Qt's translations folder (QLibraryInfo::TranslationsPath; on
// Debian the package qt6-translations-l10n). Once the application object exists; a second call
// changes nothing. False, and Qt's English stays, when the translation is not there.
bool LoadQtTranslations();

// QFileDialog and QMessageBox. The file dialog is the desktop's own where Qt has one for it,
// unless useNativeDialog is false; either way the default suffix and the replace question come
// out the same. Remembers the folder of the last file chosen for the next dialog.
class CQtUserDialogs : public IUserDialogs {
public:
    explicit CQtUserDialogs(bool useNativeDialog = true)
        : useNativeDialog_(useNativeDialog) {}

    std::optional<SaveChoice> ChooseSaveFile(QWidget* owner,
                                             const FileDialogSettings& settings) override;
    std::optional<std::filesystem::path>
    ChooseOpenFile(QWidget* owner, const FileDialogSettings& settings) override;
    void ShowError(QWidget* owner, const QString& text) override;
    void ShowNotice(QWidget* owner, const QString& text) override;

private:
    QString startFolder() const;

    bool useNativeDialog_;
    QString lastFolder_;
};

} // namespace glyphor::ui
