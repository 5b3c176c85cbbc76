#pragma once

#include "byte_files.h"
#include "countdown_clock.h"
#include "glyphor/platform/qt_message_pump.h"
#include "glyphor/share/share_countdown.h"
#include "glyphor/skin/control.h"
#include "glyphor/ui/main_dlg.h"
#include "glyphor/ui/user_dialogs.h"
#include "temp_folder.h"
#include "ui_test_support.h"

#include <QImage>
#include <QString>
#include <deque>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Helpers for tests that drive the main dialog: a real decoder for the symbols it shows, a
// stand-in for the file dialogs and message boxes, and a countdown clock moved by hand.
namespace glyphor::ui::testing {

// The symbol in a picture, decoded by ZXing (a quiet zone is added first, since our pictures
// hold the symbol edge to edge); nullopt when there is none.
std::optional<std::string> DecodeSymbol(const QImage& image);
std::optional<std::string> DecodeSymbolFile(const std::filesystem::path& file);

// What the user answers and what the dialog told the user. Shared between the test and the
// FakeUserDialogs the dialog owns.
struct UserAnswers {
    std::deque<std::optional<std::filesystem::path>> saveFiles; // nullopt: cancel
    std::deque<int> saveFilters; // the filter selected with each save file; the first when none
    std::deque<std::optional<std::filesystem::path>> openFiles;
    std::vector<FileDialogSettings> asked;
    std::vector<QString> errors;
    std::vector<QString> notices;
};

class FakeUserDialogs : public IUserDialogs {
public:
    explicit FakeUserDialogs(std::shared_ptr<UserAnswers> answers)
        : answers_(std::move(answers)) {}
    std::optional<SaveChoice> ChooseSaveFile(QWidget*, const FileDialogSettings& s) override;
    std::optional<std::filesystem::path> ChooseOpenFile(QWidget*,
                                                        const FileDialogSettings& s) override;
    void ShowError(QWidget*, const QString& text) override { answers_->errors.push_back(text); }
    void ShowNotice(QWidget*, const QString& text) override { answers_->notices.push_back(text); }

private:
    std::shared_ptr<UserAnswers> answers_;
};

// A user who cancels every file dialog.
class CancellingUserDialogs : public IUserDialogs {
public:
    std::optional<SaveChoice> ChooseSaveFile(QWidget*, const FileDialogSettings&) override {
        return std::nullopt;
    }
    std::optional<std::filesystem::path> ChooseOpenFile(QWidget*,
                                                        const FileDialogSettings&) override {
        return std::nullopt;
    }
    void ShowError(QWidget*, const QString&) override {}
    void ShowNotice(QWidget*, const QString&) override {}
};

// A temporary folder, removed with everything in it.
using platform::testing::TempFolder;

// A GET (or HEAD) by curl, which knows nothing of our client: the status (0 when there was no
// answer) and the body.
struct HttpAnswer {
    int status = 0;
    std::string body;
};
HttpAnswer HttpGet(const std::string& url, bool headOnly = false);

// How a state of the window looks. Every text shown (labels, buttons in their hovered, pressed
// and disabled looks, placeholders, links) must read at 4.5:1 or better against what lies behind
// it, computed from the skin's colours as the window holds them now; each failure names the
// state and the control. Returns how many pairs of colours were checked.
int ExpectReadable(CMainDlg& dlg, const std::string& state);
// The contrast ratio of two colours, from 1 to 21, as the accessibility guidelines define it.
double ContrastRatio(QRgb a, QRgb b);
// ExpectReadable, and a picture of the window; with GLYPHOR_GALLERY_DIR set, the picture is kept
// there as STATE.png (tools/make_gallery.sh puts them under docs/gallery for the README).
void PictureState(CMainDlg& dlg, const std::string& state);

std::string Utf8(const skin::CDuiString& text);

// The dialog as the program makes it, on a fresh copy of the shipped resource folder, with the
// user's answers and the countdown clock in the test's hands.
class DialogTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Hooks for a subclass: called before the dialog's window is made.
    virtual void Prepare(CMainDlg&) {}

    template <typename T> T* find(const char16_t* name) {
        T* control = dynamic_cast<T*>(dlg_->GetPaintManager().FindControl(name));
        EXPECT_NE(control, nullptr) << Utf8(name);
        return control;
    }
    // A real click in the middle of a control.
    void click(const char16_t* name);
    bool visible(const char16_t* name) { return find<skin::CControlUI>(name)->IsVisible(); }
    bool enabled(const char16_t* name) { return find<skin::CControlUI>(name)->IsEnabled(); }
    std::string text(const char16_t* name) { return Utf8(find<skin::CControlUI>(name)->GetText()); }
    std::string longText();
    void setLongText(const QString& text);
    // The preview file's symbol, once the file has caught up with the screen.
    std::optional<std::string> preview() {
        EXPECT_TRUE(dlg_->WaitForPreviewFile());
        return DecodeSymbolFile(dlg_->GetPreviewPath());
    }
    // "aniImage"'s background picture, or the preview file's path while it shows a symbol (drawn
    // from memory: the same pixels as that file).
    std::string previewPicture();

    ResourceFolder folder_;
    std::unique_ptr<platform::QtMessagePump> pump_;
    std::unique_ptr<CMainDlg> dlg_;
    std::shared_ptr<UserAnswers> answers_ = std::make_shared<UserAnswers>();
    share::LocalTime localTime_{2014, 12, 31, 23, 59, 59};
};

} // namespace glyphor::ui::testing
