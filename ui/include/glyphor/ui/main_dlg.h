#pragma once

#include "glyphor/platform/message_queue.h"
#include "glyphor/qr/qr_encoder.h"
#include "glyphor/share/share_page.h"
#include "glyphor/share/share_session.h"
#include "glyphor/ui/dui_wnd_base.h"

#include <QImage>
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QMimeData;
class QString;
class QTimer;
class QWidget;

namespace glyphor::cloud {
class IBucket;
} // namespace glyphor::cloud

namespace glyphor::skin {
class CButtonUI;
class CEditUI;
class CRichEditUI;
class CTextUI;
class CVerticalLayoutUI;
} // namespace glyphor::skin

namespace glyphor::share {
class CPageJournal;
class ICountdownClock;
class PreviewWriter;
} // namespace glyphor::share

namespace glyphor::ui {

class CAniCtrlUI;
namespace detail {
class AfterFrame;
class OwnStorage;
class SymbolTransferHooks;
} // namespace detail
class IUserDialogs;

// The message another process's quit request arrives as; the dialog ends the message loop.
constexpr skin::UINT kQuitMessage = 0x5862;

// IDs the rich edits report their changes with.
constexpr std::uintptr_t kShortTextId = 1000;
constexpr std::uintptr_t kLongTextId = 1010;
constexpr int kShortTextLimit = 140;
constexpr int kLongTextLimit = 300000;
constexpr int kLongTextWarning = 250000;

// Character counts, in colours that read at 4.5:1 or better on white: a secondary grey, and a
// red at the short-text limit or past the long-text warning.
constexpr QRgb kCountColor = 0xFF5C6370;
constexpr QRgb kCountAlertColor = 0xFFC73000;

// Held for three seconds on the download button, a hover counts as interest in the mobile IME.
constexpr std::int64_t kHoverRecordMs = 3000;
// How long "已保存 NAME" or "已复制" stays above the preview after a save or a copy.
constexpr int kConfirmationMs = 3000;

// The page with the mobile input method, opened in the desktop's browser.
inline constexpr const char* kDownloadPage =
    "https://mobile.zenkupinyin.example/input/android.php?from=1002156x";

// Shown when there is nothing to encode. The input method ships these texts in GBK; they are
// held here as the characters those bytes stand for (a test holds them to the GBK bytes), so
// that showing them needs no charset converter.
inline constexpr char16_t kShortTextPlaceholder[] = u"请在左侧输入想要的文字";
inline constexpr char16_t kCardPlaceholder[] = u"在左侧输入联系人信息，玩转手机通讯录";

using share::ShareState;

// The program's window: input on one side, the symbol for it on the other, in three modes
// (short text, business card, long text), one per tab. Sharing a long text follows the rules of
// share::CShareSession, which drives the long-text pane through share::IShareView. Window
// thread only.
class CMainDlg : public CDuiWndBase, private share::IShareView {
public:
    // Queues the launch record for the usage statistics (see FlushStatistics). Makes no window
    // yet.
    CMainDlg();
    ~CMainDlg() override;

    // Milliseconds of a steady clock; tests replace it to time hovers.
    void SetClock(std::function<std::int64_t()> nowMs) { nowMs_ = std::move(nowMs); }
    // The local time that names saved pictures and shared pages.
    void SetLocalTimeSource(std::function<share::LocalTime()> now) { localNow_ = std::move(now); }
    // The file choosers and message boxes; Qt's own by default.
    void SetUserDialogs(std::unique_ptr<IUserDialogs> dialogs);
    // What the share countdown counts seconds with; the machine's steady clock by default. Set
    // before Create.
    void SetCountdownClock(std::shared_ptr<share::ICountdownClock> clock);
    // How long a shared page lives, in seconds: the countdown's length and the lifetime of the
    // address in the symbol (180 by default). For the next page built.
    void SetShareSeconds(int seconds);
    // Where the storage bucket comes from; the process-wide one by default. Set before Create.
    void SetBucketSource(std::function<cloud::IBucket*()> source) {
        bucketSource_ = std::move(source);
    }
    // The journal of pages still to delete; the user's own by default. Set before Create.
    void SetPageJournal(std::shared_ptr<share::CPageJournal> journal);
    // An installed copy writes nothing beside itself, even where it could (run as root): its
    // preview goes to the user's cache folder. Set before Create.
    void SetInstalledCopy(bool installed) { installedCopy_ = installed; }
    // Whether the storage service the window starts for itself (when none is configured) serves
    // the local network, so that a phone on it can open shared pages; loopback by default. Set
    // before Create.
    void SetShareOnLan(bool lan) { shareOnLan_ = lan; }

    // The page shared or on its way ("" before the first), and the address in the symbol.
    const std::string& GetObjectName() const;
    const std::string& GetShareUrl() const;
    // Waits until every page deletion asked for so far has run; false on time-out.
    bool WaitForDeletions(std::chrono::milliseconds timeout);
    // The bucket's answer to an upload, with the service's answer to a failed one; on the
    // window thread.
    void OnUploadDone(int taskId, int result, const char* data = nullptr, unsigned length = 0);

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
    ShareState GetShareState() const;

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

    // Saving and importing.
    void ImportTextFile();
    void SaveSymbol();

    // Business card.
    void OnCardFieldChanged();
    void ClearCard();

    // Long text: the sharing session and the storage it uploads to.
    void SetupStorage();
    void BuildAndUploadPage();
    void WithdrawShare();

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
    // Long text: what the pane and the preview show of the session's state. The preview's
    // controls change only while long text is shown; the pane's whenever the state does.
    void ShowLongTextPreview();
    void LockLongText(bool locked);
    enum class ShareTips { None, Counting, Expired };
    void ShowShareTips(ShareTips tips);
    // The upload is over (whatever came of it): no animation, the buttons usable again.
    void EndUploadControls();
    // The box editable again and nothing shared: no tips, no withdraw button.
    void BackToEditing();
    void OnShareUploading() override;
    void OnShareStarted(const std::string& address, int seconds) override;
    void OnShareTick(int secondsLeft) override;
    void OnShareTimedOut() override;
    void OnShareFailed(const share::ShareFailure& failure) override;
    void OnShareWithdrawn(ShareState from) override;
    void OnUploadTimedOut() override;
    // Ends what sharing runs: the countdown, and the deletion of a page still shared.
    void EndSharing();
    // The card record to encode; empty (the placeholder) while no field is filled.
    std::u16string CardContent() const;
    // Copying and dragging the symbol, the keyboard's commands and the preview's spoken name.
    void SetupKeyboardAndTransfer();
    // Whether the preview shows a symbol (rather than a state picture): the encoder's last.
    bool SymbolOnPreview() const;
    // The symbol as a PNG with its quiet zone (and its text); null when it cannot be drawn.
    QMimeData* SymbolMimeData(bool withText) const;
    // Puts the symbol and its text on the clipboard; false when the preview shows none.
    bool CopySymbol();
    void DragSymbol(QWidget* source);
    skin::CDuiString PreviewDescription() const;
    void OnPreviewFocus(bool focused);
    // The pointer left the overlay of save and copy buttons: it goes, unless a dialog of ours
    // opening took the pointer from the window (that is judged once the dialog is gone).
    void OnOverlayLeft();
    // A dialog of ours closed: the overlay stays where the pointer rests on the preview or the
    // window's focus is in it, and goes elsewhere.
    void OnDialogClosed();
    void ShowOverlay(bool shown);
    // Says briefly, above the preview, that a save or a copy worked.
    void Confirm(const QString& text);

    std::filesystem::path resourceFolder_;
    std::filesystem::path previewPath_;
    bool installedCopy_ = false;
    std::unique_ptr<qr::CQrEncoder> encoder_;
    QImage symbolImage_; // the symbol's pixels, shared with the preview control
    std::unique_ptr<share::PreviewWriter> previewWriter_;
    std::vector<std::function<void()>> pendingRecords_;
    bool firstFrameShown_ = false;
    bool recordsScheduled_ = false;
    std::unique_ptr<detail::AfterFrame> afterFrame_; // runs the records after a frame
    std::function<std::int64_t()> nowMs_;
    std::function<share::LocalTime()> localNow_;
    std::unique_ptr<IUserDialogs> dialogs_;
    std::int64_t linkEnterMs_ = 0;

    std::function<cloud::IBucket*()> bucketSource_;
    std::uintptr_t callbackId_ = 0;           // how the bucket's answers find this dialog
    skin::CButtonUI* uploadButton_ = nullptr; // the button that started the upload
    int shareSeconds_;
    std::shared_ptr<share::ICountdownClock> countdownClock_;
    std::shared_ptr<share::CPageJournal> journal_;
    std::shared_ptr<detail::OwnStorage> ownStorage_; // the window's own service, when it has one
    bool shareOnLan_ = false;
    std::unique_ptr<share::CShareSession> share_;
    std::unique_ptr<detail::SymbolTransferHooks> transferHooks_;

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
    skin::CTextUI* txtShareError_ = nullptr;
    std::array<skin::CDuiString, 2> sharedTips_; // the skin's tips for a page being shared
    skin::CTextUI* link_ = nullptr;
    skin::CButtonUI* btnLink_ = nullptr;
    CAniCtrlUI* aniImage_ = nullptr;
    CAniCtrlUI* aniTran_ = nullptr;
    CAniCtrlUI* aniQRState_ = nullptr;
    skin::CButtonUI* btnSave_ = nullptr;
    skin::CButtonUI* btnBuild_ = nullptr;
    skin::CButtonUI* btnRefresh_ = nullptr;
    CAniCtrlUI* aniDownload_ = nullptr;
    skin::CTextUI* txtConfirm_ = nullptr;
    QTimer* confirmTimer_ = nullptr; // a child of the window; hides txtConfirm_
};

} // namespace glyphor::ui
