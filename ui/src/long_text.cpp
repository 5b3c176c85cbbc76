// Long-text sharing: the page is built from the template, uploaded through the bucket, and its
// signed address shown as the symbol while a countdown runs; at its end, or when the user
// withdraws the page, the page is deleted.
#include "glyphor/cloud/bucket.h"
#include "glyphor/config/configure_inst.h"
#include "glyphor/config/environment.h"
#include "glyphor/platform/text.h"
#include "glyphor/share/page_journal.h"
#include "glyphor/share/share_countdown.h"
#include "glyphor/skin/edit.h"
#include "glyphor/stats/log.h"
#include "glyphor/ui/ani_ctrl.h"
#include "glyphor/ui/main_dlg.h"

#include <cstdio>
#include <cstdlib>
#include <map>

namespace glyphor::ui {
namespace {

using skin::CDuiString;

constexpr const char* kModule = "Glyphor";
constexpr int kBucketTimeoutSeconds = 60;
constexpr int kUploadFlags = cloud::kFlagUncopyable;

// While a page is shared the box is locked: a grey background and secondary text, still easy
// to read (5.6:1), framed in the accent colour.
constexpr QRgb kEditingBorder = 0xFFC3C8D1;
constexpr QRgb kEditingText = 0xFF2B2F36;
constexpr QRgb kEditingBackground = 0;
constexpr QRgb kSharedBorder = 0xFF1A6FB8;
constexpr QRgb kSharedText = 0xFF5C6370;
constexpr QRgb kSharedBackground = 0xFFF5F6F8;

constexpr char16_t kEmptyPicture[] = u"qrempty.png";
constexpr char16_t kLoadingAnimation[] = u"qrloading.gif";
constexpr char16_t kTimeoutPicture[] = u"qrtimeout.png";
constexpr char16_t kFailurePicture[] = u"qrweberror.png";

// Proxy types of the input method's configuration.
constexpr int kProxyTypeDesktop = 0;
constexpr int kProxyTypeConfigured = 3;

// The bucket's answers carry a number rather than the dialog's address, so an answer that
// arrives after its dialog is gone finds nobody instead of freed memory. Window thread only.
std::map<std::uintptr_t, CMainDlg*>& liveDialogs() {
    static std::map<std::uintptr_t, CMainDlg*> dialogs;
    return dialogs;
}

// Reads the input method's proxy settings and hands them to the storage client.
void applyProxySettings() {
    config::CConfigureInst& configuration = config::GetConfigureInst();
    int type = 1;
    (void)configuration.GetInt(u"/Common/ProxyType", type);
    std::u16string server, port, user, password;
    (void)config::GetConfigString(configuration, u"/Common/ProxyServer", server);
    (void)config::GetConfigString(configuration, u"/Common/ProxyPort", port);
    (void)config::GetConfigString(configuration, u"/Common/ProxyUser", user);
    (void)config::GetConfigString(configuration, u"/Common/ProxyPassword", password);

    cloud::proxy_settings settings;
    settings.mode = type == kProxyTypeDesktop      ? cloud::kProxyDesktop
                    : type == kProxyTypeConfigured ? cloud::kProxyConfigured
                                                   : cloud::kProxyNone;
    settings.server = server;
    const long number = std::strtol(platform::utf16ToUtf8(port).c_str(), nullptr, 10);
    settings.port = static_cast<std::uint16_t>(number);
    if (number < 0 || number > 0xFFFF) {
        stats::Log(stats::kLogFailure, kModule, "the proxy port %ld is out of range", number);
    }
    settings.authenticate = user.empty() ? 0 : 1;
    settings.user = user;
    settings.password =
        password.empty() ? std::u16string() : config::DecryptProxyPassword(password);
    cloud::set_proxy_settings(settings);
}

// Whether the service says the object does not exist: a deletion that failed for that reason
// has nothing left to do.
bool objectIsGone(const std::string& objectName) {
    const std::shared_ptr<cloud::zcs_sdk> client = cloud::GetStorageClient();
    if (!client) {
        return false;
    }
    cloud::zcs_response response;
    const cloud::zcs_options options = {
        {"timeout", std::to_string(cloud::kVisitUrlHeadTimeoutSeconds)}};
    (void)cloud::head_object(*client, cloud::kBucketName, objectName, response, &options);
    return response.status == 404;
}

void onUploadDone(int taskId, int result, const char*, unsigned, void* userData) {
    const auto found = liveDialogs().find(reinterpret_cast<std::uintptr_t>(userData));
    if (found == liveDialogs().end()) {
        // The dialog went first; the journal has the page, and the next start deletes it.
        stats::Log(stats::kLogTrace, kModule, "an upload ended after its window closed");
        return;
    }
    found->second->OnUploadDone(taskId, result);
}

} // namespace

void CMainDlg::SetCountdownClock(std::shared_ptr<share::ICountdownClock> clock) {
    countdownClock_ = std::move(clock);
}

void CMainDlg::SetPageJournal(std::shared_ptr<share::CPageJournal> journal) {
    journal_ = std::move(journal);
}

bool CMainDlg::WaitForDeletions(std::chrono::milliseconds timeout) {
    return deleter_ == nullptr || deleter_->WaitIdle(timeout);
}

void CMainDlg::SetupStorage() {
    cloud::StartStorageRuntime();
    if (config::InitConfiguration(config::kConfigModeDirect) && config::IsConfigurationStarted()) {
        applyProxySettings();
    }
    bucket_ = bucketSource_ ? bucketSource_() : cloud::GetBucket();
    if (bucket_ == nullptr) {
        stats::Log(stats::kLogFailure, kModule, "Bucket Init Error.");
    }
    shareState_ = ShareState::Idle;

    static std::uintptr_t lastCallbackId = 0;
    if (callbackId_ == 0) {
        callbackId_ = ++lastCallbackId;
        liveDialogs()[callbackId_] = this;
    }
    if (!countdownClock_) {
        countdownClock_ = share::MakeSteadyCountdownClock();
    }
    if (shareWindow_ == platform::WindowHandle::None) {
        shareWindow_ = platform::createMessageWindow(
            [this](unsigned code, platform::WParam wParam, platform::LParam lParam) {
                return OnShareMessage(code, wParam, lParam);
            });
    }
    countdown_ = std::make_unique<share::CShareCountdown>(countdownClock_, shareWindow_);
    if (!journal_) {
        journal_ = std::make_shared<share::CPageJournal>(share::DefaultPageJournalFile());
    }
    cloud::IBucket* bucket = bucket_;
    deleter_ = std::make_unique<share::CPageDeleter>(
        [bucket](const std::string& objectName) {
            if (bucket == nullptr) {
                return cloud::kZcsMissingArgument;
            }
            const int result = bucket->DeleteObject(objectName.c_str(), kBucketTimeoutSeconds);
            return result == cloud::kZcsOk || objectIsGone(objectName) ? cloud::kZcsOk : result;
        },
        journal_);
    // Pages an earlier run could not delete, or left shared when it ended.
    if (bucket_ != nullptr) {
        for (const std::string& objectName : journal_->Names()) {
            deleter_->Delete(objectName);
        }
    }
}

void CMainDlg::EndSharing() {
    liveDialogs().erase(callbackId_);
    if (countdown_) {
        countdown_->Stop();
    }
    if (shareState_ == ShareState::Shared && deleter_) {
        // The deleter finishes this before it goes, so the page is deleted before we end.
        deleter_->Delete(objectName_);
    }
    deleter_.reset();
    if (shareWindow_ != platform::WindowHandle::None) {
        platform::destroyMessageWindow(shareWindow_);
        shareWindow_ = platform::WindowHandle::None;
    }
}

std::string CMainDlg::NextObjectName() {
    // Names carry the second they were made in. A page deleted after a withdrawal must not take
    // a later page of the same second with it, so every page of this run gets a second of its
    // own.
    share::LocalTime stamp = localNow_();
    if (lastStamp_ && share::ShareObjectName(stamp) <= share::ShareObjectName(*lastStamp_)) {
        stamp = share::AddSeconds(*lastStamp_, 1);
    }
    lastStamp_ = stamp;
    return share::ShareObjectName(stamp);
}

void CMainDlg::ShowLongTextPreview() {
    switch (shareState_) {
    case ShareState::Idle:
        ShowPicture(CDuiString());
        aniQRState_->SetVisible(true);
        btnBuild_->SetVisible(true);
        btnDelUrl_->SetVisible(false);
        break;
    case ShareState::Shared:
        aniQRState_->SetVisible(false);
        btnDelUrl_->SetVisible(true);
        ShowSymbol(platform::utf8ToUtf16(shareUrl_), nullptr);
        break;
    case ShareState::TimedOut:
        aniQRState_->SetVisible(false);
        ShowPicture(kTimeoutPicture);
        btnRefresh_->SetVisible(true);
        break;
    case ShareState::Uploading:
        ShowPicture(CDuiString());
        aniQRState_->SetVisible(false);
        if (uploadButton_ != nullptr) {
            uploadButton_->SetVisible(true);
        }
        break;
    }
}

void CMainDlg::ShowUploadFailure(const std::string& why) {
    std::fprintf(stderr, "glyphor: the long text was not shared: %s\n", why.c_str());
    stats::Log(stats::kLogFailure, kModule, "the long text was not shared: %s", why.c_str());
    shareState_ = ShareState::Idle;
    aniQRState_->SetAnimationImage(CDuiString());
    aniQRState_->SetVisible(false);
    btnBuild_->SetEnabled(!redLText_->GetText().IsEmpty());
    btnRefresh_->SetEnabled(true);
    // Shown where the user is; another mode's symbol is left alone.
    if (InLongTextMode()) {
        ShowPicture(kFailurePicture);
    }
}

void CMainDlg::BuildAndUploadPage() {
    const CDuiString text = redLText_->GetText();
    if (text.IsEmpty()) {
        return;
    }
    if (bucket_ == nullptr) {
        ShowUploadFailure("there is no storage bucket");
        return;
    }
    const Result<std::string> head =
        share::ReadPageHead(resourceFolder_ / share::kPageTemplateFile);
    if (!head) {
        ShowUploadFailure(head.error().message);
        return;
    }
    const std::string page = share::BuildSharePage(*head, text.str());
    const std::string objectName = NextObjectName();
    // Written down before the page exists, so that no ending of this run can leave it behind.
    if (Result<void> noted = journal_->Add(objectName); !noted) {
        stats::Log(stats::kLogFailure, kModule, "%s", noted.error().message.c_str());
    }
    int taskId = 0;
    const int queued = bucket_->PostObjectFromMem(
        objectName.c_str(), page.data(), static_cast<unsigned>(page.size()), kBucketTimeoutSeconds,
        onUploadDone, &taskId, reinterpret_cast<void*>(callbackId_), kUploadFlags);
    if (queued != cloud::kZcsOk) {
        (void)journal_->Remove(objectName);
        ShowUploadFailure("the upload was refused (result " + std::to_string(queued) + ")");
        return;
    }
    objectName_ = objectName;
    taskId_ = taskId;
    shareState_ = ShareState::Uploading;
    uploadButton_ = btnRefresh_->IsVisible() ? btnRefresh_ : btnBuild_;
    btnBuild_->SetEnabled(false);
    btnRefresh_->SetEnabled(false);
    ShowPicture(CDuiString());
    aniQRState_->SetVisible(true);
    aniQRState_->SetAnimationImage(CDuiString::FromUtf8(
        (resourceFolder_ / platform::utf16ToUtf8(kLoadingAnimation)).string()));
}

void CMainDlg::OnUploadDone(int taskId, int result) {
    if (result == cloud::kZcsTimeout) {
        Record([] { (void)config::StatisticsModule().RecordTimeout(); });
    }
    // Answers to uploads the window no longer waits for leave its controls alone: another
    // upload may be under way by now.
    if (const auto withdrawn = withdrawnUploads_.find(taskId);
        withdrawn != withdrawnUploads_.end()) {
        // The user took the page back while it was on its way: it must not stay readable.
        deleter_->Delete(withdrawn->second);
        withdrawnUploads_.erase(withdrawn);
        return;
    }
    if (taskId != taskId_ || shareState_ != ShareState::Uploading) {
        stats::Log(stats::kLogFailure, kModule, "an upload result nobody waits for (task %d)",
                   taskId);
        return;
    }
    aniQRState_->SetAnimationImage(CDuiString());
    btnBuild_->SetEnabled(!redLText_->GetText().IsEmpty());
    btnRefresh_->SetEnabled(true);
    if (result != cloud::kZcsOk) {
        // A page that timed out may still have been stored.
        deleter_->Delete(objectName_);
        ShowUploadFailure("the upload failed (result " + std::to_string(result) + ")");
        return;
    }
    // The address stops working when the countdown ends, measured on the service's clock, so
    // the page is unreadable then even if its deletion fails.
    cloud::BucketBuffer address;
    const int asked = bucket_->GetResourceVisitUrl(objectName_.c_str(), &address,
                                                   static_cast<unsigned>(shareSeconds_));
    const std::unique_ptr<char, cloud::FreeDeleter> owned(address.data);
    if (asked != cloud::kZcsOk || address.data == nullptr || address.length == 0) {
        deleter_->Delete(objectName_);
        ShowUploadFailure("no address for the uploaded page (result " + std::to_string(asked) +
                          ")");
        return;
    }
    shareUrl_.assign(address.data, address.length);

    aniQRState_->SetVisible(false);
    btnBuild_->SetVisible(false);
    btnRefresh_->SetVisible(false);
    if (InLongTextMode()) {
        ShowSymbol(platform::utf8ToUtf16(shareUrl_), nullptr);
    }
    redLText_->SetEnabled(false);
    redLText_->SetBorderColor(kSharedBorder);
    redLText_->SetBkColor(kSharedBackground);
    redLText_->SetTextColor(kSharedText);
    btnDelUrl_->SetVisible(true);
    shareState_ = ShareState::Shared;
    txtSec_->SetText(CDuiString::FromUtf8(share::FormatCountdown(shareSeconds_)));
    for (skin::CControlUI* tip :
         std::initializer_list<skin::CControlUI*>{txtTip0_, txtTip1_, txtSec_}) {
        tip->SetVisible(true);
    }
    ++shareSerial_;
    if (!countdown_->Start(shareSerial_, shareSeconds_)) {
        OnShareTimeout(); // without a countdown the page must not stay
    }
}

platform::LResult CMainDlg::OnShareMessage(unsigned code, platform::WParam wParam,
                                           platform::LParam lParam) {
    // Messages of a share that has ended since they were posted are dropped.
    if (wParam != shareSerial_ || shareState_ != ShareState::Shared) {
        return 0;
    }
    if (code == share::kMsgShareTick) {
        txtSec_->SetText(CDuiString::FromUtf8(share::FormatCountdown(static_cast<int>(lParam))));
    } else if (code == share::kMsgShareTimeUp) {
        OnShareTimeout();
    }
    return 0;
}

void CMainDlg::OnShareTimeout() {
    shareState_ = ShareState::TimedOut;
    deleter_->Delete(objectName_);
    if (InLongTextMode()) {
        ShowPicture(kTimeoutPicture);
        btnRefresh_->SetVisible(true);
    }
}

void CMainDlg::WithdrawShare() {
    switch (shareState_) {
    case ShareState::Shared:
        countdown_->Stop();
        deleter_->Delete(objectName_);
        break;
    case ShareState::Uploading:
        withdrawnUploads_[taskId_] = objectName_;
        aniQRState_->SetAnimationImage(CDuiString());
        btnBuild_->SetEnabled(!redLText_->GetText().IsEmpty());
        btnRefresh_->SetEnabled(true);
        break;
    case ShareState::TimedOut: // deleted when the time was up
    case ShareState::Idle:
        break;
    }
    ++shareSerial_;
    btnDelUrl_->SetVisible(false);
    redLText_->SetEnabled(true);
    redLText_->SetBorderColor(kEditingBorder);
    redLText_->SetBkColor(kEditingBackground);
    redLText_->SetTextColor(kEditingText);
    ShowPicture(CDuiString());
    aniQRState_->SetVisible(true);
    aniQRState_->SetBkImage(kEmptyPicture);
    btnBuild_->SetVisible(true);
    for (skin::CControlUI* hidden :
         std::initializer_list<skin::CControlUI*>{btnRefresh_, txtTip0_, txtTip1_, txtSec_}) {
        hidden->SetVisible(false);
    }
    txtSec_->SetText(CDuiString::FromUtf8(share::FormatCountdown(share::kShareSeconds)));
    shareState_ = ShareState::Idle;
}

} // namespace glyphor::ui
