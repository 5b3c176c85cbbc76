/*
 * The main dialog turns what the user types into a symbol preview, in three modes: short text,
 * card fields and long text. InitWindow finds every skin control through FindControl, which keeps
 * the first missing one in setupError_; OnCreate then logs that error and fails the window. Notify
 * routes clicks, links, hovers and text changes to mode switches and actions. Each change goes
 * through ShowSymbol, which encodes the text, paints it into a reused QImage and passes the module
 * rows to the preview writer. Statistics calls are queued by Record and run by AfterFrame once the
 * first frame is shown, or all at once in the destructor.
 */
#include "glyphor/ui/main_dlg.h"

#include "glyphor/config/environment.h"
#include "glyphor/platform/folders.h"
#include "glyphor/platform/text.h"
#include "glyphor/share/page_journal.h"
#include "glyphor/share/preview_writer.h"
#include "glyphor/share/share_countdown.h"
#include "glyphor/skin/container.h"
#include "glyphor/skin/edit.h"
#include "glyphor/skin/label.h"
#include "glyphor/stats/log.h"
#include "glyphor/ui/ani_ctrl.h"
#include "glyphor/ui/card.h"
#include "glyphor/ui/user_dialogs.h"
#include "symbol_transfer_p.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QEvent>
#include <QImage>
#include <QUrl>
#include <QWidget>
#include <chrono>
#include <cstring>
#include <span>
#include <unistd.h>

namespace glyphor::ui {
namespace {

using skin::CDuiString;

constexpr const char* kModule = "Glyphor";

// Monotonic milliseconds, the default for nowMs_; hover durations measured with it do not jump
// when the wall clock is changed.
std::int64_t steadyNowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

stats::CReportWork& statistics() {
    return config::StatisticsModule();
}

// An empty path counts as unwritable. Both write and search permission are required, because
// creating a file inside a directory needs both.
bool folderIsWritable(const std::filesystem::path& folder) {
    return !folder.empty() && ::access(folder.c_str(), W_OK | X_OK) == 0;
}

// The symbol for the screen: one pixel per module, dark black, light white; the preview scales
// it to whole screen pixels per module with a light margin. image is reused when it has that
// size and nobody else holds it, so a keystroke allocates nothing.
void symbolPixels(std::span<const qr::ModuleRow> rows, QImage& image) {
    const int n = static_cast<int>(rows.size());
    // An empty row list gives a null image rather than a 0×0 one.
    if (n <= 0) {
        image = QImage();
        return;
    }
    // The image is reallocated only when the side length or the pixel format differs, so typing
    // that keeps the symbol's size reuses the buffer.
    if (image.size() != QSize(n, n) || image.format() != QImage::Format_RGB32) {
        image = QImage(n, n, QImage::Format_RGB32);
    }
    for (int r = 0; r < n; ++r) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(r));
        const qr::ModuleRow& row = rows[static_cast<std::size_t>(r)];
        for (int c = 0; c < n; ++c) {
            // Module c of a row is bit c % 64 of word c / 64; for example, column 70 is bit 6 of
            // word 1.
            const auto word = row.words[static_cast<std::size_t>(c / 64)];
            line[c] = ((word >> (c % 64)) & 1u) != 0 ? 0xFF000000u : 0xFFFFFFFFu;
        }
    }
}

} // namespace

namespace detail {

// Runs the dialog's queued records after the paints the event loop has pending: events posted
// at low priority come after those.
class AfterFrame : public QObject {
public:
    explicit AfterFrame(std::function<void()> run)
        : run_(std::move(run)) {}

    void post() {
        // Qt takes ownership of the posted event. Each post runs run_ once, and recordsScheduled_
        // keeps at most one post pending.
        QCoreApplication::postEvent(this, new QEvent(QEvent::User), Qt::LowEventPriority);
    }

protected:
    // Only the User event posted by post() is handled here; every other event goes to QObject as
    // usual.
    bool event(QEvent* event) override {
        if (event->type() == QEvent::User) {
            run_();
            return true;
        }
        return QObject::event(event);
    }

private:
    std::function<void()> run_;
};

} // namespace detail

// cardText_ starts equal to EmptyCard(), which CardContent reports as an empty string.
CMainDlg::CMainDlg()
    : encoder_(std::make_unique<qr::CQrEncoder>())
    , previewWriter_(std::make_unique<share::PreviewWriter>())
    , nowMs_(steadyNowMs)
    , localNow_([] { return share::ToLocalTime(std::chrono::system_clock::now()); })
    , dialogs_(std::make_unique<CQtUserDialogs>())
    , shareSeconds_(share::kShareSeconds)
    , cardText_(EmptyCard()) {
    // afterFrame_ does not exist yet, so the launch record only waits in the queue until the first
    // frame or the destructor.
    Record([] { (void)statistics().RecordLaunch(); });
}

CMainDlg::~CMainDlg() {
    // The shared page's deletion may take a while (it waits for the service); the window is not
    // left on the screen, unanswering, meanwhile.
    if (IsWindow()) {
        ShowWindow(false);
    }
    // Sharing is ended after the window is hidden, so any waiting on the shared page happens off
    // screen.
    EndSharing();
    // Controls go with the window; nothing may reach this object once it is half destroyed.
    DestroyWindow();
    // The AfterFrame object is deleted before the flush, so a low-priority event still pending
    // cannot call FlushStatistics on this object later.
    afterFrame_.reset();
    // Records that never got their after-frame pass are written here synchronously, so none are
    // dropped at exit.
    FlushStatistics();
    // The writer finishes the last picture before it goes.
}

// Before the first frame, this only queues the record; ScheduleRecords declines to post until
// firstFrameShown_ is set.
void CMainDlg::Record(std::function<void()> write) {
    pendingRecords_.push_back(std::move(write));
    ScheduleRecords();
}

void CMainDlg::CountUse(const char16_t* item) {
    Record([item] { (void)statistics().CountUse(item); });
}

// All four conditions must hold: the first frame is shown, no pass is already posted, the poster
// exists and there is work to do.
void CMainDlg::ScheduleRecords() {
    if (firstFrameShown_ && !recordsScheduled_ && afterFrame_ != nullptr &&
        !pendingRecords_.empty()) {
        recordsScheduled_ = true;
        afterFrame_->post();
    }
}

void CMainDlg::FlushStatistics() {
    // The flag is cleared first, so a record queued during this pass may post another pass; a
    // later pass that finds the queue empty does nothing.
    recordsScheduled_ = false;
    // A record may queue another; those are written too, in order.
    for (std::size_t i = 0; i < pendingRecords_.size(); ++i) {
        // The function is moved out before it runs, so a push_back that reallocates the vector
        // cannot destroy the function while it is running.
        const std::function<void()> write = std::move(pendingRecords_[i]);
        write();
    }
    pendingRecords_.clear();
}

bool CMainDlg::WaitForPreviewFile(std::chrono::milliseconds timeout) {
    // Returns whatever the writer's Flush reports within the timeout.
    return previewWriter_->Flush(timeout);
}

template <typename T> T* CMainDlg::FindControl(const char16_t* name, const char16_t* kind) {
    skin::CControlUI* control = paintManager_.FindControl(name);
    // GetInterface gives null when the control exists but is of another kind, so a wrong type is
    // reported like a missing one.
    T* typed = control == nullptr ? nullptr : static_cast<T*>(control->GetInterface(kind));
    // Only the first failure is kept, so the report names the earliest missing control. Callers
    // must check setupError_ before using any result.
    if (typed == nullptr && setupError_.empty()) {
        setupError_ = "the skin " + (resourceFolder_ / "MainDlg.xml").string() + " has no " +
                      platform::utf16ToUtf8(kind) + " named \"" + platform::utf16ToUtf8(name) +
                      "\"";
    }
    return typed;
}

void CMainDlg::ChoosePreviewPath() {
    // A copy run where it was built keeps its preview beside it; an installed one, or one whose
    // resources users cannot write, in the per-user cache.
    if (!installedCopy_ && folderIsWritable(resourceFolder_)) {
        previewPath_ = resourceFolder_ / "QRCode.bmp";
        previewWriter_->SetFile(previewPath_);
        return;
    }
    const std::filesystem::path cache = platform::userCacheHome() / "Zenku" / "Glyphor";
    previewPath_ = cache / "QRCode.bmp";
    previewWriter_->SetFile(previewPath_);
    // previewPath_ and the writer's file are set even when the folder cannot be made.
    if (Result<void> made = platform::createFolders(cache); !made) {
        stats::LogAndTell(stats::kLogFailure, kModule,
                          "the preview picture is not written: the cache folder %s cannot be "
                          "made (%s)",
                          cache.c_str(), made.error().message.c_str());
    } else if (!installedCopy_) {
        stats::LogAndTell(stats::kLogNotice, kModule,
                          "the resource folder %s is read-only; the preview goes to %s",
                          resourceFolder_.c_str(), previewPath_.c_str());
    }
}

// Returning -1 fails window creation. This is the one place where setup errors from both the skin
// and InitWindow are reported.
skin::LRESULT CMainDlg::OnCreate(skin::UINT message, skin::WPARAM wParam, skin::LPARAM lParam,
                                 bool& handled) {
    const skin::LRESULT result = CDuiWndBase::OnCreate(message, wParam, lParam, handled);
    // -1 with no setup error means the base failed before InitWindow could record anything.
    if (result == -1 && setupError_.empty()) {
        // InitWindow never ran: the skin itself is at fault, and the skin library says why.
        setupError_ = GetSkinError().empty()
                          ? "cannot read the skin " +
                                skin::CPaintManagerUI::ResolveResource(GetSkinFile()).string()
                          : GetSkinError();
    }
    // This also catches controls missing from the skin, even when the base itself succeeded.
    if (!setupError_.empty()) {
        stats::LogAndTell(stats::kLogFailure, kModule, "%s", setupError_.c_str());
        return -1;
    }
    return result;
}

void CMainDlg::InitWindow() {
    // Created here, so records queued earlier wait for this object and for the first frame.
    afterFrame_ = std::make_unique<detail::AfterFrame>([this] { FlushStatistics(); });
    // The resource folder is the parent of the skin library's resource path.
    resourceFolder_ =
        std::filesystem::path(skin::CPaintManagerUI::GetResourcePath().toUtf8()).parent_path();
    ChoosePreviewPath();

    btnClose_ = FindControl<skin::CButtonUI>(u"btnClose", u"Button");
    btnMin_ = FindControl<skin::CButtonUI>(u"btnMin", u"Button");
    SetupStorage();

    btnSText_ = FindControl<skin::CButtonUI>(u"btnSText", u"Button");
    btnVCard_ = FindControl<skin::CButtonUI>(u"btnVCard", u"Button");
    btnLText_ = FindControl<skin::CButtonUI>(u"btnLText", u"Button");
    laySText_ = FindControl<skin::CVerticalLayoutUI>(u"laySText", u"VerticalLayout");
    redSText_ = FindControl<skin::CRichEditUI>(u"redSText", u"RichEdit");
    txtSLen_ = FindControl<skin::CTextUI>(u"txtSLen", u"Text");
    txtLimitTip_ = FindControl<skin::CTextUI>(u"txtChangeTip*", u"Text");
    txtChangeTip_ = FindControl<skin::CTextUI>(u"txtChangeTip", u"Text");
    layVCard_ = FindControl<skin::CVerticalLayoutUI>(u"layVCard", u"VerticalLayout");
    // cardFields_ keeps the order of kCardFields; the loops that set maximum lengths and compose
    // the card index both together.
    for (const CardField& field : kCardFields) {
        cardFields_.push_back(
            FindControl<skin::CEditUI>(std::u16string(field.control).c_str(), u"Edit"));
    }
    btnClear_ = FindControl<skin::CButtonUI>(u"btnClear", u"Button");
    layLText_ = FindControl<skin::CVerticalLayoutUI>(u"layLText", u"VerticalLayout");
    redLText_ = FindControl<skin::CRichEditUI>(u"redLText", u"RichEdit");
    btnImpTxt_ = FindControl<skin::CButtonUI>(u"btnImpTxt", u"Button");
    btnDelUrl_ = FindControl<skin::CButtonUI>(u"btnDelUrl", u"Button");
    txtLLen_ = FindControl<skin::CTextUI>(u"txtLLen", u"Text");
    txtTip0_ = FindControl<skin::CTextUI>(u"txtTip0", u"Text");
    txtTip1_ = FindControl<skin::CTextUI>(u"txtTip1", u"Text");
    txtSec_ = FindControl<skin::CTextUI>(u"txtSec", u"Text");
    txtShareError_ = FindControl<skin::CTextUI>(u"txtShareError", u"Text");
    link_ = FindControl<skin::CTextUI>(u"link", u"Text");
    btnLink_ = FindControl<skin::CButtonUI>(u"btnLink", u"Button");
    aniImage_ = FindControl<CAniCtrlUI>(u"aniImage", u"AniCtrl");
    aniTran_ = FindControl<CAniCtrlUI>(u"aniTran", u"AniCtrl");
    aniQRState_ = FindControl<CAniCtrlUI>(u"aniQRState", u"AniCtrl");
    btnSave_ = FindControl<skin::CButtonUI>(u"btnSave", u"Button");
    btnBuild_ = FindControl<skin::CButtonUI>(u"btnBuild", u"Button");
    btnRefresh_ = FindControl<skin::CButtonUI>(u"btnRefresh", u"Button");
    aniDownload_ = FindControl<CAniCtrlUI>(u"aniDownload", u"AniCtrl");
    txtConfirm_ = FindControl<skin::CTextUI>(u"txtConfirm", u"Text");
    // The remaining setup is skipped because some pointers may be null; Notify also returns early
    // while setupError_ is set.
    if (!setupError_.empty()) {
        return; // OnCreate reports it and fails the window
    }

    // These IDs are what HandleCustomMessage matches in idFrom to tell the two rich edits apart.
    redSText_->SetID(kShortTextId);
    redSText_->SetLimitText(kShortTextLimit);
    redLText_->SetID(kLongTextId);
    redLText_->SetLimitText(kLongTextLimit);
    // Changes are reported only once the limits are set: setting a limit announces a change,
    // which would count both boxes as used at every start.
    for (skin::CRichEditUI* box : {redSText_, redLText_}) {
        box->SetEventMask(skin::ENM_CHANGE);
        box->GetVerticalScrollBar()->SetShowButton1(false);
        box->GetVerticalScrollBar()->SetShowButton2(false);
    }
    txtLimitTip_->SetVisible(false);
    txtChangeTip_->SetVisible(false);
    for (std::size_t i = 0; i < kCardFields.size(); ++i) {
        cardFields_[i]->SetMaxChar(kCardFields[i].maxChars);
    }
    for (skin::CControlUI* hidden :
         std::initializer_list<skin::CControlUI*>{txtTip0_, txtTip1_, txtSec_, aniDownload_}) {
        hidden->SetVisible(false);
    }
    // The build button stays disabled until the long text box holds something; OnLongTextChanged
    // decides after that.
    btnBuild_->SetEnabled(false);

    cardText_ = EmptyCard();
    // Each flag allows one "used" count per box per run.
    shortTextUsed_ = cardUsed_ = longTextUsed_ = false;
    SetupKeyboardAndTransfer();
    // Entering short-text mode here also counts one #BTN_STEXT_CLICK at every start.
    EnterShortTextMode();
}

void CMainDlg::OnFirstFrame() {
    CDuiWndBase::OnFirstFrame();
    SetIcon(u"glyphor.png");
    // From now on Record posts passes; ScheduleRecords then sends the records queued so far, the
    // launch among them.
    firstFrameShown_ = true;
    ScheduleRecords();
}

void CMainDlg::Activate() {
    QWidget* window = GetWidget();
    if (window == nullptr) {
        return;
    }
    // A minimized window is only restored. Otherwise it is shown, raised and given focus, for
    // example when another start asks this one to come forward.
    if (window->isMinimized()) {
        ShowWindowCmd(skin::SW_RESTORE);
    } else {
        ShowWindowCmd(skin::SW_SHOW);
        window->raise();
        window->activateWindow();
    }
}

skin::LRESULT CMainDlg::HandleCustomMessage(skin::UINT message, skin::WPARAM wParam,
                                            skin::LPARAM lParam, bool& handled) {
    // Any WM_NOTIFY that is not an EN_CHANGE from one of the two rich edits stays unhandled.
    handled = false;
    switch (message) {
    case skin::WM_NOTIFY: {
        const auto* header = reinterpret_cast<const skin::NMHDR*>(lParam);
        if (header != nullptr && header->code == skin::EN_CHANGE) {
            if (header->idFrom == kShortTextId) {
                OnShortTextChanged();
                handled = true;
            } else if (header->idFrom == kLongTextId) {
                OnLongTextChanged();
                handled = true;
            }
        }
        break;
    }
    case skin::WM_CLOSE:
    case kQuitMessage:
        // The window's close and kQuitMessage both end the event loop the same way as the close
        // button.
        PostMessageW(skin::WM_QUIT);
        handled = true;
        break;
    default:
        // Moves reach the companion window through the base.
        return CDuiWndBase::HandleCustomMessage(message, wParam, lParam, handled);
    }
    return 0;
}

skin::CControlUI* CMainDlg::CreateControl(const CDuiString& className) {
    // The skin calls this for class names it does not know itself; only AniCtrl is made here, and
    // null is returned for every other name.
    if (className.EqualsNoCase(u"AniCtrl")) {
        return new CAniCtrlUI();
    }
    return nullptr;
}

bool CMainDlg::InShortTextMode() const {
    // The current mode is read from which tab button is disabled, since SelectTab disables only
    // the current one.
    return !btnSText_->IsEnabled();
}
bool CMainDlg::InLongTextMode() const {
    return !btnLText_->IsEnabled();
}

void CMainDlg::Notify(skin::TNotifyUI& msg) {
    if (!setupError_.empty()) {
        return;
    }
    skin::CControlUI* sender = msg.pSender;
    const CDuiString& type = msg.sType;
    if (type == CDuiString(skin::kNotifyClick)) {
        if (sender == btnClose_) {
            // The length is captured at click time because the record runs later, possibly after
            // the text is gone.
            Record([length = redSText_->GetText().GetLength()] {
                (void)statistics().RecordTextLength(u"RED_STEXT", length);
            });
            PostMessageW(skin::WM_QUIT);
        } else if (sender == btnMin_) {
            ShowWindowCmd(skin::SW_MINIMIZE);
        } else if (sender == btnSText_) {
            EnterShortTextMode();
        } else if (sender == btnVCard_) {
            EnterCardMode();
        } else if (sender == btnLText_) {
            EnterLongTextMode();
        } else if (sender == btnDelUrl_) {
            CountUse(u"#BTN_MODIFY");
            WithdrawShare();
        } else if (sender == btnImpTxt_) {
            CountUse(u"#BTN_IMPTXT");
            ImportTextFile();
        } else if (sender == btnSave_) {
            // When btnSText_ is enabled (the card or long-text tab is current), the save is
            // counted as a card save; otherwise as a short-text save.
            CountUse(btnSText_->IsEnabled() ? u"#BTN_SAVE_VCARD" : u"#BTN_SAVE_STEXT");
            SaveSymbol();
        } else if (sender == btnBuild_) {
            Record([length = redLText_->GetText().GetLength()] {
                (void)statistics().RecordTextLength(u"RED_LTEXT", length);
            });
            BuildAndUploadPage();
        } else if (sender == btnRefresh_) {
            BuildAndUploadPage();
        } else if (sender == btnLink_) {
            OpenDownloadPage();
        } else if (sender == btnClear_) {
            ClearCard();
        }
    } else if (type == CDuiString(skin::kNotifyLink)) {
        if (sender == link_) {
            Record([] { (void)statistics().CountMobileIme(u"#MIME_CLICK"); });
            OpenDownloadPage();
        } else if (sender == txtShareError_) {
            BuildAndUploadPage(); // the failure's "重试"
        } else if (sender == txtChangeTip_) {
            // Following the tip carries the short text over only into an empty long box, so long
            // text already typed is kept.
            if (redLText_->GetText().IsEmpty()) {
                redLText_->SetText(redSText_->GetText());
            }
            EnterLongTextMode();
        }
    } else if (type == CDuiString(skin::kNotifyMouseEnter)) {
        if (sender == aniImage_) {
            // The overlay appears unless both of those tabs are enabled, which means unless the
            // long-text tab is current.
            if (!(btnSText_->IsEnabled() && btnVCard_->IsEnabled())) {
                ShowOverlay(true);
            }
        } else if (sender == btnLink_) {
            linkEnterMs_ = nowMs_();
            aniDownload_->SetVisible(true);
        }
    } else if (type == CDuiString(skin::kNotifyMouseLeave)) {
        if (sender == aniTran_) {
            OnOverlayLeft();
        } else if (sender == btnLink_) {
            // The picture stands beside the button, never over it or the link.
            if (nowMs_() - linkEnterMs_ >= kHoverRecordMs) {
                Record([] { (void)statistics().CountMobileIme(u"#MIME_HOVER"); });
            }
            aniDownload_->SetVisible(false);
        }
    } else if (type == CDuiString(skin::kNotifyTextChanged)) {
        // Every text-changed notification is treated as a card edit; the rich edits report their
        // changes through WM_NOTIFY instead.
        OnCardFieldChanged();
    }
}

void CMainDlg::ShowSymbol(const std::u16string& text, const char16_t* placeholder) {
    // The placeholder is encoded only for empty text, so an empty box still shows a sample symbol.
    const std::u16string shown =
        text.empty() && placeholder != nullptr ? std::u16string(placeholder) : text;
    if (!encoder_->EncodeWideText(shown.c_str())) {
        stats::Log(stats::kLogFailure, kModule, "text of %zu units does not fit a symbol",
                   shown.size());
        // Neither the image nor the preview file is touched on failure, so both keep the last
        // symbol that fit.
        return; // the preview keeps the last symbol
    }
    // The background picture is cleared so the symbol image is what the control shows.
    aniImage_->SetBkImage(CDuiString());
    // The control lets go of the last picture first, so its pixels are rewritten in place.
    aniImage_->SetSymbolImage(QImage());
    symbolPixels(encoder_->ModuleRows(), symbolImage_);
    aniImage_->SetSymbolImage(symbolImage_);
    // The writer receives the module rows after every successful encode.
    previewWriter_->Write(encoder_->ModuleRows());
}

void CMainDlg::ShowPicture(const CDuiString& picture) {
    aniImage_->SetSymbolImage(QImage());
    aniImage_->SetBkImage(picture);
    // The accessible name changes with the picture, so screen readers are told.
    aniImage_->NotifyAccessibleNameChanged();
}

void CMainDlg::SelectTab(skin::CButtonUI* current, skin::CVerticalLayoutUI* pane) {
    for (skin::CButtonUI* tab : {btnSText_, btnVCard_, btnLText_}) {
        tab->SetEnabled(tab != current);
    }
    for (skin::CVerticalLayoutUI* layout : {laySText_, layVCard_, layLText_}) {
        layout->SetVisible(layout == pane);
    }
    // The save button is hidden on every tab change; hover or focus brings it back.
    btnSave_->SetVisible(false);
}

void CMainDlg::EnterSymbolMode(skin::CButtonUI* tab, skin::CVerticalLayoutUI* pane,
                               const std::u16string& content, const char16_t* placeholder,
                               const char16_t* clickItem) {
    SelectTab(tab, pane);
    ShowSymbol(content, placeholder);
    // The share controls from long-text mode are hidden, because symbol modes have no upload.
    for (skin::CControlUI* hidden : std::initializer_list<skin::CControlUI*>{
             aniTran_, aniQRState_, btnSave_, btnBuild_, btnRefresh_, txtShareError_}) {
        hidden->SetVisible(false);
    }
    CountUse(clickItem);
}

void CMainDlg::EnterShortTextMode() {
    EnterSymbolMode(btnSText_, laySText_, redSText_->GetText().str(), kShortTextPlaceholder,
                    u"#BTN_STEXT_CLICK");
}

void CMainDlg::EnterCardMode() {
    EnterSymbolMode(btnVCard_, layVCard_, CardContent(), kCardPlaceholder, u"#BTN_VCARD_CLICK");
}

void CMainDlg::EnterLongTextMode() {
    // No encoding happens here; ShowLongTextPreview decides what the preview shows.
    SelectTab(btnLText_, layLText_);
    aniTran_->SetVisible(false);
    ShowLongTextPreview();
    CountUse(u"#BTN_LTEXT_CLICK");
}

void CMainDlg::OnShortTextChanged() {
    const CDuiString text = redSText_->GetText();
    const int length = text.GetLength();
    // Equality is enough because SetLimitText stops the box at kShortTextLimit characters;
    // reaching the limit shows both tips, and one more deletion hides them.
    const bool atLimit = length == kShortTextLimit;
    txtSLen_->SetTextColor(atLimit ? kCountAlertColor : kCountColor);
    txtLimitTip_->SetVisible(atLimit);
    txtChangeTip_->SetVisible(atLimit);
    CDuiString count;
    count.Format("%d", length);
    txtSLen_->SetText(count);
    ShowSymbol(text.str(), kShortTextPlaceholder);
    if (!shortTextUsed_) {
        shortTextUsed_ = true;
        CountUse(u"#BTN_STEXT_USED");
    }
}

void CMainDlg::OnLongTextChanged() {
    const int length = redLText_->GetText().GetLength();
    // One upload at a time: its answer enables the button again.
    btnBuild_->SetEnabled(length != 0 && GetShareState() != ShareState::Uploading);
    // Going past kLongTextWarning only turns the count to the alert color; typing is still allowed
    // up to kLongTextLimit.
    txtLLen_->SetTextColor(length > kLongTextWarning ? kCountAlertColor : kCountColor);
    CDuiString count;
    count.Format("%d", length);
    txtLLen_->SetText(count);
    if (!longTextUsed_) {
        longTextUsed_ = true;
        CountUse(u"#BTN_LTEXT_USED");
    }
}

std::u16string CMainDlg::CardContent() const {
    // A card whose fields are all blank composes to EmptyCard(), which counts as empty so that the
    // placeholder symbol shows.
    return cardText_ == EmptyCard() ? std::u16string() : cardText_;
}

std::u16string CMainDlg::ComposeCardText() const {
    std::array<std::u16string, kCardFields.size()> texts;
    for (std::size_t i = 0; i < kCardFields.size(); ++i) {
        // The index order follows kCardFields, which ComposeCard expects.
        texts[i] = cardFields_[i]->GetText().str();
    }
    return ComposeCard(texts);
}

void CMainDlg::OnCardFieldChanged() {
    cardText_ = ComposeCardText();
    ShowSymbol(CardContent(), kCardPlaceholder);
    if (!cardUsed_) {
        cardUsed_ = true;
        CountUse(u"#BTN_VCARD_USED");
    }
}

void CMainDlg::ClearCard() {
    cardText_ = EmptyCard();
    for (skin::CEditUI* field : cardFields_) {
        field->SetText(CDuiString());
    }
    // The symbol is set straight to the placeholder, whatever the cleared fields report.
    ShowSymbol(std::u16string(), kCardPlaceholder);
}

void CMainDlg::OpenDownloadPage() {
    // kDownloadPage is read as Latin-1; a failure to open is logged but not shown to the user.
    if (!QDesktopServices::openUrl(QUrl(QString::fromLatin1(kDownloadPage)))) {
        stats::Log(stats::kLogFailure, kModule, "no browser opened %s", kDownloadPage);
    }
}

} // namespace glyphor::ui
