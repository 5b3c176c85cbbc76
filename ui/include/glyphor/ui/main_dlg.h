#pragma once

#include "glyphor/qr/qr_encoder.h"
#include "glyphor/ui/dui_wnd_base.h"

#include <QImage>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace glyphor::skin {
class CButtonUI;
class CEditUI;
class CRichEditUI;
class CTextUI;
class CVerticalLayoutUI;
} // namespace glyphor::skin

namespace glyphor::ui {

class CAniCtrlUI;
namespace detail {
class AfterFrame;
class PreviewWriter;
} // namespace detail

// The message another process's quit request arrives as; the dialog ends the message loop.
constexpr skin::UINT kQuitMessage = 0x5862;

// IDs the rich edits report their changes with.
constexpr std::uintptr_t kShortTextId = 1000;
constexpr std::uintptr_t kLongTextId = 1010;
constexpr int kShortTextLimit = 140;
constexpr int kLongTextLimit = 300000;
constexpr int kLongTextWarning = 250000;

constexpr QRgb kCountColor = 0xFF9099AB;
constexpr QRgb kCountAlertColor = 0xFFF13800;

// Held for three seconds on the download button, a hover counts as interest in the mobile IME.
constexpr std::int64_t kHoverRecordMs = 3000;

// The page with the mobile input method, opened in the desktop's browser.
inline constexpr const char* kDownloadPage =
    "https://mobile.zenkupinyin.example/input/android.php?from=1002156x";

// Shown when there is nothing to encode. The input method ships these texts in GBK; they are
// held here as the characters those bytes stand for (a test holds them to the GBK bytes), so
// that showing them needs no charset converter.
inline constexpr char16_t kShortTextPlaceholder[] = u"请在左侧输入想要的文字";
inline constexpr char16_t kCardPlaceholder[] = u"在左侧输入联系人信息，玩转手机通讯录";

// Where a long-text page stands.
enum class ShareState { Idle = 0, Shared = 1, TimedOut = 2, Uploading = 3 };

// The program's window: input on one side, the symbol for it on the other, in three modes
// (short text, business card, long text), one per tab. Window thread only.
class CMainDlg : public CDuiWndBase {
public:
    // Queues the launch record for the usage statistics (see FlushStatistics). Makes no window
    // yet.
    CMainDlg();
    ~CMainDlg() override;

    // Milliseconds of a steady clock; tests replace it to time hovers.
    void SetClock(std::function<std::int64_t()> nowMs) { nowMs_ = std::move(nowMs); }

    // Brings the window back: restored when minimised, else shown and raised.
    void Activate();

    // Usage records wait until the window's first frame, and after it until the frame that
    // answers the user is on screen (a record waits for the disk). This writes those still
    // waiting now; the dialog's destructor does so too.
    void FlushStatistics();

    // Why the window could not be made ("" when it was): a control the skin lacks, for one.
    const std::string& GetSetupError() const { return setupError_; }
    const std::filesystem::path& GetPreviewPath() const { return previewPath_; }
    // The preview file is written off the window thread; this waits (at most timeout) until it
    // holds the symbol on screen. False on time-out.
    [[nodiscard]] bool
    WaitForPreviewFile(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    ShareState GetShareState() const { return shareState_; }

    skin::LRESULT HandleCustomMessage(skin::UINT message, skin::WPARAM wParam, skin::LPARAM lParam,
                                      bool& handled) override;
    void Notify(skin::TNotifyUI& msg) override;
    skin::CControlUI* CreateControl(const skin::CDuiString& className) override;

protected:
    skin::CDuiString GetWindowClassName() const override { return u"CMainDlg"; }
    skin::CDuiString GetSkinFolder() override { return u""; }
    skin::CDuiString GetSkinFile() override { return u"MainDlg.xml"; }
    void InitWindow() override;
    // The window icon and the usage records waiting since the start.
    void OnFirstFrame() override;
    skin::LRESULT OnCreate(skin::UINT message, skin::WPARAM wParam, skin::LPARAM lParam,
                           bool& handled) override;

    // Modes.
    void EnterShortTextMode();
    void EnterCardMode();
    void EnterLongTextMode();
    void OnShortTextChanged();
    void OnLongTextChanged();

    // Business card.
    void OnCardFieldChanged();
    void ClearCard();

    // Long text. Sharing needs the storage service, which this build does not have yet: the
    // bucket stays null and a build shows the failure picture.
    void SetupStorage();
    void BuildAndUploadPage();
    void WithdrawShare();

    // Files.
    void ImportTextFile();
    void SaveSymbol();

private:
    template <typename T> T* FindControl(const char16_t* name, const char16_t* kind);
    void ChoosePreviewPath();
    // Encodes UTF-16 text, or the placeholder when text is empty, shows the symbol from memory
    // and hands the same symbol to the preview file's writer.
    void ShowSymbol(const std::u16string& text, const char16_t* placeholder);
    // Shows a picture of the resource folder over the whole preview (empty: none).
    void ShowPicture(const skin::CDuiString& picture);
    void SelectTab(skin::CButtonUI* current, skin::CVerticalLayoutUI* pane);
    // Short text and card: the tab, its pane and its symbol (or placeholder) shown.
    void EnterSymbolMode(skin::CButtonUI* tab, skin::CVerticalLayoutUI* pane,
                         const std::u16string& content, const char16_t* placeholder,
                         const char16_t* clickItem);
    bool InShortTextMode() const;
    bool InLongTextMode() const;
    void OpenDownloadPage();
    // Queues a usage record (see FlushStatistics); records are written in order.
    void Record(std::function<void()> write);
    void CountUse(const char16_t* item);
    void ScheduleRecords();
    std::u16string ComposeCardText() const;
    // The card record to encode; empty (the placeholder) while no field is filled.
    std::u16string CardContent() const;

    std::filesystem::path resourceFolder_;
    std::filesystem::path previewPath_;
    std::unique_ptr<qr::CQrEncoder> encoder_;
    QImage symbolImage_; // the symbol's pixels, shared with the preview control
    std::unique_ptr<detail::PreviewWriter> previewWriter_;
    std::vector<std::function<void()>> pendingRecords_;
    bool firstFrameShown_ = false;
    bool recordsScheduled_ = false;
    std::unique_ptr<detail::AfterFrame> afterFrame_; // runs the records after a frame
    std::function<std::int64_t()> nowMs_;
    std::int64_t linkEnterMs_ = 0;

    ShareState shareState_ = ShareState::Idle;
    void* bucket_ = nullptr; // the storage bucket, once there is one

    std::u16string cardText_;
    bool shortTextUsed_ = false;
    bool cardUsed_ = false;
    bool longTextUsed_ = false;
    std::string setupError_;

    skin::CButtonUI* btnClose_ = nullptr;
    skin::CButtonUI* btnMin_ = nullptr;
    skin::CButtonUI* btnSText_ = nullptr;
    skin::CButtonUI* btnVCard_ = nullptr;
    skin::CButtonUI* btnLText_ = nullptr;
    skin::CVerticalLayoutUI* laySText_ = nullptr;
    skin::CVerticalLayoutUI* layVCard_ = nullptr;
    skin::CVerticalLayoutUI* layLText_ = nullptr;
    skin::CRichEditUI* redSText_ = nullptr;
    skin::CTextUI* txtSLen_ = nullptr;
    skin::CTextUI* txtLimitTip_ = nullptr; // "txtChangeTip*"
    skin::CTextUI* txtChangeTip_ = nullptr;
    std::vector<skin::CEditUI*> cardFields_;
    skin::CButtonUI* btnClear_ = nullptr;
    skin::CRichEditUI* redLText_ = nullptr;
    skin::CButtonUI* btnImpTxt_ = nullptr;
    skin::CButtonUI* btnDelUrl_ = nullptr;
    skin::CTextUI* txtLLen_ = nullptr;
    skin::CTextUI* txtTip0_ = nullptr;
    skin::CTextUI* txtTip1_ = nullptr;
    skin::CTextUI* txtSec_ = nullptr;
    skin::CTextUI* link_ = nullptr;
    skin::CButtonUI* btnLink_ = nullptr;
    CAniCtrlUI* aniImage_ = nullptr;
    CAniCtrlUI* aniTran_ = nullptr;
    CAniCtrlUI* aniQRState_ = nullptr;
    skin::CButtonUI* btnSave_ = nullptr;
    skin::CButtonUI* btnBuild_ = nullptr;
    skin::CButtonUI* btnRefresh_ = nullptr;
    CAniCtrlUI* aniDownload_ = nullptr;
};

} // namespace glyphor::ui
