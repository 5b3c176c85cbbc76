// The long-text pane as the sharing session drives it, and the storage the session uploads to:
// the bucket facade, whose answers find the dialog through a number.
#include "glyphor/cloud/bucket.h"
#include "glyphor/config/configure_inst.h"
#include "glyphor/config/environment.h"
#include "glyphor/platform/text.h"
#include "glyphor/share/page_journal.h"
#include "glyphor/share/share_countdown.h"
#include "glyphor/share/share_session.h"
#include "glyphor/skin/edit.h"
#include "glyphor/stats/log.h"
#include "glyphor/ui/ani_ctrl.h"
#include "glyphor/ui/main_dlg.h"

#include <algorithm>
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
bool objectIsGone(const std::string& objectName, int timeoutSeconds) {
    const std::shared_ptr<cloud::zcs_sdk> client = cloud::GetStorageClient();
    if (!client) {
        return false;
    }
    cloud::zcs_response response;
    const cloud::zcs_options options = {{"timeout", std::to_string(timeoutSeconds)}};
    (void)cloud::head_object(*client, cloud::kBucketName, objectName, response, &options);
    return response.status == 404;
}

// Whole seconds for the storage client, at least one.
int wholeSeconds(std::chrono::milliseconds time) {
    return static_cast<int>(std::max<std::int64_t>(
        1, std::chrono::duration_cast<std::chrono::seconds>(time + std::chrono::milliseconds(999))
               .count()));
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

share::StorageOutcome outcomeOf(int result) {
    share::StorageOutcome outcome;
    outcome.result = result;
    outcome.status = result == cloud::kZcsOk        ? share::StorageStatus::Ok
                     : result == cloud::kZcsTimeout ? share::StorageStatus::TimedOut
                                                    : share::StorageStatus::Failed;
    return outcome;
}

// The storage as sharing needs it, over the bucket facade. The bucket is process-wide (or the
// test's) and outlives every dialog.
class BucketStorage : public share::IShareStorage {
public:
    BucketStorage(cloud::IBucket& bucket, std::uintptr_t callbackId)
        : bucket_(bucket)
        , callbackId_(callbackId) {}

    share::StorageOutcome StartUpload(const std::string& objectName, const std::string& page,
                                      int& ticket) override {
        return outcomeOf(bucket_.PostObjectFromMem(
            objectName.c_str(), page.data(), static_cast<unsigned>(page.size()),
            kBucketTimeoutSeconds, onUploadDone, &ticket, reinterpret_cast<void*>(callbackId_),
            kUploadFlags));
    }

    share::StorageOutcome VisitAddress(const std::string& objectName, int lifetimeSeconds,
                                       std::string& address) override {
        cloud::BucketBuffer buffer;
        const int asked = bucket_.GetResourceVisitUrl(objectName.c_str(), &buffer,
                                                      static_cast<unsigned>(lifetimeSeconds));
        const std::unique_ptr<char, cloud::FreeDeleter> owned(buffer.data);
        if (asked == cloud::kZcsOk && buffer.data != nullptr) {
            address.assign(buffer.data, buffer.length);
        }
        return outcomeOf(asked);
    }

    share::StorageOutcome Delete(const std::string& objectName,
                                 std::chrono::milliseconds timeLimit) override {
        const auto start = std::chrono::steady_clock::now();
        const int result = bucket_.DeleteObject(objectName.c_str(), wholeSeconds(timeLimit));
        if (result == cloud::kZcsOk) {
            return outcomeOf(result);
        }
        const auto left = timeLimit - std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - start);
        const bool gone =
            left >= std::chrono::seconds(1) &&
            objectIsGone(
                objectName,
                std::min(wholeSeconds(left), static_cast<int>(cloud::kVisitUrlHeadTimeoutSeconds)));
        return outcomeOf(gone ? cloud::kZcsOk : result);
    }

    bool Reachable() override { return true; }

private:
    cloud::IBucket& bucket_;
    std::uintptr_t callbackId_;
};

} // namespace

void CMainDlg::SetCountdownClock(std::shared_ptr<share::ICountdownClock> clock) {
    countdownClock_ = std::move(clock);
}

void CMainDlg::SetPageJournal(std::shared_ptr<share::CPageJournal> journal) {
    journal_ = std::move(journal);
}

void CMainDlg::SetShareSeconds(int seconds) {
    shareSeconds_ = seconds;
    if (share_) {
        share_->SetShareSeconds(seconds);
    }
}

ShareState CMainDlg::GetShareState() const {
    return share_ ? share_->State() : ShareState::Idle;
}

const std::string& CMainDlg::GetObjectName() const {
    static const std::string none;
    return share_ ? share_->ObjectName() : none;
}

const std::string& CMainDlg::GetShareUrl() const {
    static const std::string none;
    return share_ ? share_->Address() : none;
}

bool CMainDlg::WaitForDeletions(std::chrono::milliseconds timeout) {
    return share_ == nullptr || share_->WaitForDeletions(timeout);
}

void CMainDlg::OnUploadDone(int taskId, int result) {
    if (share_) {
        share_->OnUploadDone(taskId, outcomeOf(result));
    }
}

void CMainDlg::SetupStorage() {
    cloud::StartStorageRuntime();
    if (config::InitConfiguration(config::kConfigModeDirect) && config::IsConfigurationStarted()) {
        applyProxySettings();
    }
    cloud::IBucket* bucket = bucketSource_ ? bucketSource_() : cloud::GetBucket();
    if (bucket == nullptr) {
        stats::Log(stats::kLogFailure, kModule, "Bucket Init Error.");
    }
    static std::uintptr_t lastCallbackId = 0;
    if (callbackId_ == 0) {
        callbackId_ = ++lastCallbackId;
        liveDialogs()[callbackId_] = this;
    }
    if (!journal_) {
        journal_ = std::make_shared<share::CPageJournal>(share::DefaultPageJournalFile());
    }
    share::CShareSession::Settings settings;
    settings.pageTemplate = resourceFolder_ / share::kPageTemplateFile;
    settings.shareSeconds = shareSeconds_;
    settings.localNow = [this] { return localNow_(); };
    settings.clock = countdownClock_;
    share::IShareView& view = *this;
    share_ = std::make_unique<share::CShareSession>(
        view, bucket == nullptr ? nullptr : std::make_shared<BucketStorage>(*bucket, callbackId_),
        journal_, std::move(settings));
}

void CMainDlg::EndSharing() {
    liveDialogs().erase(callbackId_);
    if (share_) {
        share_->End();
    }
}

void CMainDlg::BuildAndUploadPage() {
    share_->Build(redLText_->GetText().str());
}

void CMainDlg::WithdrawShare() {
    share_->Withdraw();
}

void CMainDlg::ShowLongTextPreview() {
    switch (GetShareState()) {
    case ShareState::Idle:
        ShowPicture(CDuiString());
        aniQRState_->SetVisible(true);
        btnBuild_->SetVisible(true);
        btnDelUrl_->SetVisible(false);
        break;
    case ShareState::Shared:
        aniQRState_->SetVisible(false);
        btnDelUrl_->SetVisible(true);
        ShowSymbol(platform::utf8ToUtf16(GetShareUrl()), nullptr);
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

void CMainDlg::OnShareUploading() {
    uploadButton_ = btnRefresh_->IsVisible() ? btnRefresh_ : btnBuild_;
    btnBuild_->SetEnabled(false);
    btnRefresh_->SetEnabled(false);
    ShowPicture(CDuiString());
    aniQRState_->SetVisible(true);
    aniQRState_->SetAnimationImage(CDuiString::FromUtf8(
        (resourceFolder_ / platform::utf16ToUtf8(kLoadingAnimation)).string()));
}

void CMainDlg::OnShareFailed(const share::ShareFailure& failure) {
    stats::LogAndTell(stats::kLogFailure, kModule, "the long text was not shared: %s",
                      failure.detail.c_str());
    aniQRState_->SetAnimationImage(CDuiString());
    aniQRState_->SetVisible(false);
    btnBuild_->SetEnabled(!redLText_->GetText().IsEmpty());
    btnRefresh_->SetEnabled(true);
    // Shown where the user is; another mode's symbol is left alone.
    if (InLongTextMode()) {
        ShowPicture(kFailurePicture);
    }
}

void CMainDlg::OnShareStarted(const std::string& address, int seconds) {
    aniQRState_->SetAnimationImage(CDuiString());
    btnBuild_->SetEnabled(!redLText_->GetText().IsEmpty());
    btnRefresh_->SetEnabled(true);
    aniQRState_->SetVisible(false);
    btnBuild_->SetVisible(false);
    btnRefresh_->SetVisible(false);
    if (InLongTextMode()) {
        ShowSymbol(platform::utf8ToUtf16(address), nullptr);
    }
    redLText_->SetEnabled(false);
    redLText_->SetBorderColor(kSharedBorder);
    redLText_->SetBkColor(kSharedBackground);
    redLText_->SetTextColor(kSharedText);
    btnDelUrl_->SetVisible(true);
    txtSec_->SetText(CDuiString::FromUtf8(share::FormatCountdown(seconds)));
    for (skin::CControlUI* tip :
         std::initializer_list<skin::CControlUI*>{txtTip0_, txtTip1_, txtSec_}) {
        tip->SetVisible(true);
    }
}

void CMainDlg::OnShareTick(int secondsLeft) {
    txtSec_->SetText(CDuiString::FromUtf8(share::FormatCountdown(secondsLeft)));
}

void CMainDlg::OnShareTimedOut() {
    if (InLongTextMode()) {
        ShowPicture(kTimeoutPicture);
        btnRefresh_->SetVisible(true);
    }
}

void CMainDlg::OnUploadTimedOut() {
    Record([] { (void)config::StatisticsModule().RecordTimeout(); });
}

void CMainDlg::OnShareWithdrawn(ShareState from) {
    if (from == ShareState::Uploading) {
        aniQRState_->SetAnimationImage(CDuiString());
        btnBuild_->SetEnabled(!redLText_->GetText().IsEmpty());
        btnRefresh_->SetEnabled(true);
    }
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
}

} // namespace glyphor::ui
