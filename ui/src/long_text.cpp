// The long-text pane as the sharing session drives it, and the storage the session uploads to:
// the bucket facade, whose answers find the dialog through a number.
#include "glyphor/cloud/bucket.h"
#include "glyphor/cloud/storage_settings.h"
#include "glyphor/config/configure_inst.h"
#include "glyphor/config/environment.h"
#include "glyphor/platform/folders.h"
#include "glyphor/platform/text.h"
#include "glyphor/share/local_storage.h"
#include "glyphor/share/page_journal.h"
#include "glyphor/share/share_countdown.h"
#include "glyphor/share/share_page.h"
#include "glyphor/share/share_session.h"
#include "glyphor/skin/edit.h"
#include "glyphor/stats/log.h"
#include "glyphor/ui/ani_ctrl.h"
#include "glyphor/ui/main_dlg.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>

namespace glyphor::ui {
namespace {

namespace fs = std::filesystem;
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

// The tips once a shared page has expired: it is gone, and what the user can do now.
constexpr char16_t kExpiredTip0[] = u"网页已过期并已删除，二维码不再有效。";
constexpr char16_t kExpiredTip1[] = u"按“重新生成”再分享一次，或按“撤回并修改”编辑文字。";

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

using ClientSource = std::function<std::shared_ptr<cloud::zcs_sdk>()>;

// Whether the service says the object does not exist: a deletion that failed for that reason
// has nothing left to do.
bool objectIsGone(const ClientSource& clients, const std::string& objectName, int timeoutSeconds) {
    const std::shared_ptr<cloud::zcs_sdk> client = clients();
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

void onUploadDone(int taskId, int result, const char* data, unsigned length, void* userData) {
    const auto found = liveDialogs().find(reinterpret_cast<std::uintptr_t>(userData));
    if (found == liveDialogs().end()) {
        // The dialog went first; the journal has the page, and a later start deletes it.
        stats::Log(stats::kLogTrace, kModule, "an upload ended after its window closed");
        return;
    }
    found->second->OnUploadDone(taskId, result, data, length);
}

share::StorageOutcome outcomeOf(int result) {
    share::StorageOutcome outcome;
    outcome.result = result;
    outcome.status = result == cloud::kZcsOk        ? share::StorageStatus::Ok
                     : result == cloud::kZcsTimeout ? share::StorageStatus::TimedOut
                                                    : share::StorageStatus::Failed;
    return outcome;
}

// What an upload's answer says: with the service's answer when the bucket passed it on.
share::StorageOutcome uploadOutcome(int result, const char* data, unsigned length) {
    share::StorageOutcome outcome = outcomeOf(result);
    if (result == cloud::kZcsOk || data == nullptr) {
        return outcome;
    }
    const cloud::FailedUpload failed = cloud::ParseFailedUpload(data, length);
    // One line for the log, however long the answer.
    outcome.detail = failed.text.substr(0, std::min<std::size_t>(failed.text.find('\n'), 200));
    if (failed.status > 0) {
        outcome.status = share::StorageStatus::Refused;
        outcome.httpStatus = failed.status;
        outcome.serviceCode = share::ServiceErrorCode(failed.text);
    } else if (result == cloud::kZcsFailed) {
        outcome.status = share::StorageStatus::Unreachable;
    }
    return outcome;
}

// The storage as sharing needs it, over the bucket facade. The bucket outlives every dialog (it
// is process-wide, the test's, or the window's own service's, kept for the process: an upload
// may still be on its way when the window closes).
class BucketStorage : public share::IShareStorage {
public:
    BucketStorage(cloud::IBucket& bucket, std::uintptr_t callbackId, std::string host,
                  ClientSource clients)
        : bucket_(bucket)
        , callbackId_(callbackId)
        , host_(std::move(host))
        , clients_(std::move(clients)) {}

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
                clients_, objectName,
                std::min(wholeSeconds(left), static_cast<int>(cloud::kVisitUrlHeadTimeoutSeconds)));
        return outcomeOf(gone ? cloud::kZcsOk : result);
    }

    bool Reachable() override { return true; }
    std::string Host() override { return host_; }

private:
    cloud::IBucket& bucket_;
    std::uintptr_t callbackId_;
    std::string host_;
    ClientSource clients_;
};

// The address and keys of the window's own service while it runs; read by the bucket on any
// thread, set on the window thread.
class OwnEndpoint {
public:
    std::shared_ptr<cloud::zcs_sdk> client() {
        std::lock_guard lock(mutex_);
        return client_;
    }
    void set(std::shared_ptr<cloud::zcs_sdk> client) {
        std::lock_guard lock(mutex_);
        client_ = std::move(client);
    }

private:
    std::mutex mutex_;
    std::shared_ptr<cloud::zcs_sdk> client_;
};

// Made once per window and never destroyed: the task server may still hold it as the host of an
// upload when the window has gone. Kept in a list that is itself never destroyed, so that it
// stays reachable to the end (a leak checker does not take it for lost).
cloud::CBucket& ownBucket(const std::shared_ptr<OwnEndpoint>& endpoint) {
    static auto* const kept = new std::vector<std::unique_ptr<cloud::CBucket>>();
    static std::mutex keptMutex;
    std::lock_guard lock(keptMutex);
    return *kept->emplace_back(std::make_unique<cloud::CBucket>(
        cloud::kBucketName, [endpoint] { return endpoint->client(); }, nullptr));
}

} // namespace

namespace detail {

// The storage service of the window's own, for a user who has configured none: zcsd started
// with the first share (on loopback, or on the local network when asked), with keys made for
// this user, and ended with the window.
class OwnStorage : public BucketStorage {
public:
    OwnStorage(std::uintptr_t callbackId, bool localNetwork,
               std::shared_ptr<OwnEndpoint> endpoint = std::make_shared<OwnEndpoint>())
        : BucketStorage(ownBucket(endpoint), callbackId, std::string(),
                        [endpoint] { return endpoint->client(); })
        , endpoint_(std::move(endpoint))
        , localNetwork_(localNetwork)
        , service_(settings()) {}

    share::StorageOutcome StartUpload(const std::string& objectName, const std::string& page,
                                      int& ticket) override {
        if (share::StorageOutcome started = start(); started.status != share::StorageStatus::Ok) {
            return started;
        }
        return BucketStorage::StartUpload(objectName, page, ticket);
    }

    bool Reachable() override { return service_.Running(); }

    // Ends the service; what is still on its way fails.
    void Stop(std::chrono::milliseconds timeout) {
        endpoint_->set(nullptr);
        service_.Stop(timeout);
    }

private:
    static share::LocalServiceSettings settings() {
        share::LocalServiceSettings settings;
        settings.folder = config::GetUserDataFolder() / "Glyphor" / "zcsd";
        settings.program =
            share::FindStorageServiceProgram(platform::moduleFolder()).value_or(fs::path());
        return settings;
    }

    share::StorageOutcome start() {
        share::StorageOutcome outcome;
        if (service_.Running()) {
            return outcome;
        }
        endpoint_->set(nullptr);
        outcome.result = cloud::kZcsMissingArgument;
        if (service_.Settings().program.empty()) {
            outcome.status = share::StorageStatus::NoProgram;
            outcome.detail = "no zcsd beside " + platform::moduleFolder().string();
            return outcome;
        }
        std::string host = "127.0.0.1";
        if (localNetwork_) {
            Result<std::string> address = share::LocalNetworkAddress();
            if (!address) {
                outcome.status = share::StorageStatus::NoNetwork;
                outcome.detail = address.error().message;
                return outcome;
            }
            host = *address;
        }
        service_.SetListenHost(host);
        const share::CLocalStorageService::Started started = service_.Start();
        if (!started.endpoint) {
            using Kind = share::LocalServiceProblem::Kind;
            outcome.status = started.problem.kind == Kind::Keys ? share::StorageStatus::ServiceKeys
                             : started.problem.kind == Kind::Folder
                                 ? share::StorageStatus::ServiceFolder
                                 : share::StorageStatus::ServiceBroken;
            outcome.detail = started.problem.detail;
            return outcome;
        }
        endpoint_->set(std::make_shared<cloud::zcs_sdk>(started.endpoint->keys.accessKey,
                                                        started.endpoint->keys.secretKey,
                                                        started.endpoint->host));
        return {};
    }

    std::shared_ptr<OwnEndpoint> endpoint_;
    bool localNetwork_;
    share::CLocalStorageService service_;
};

} // namespace detail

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

void CMainDlg::OnUploadDone(int taskId, int result, const char* data, unsigned length) {
    if (share_) {
        share_->OnUploadDone(taskId, uploadOutcome(result, data, length));
    }
}

void CMainDlg::SetupStorage() {
    cloud::StartStorageRuntime();
    const bool configured =
        config::InitConfiguration(config::kConfigModeDirect) && config::IsConfigurationStarted();
    static std::uintptr_t lastCallbackId = 0;
    if (callbackId_ == 0) {
        callbackId_ = ++lastCallbackId;
        liveDialogs()[callbackId_] = this;
    }
    if (!journal_) {
        journal_ = std::make_shared<share::CPageJournal>(share::DefaultPageJournalFile());
    }
    // The shipped settings name a service on this machine that nobody runs for the user: the
    // window starts one of its own, with keys of the user's own, unless the user named a host.
    const cloud::StorageCredentials credentials =
        cloud::LoadStorageCredentials(resourceFolder_, config::GetUserDataFolder());
    const bool ownService =
        !bucketSource_ && !credentials.host_overridden && credentials.host == cloud::kDefaultHost;
    std::shared_ptr<share::IShareStorage> storage;
    if (ownService) {
        // A service on this machine or its network is reached directly, never through a proxy.
        cloud::set_proxy_settings(cloud::proxy_settings{});
        ownStorage_ = std::make_shared<detail::OwnStorage>(callbackId_, shareOnLan_);
        storage = ownStorage_;
    } else {
        if (configured) {
            applyProxySettings();
        }
        if (shareOnLan_) {
            stats::Log(stats::kLogNotice, kModule,
                       "sharing on the local network is the configured service's matter (%s)",
                       credentials.host.c_str());
        }
        cloud::IBucket* bucket = bucketSource_ ? bucketSource_() : cloud::GetBucket();
        if (bucket == nullptr) {
            stats::Log(stats::kLogFailure, kModule, "Bucket Init Error.");
        } else {
            const std::shared_ptr<cloud::zcs_sdk> client = cloud::GetStorageClient();
            storage = std::make_shared<BucketStorage>(*bucket, callbackId_,
                                                      client ? client->host() : credentials.host,
                                                      [] { return cloud::GetStorageClient(); });
        }
    }
    share::CShareSession::Settings settings;
    settings.pageTemplate = resourceFolder_ / share::kPageTemplateFile;
    settings.shareSeconds = shareSeconds_;
    settings.localNow = [this] { return localNow_(); };
    settings.clock = countdownClock_;
    share::IShareView& view = *this;
    share_ = std::make_unique<share::CShareSession>(view, std::move(storage), journal_,
                                                    std::move(settings));
}

void CMainDlg::EndSharing() {
    liveDialogs().erase(callbackId_);
    if (share_) {
        share_->End();
    }
    // After the deletions had their time: the service ends with the window.
    if (ownStorage_) {
        ownStorage_->Stop(std::chrono::milliseconds(500));
    }
}

void CMainDlg::BuildAndUploadPage() {
    share_->Build(redLText_->GetText().str());
}

void CMainDlg::WithdrawShare() {
    share_->Withdraw();
}

void CMainDlg::ShowLongTextPreview() {
    const ShareState state = GetShareState();
    aniQRState_->SetVisible(state == ShareState::Idle || state == ShareState::Uploading);
    btnBuild_->SetVisible(state == ShareState::Idle || state == ShareState::Failed ||
                          (state == ShareState::Uploading && uploadButton_ == btnBuild_));
    btnRefresh_->SetVisible(state == ShareState::TimedOut ||
                            (state == ShareState::Uploading && uploadButton_ == btnRefresh_));
    txtShareError_->SetVisible(state == ShareState::Failed);
    switch (state) {
    case ShareState::Idle:
    case ShareState::Uploading:
        ShowPicture(CDuiString());
        break;
    case ShareState::Shared:
        ShowSymbol(platform::utf8ToUtf16(GetShareUrl()), nullptr);
        break;
    case ShareState::TimedOut:
        ShowPicture(kTimeoutPicture);
        break;
    case ShareState::Failed:
        ShowPicture(kFailurePicture);
        break;
    }
}

void CMainDlg::LockLongText(bool locked) {
    redLText_->SetEnabled(!locked);
    redLText_->SetBorderColor(locked ? kSharedBorder : kEditingBorder);
    redLText_->SetBkColor(locked ? kSharedBackground : kEditingBackground);
    redLText_->SetTextColor(locked ? kSharedText : kEditingText);
}

void CMainDlg::ShowShareTips(ShareTips tips) {
    if (sharedTips_[0].IsEmpty()) {
        sharedTips_ = {txtTip0_->GetText(), txtTip1_->GetText()};
    }
    const bool expired = tips == ShareTips::Expired;
    txtTip0_->SetText(expired ? CDuiString(kExpiredTip0) : sharedTips_[0]);
    txtTip1_->SetText(expired ? CDuiString(kExpiredTip1) : sharedTips_[1]);
    txtTip0_->SetVisible(tips != ShareTips::None);
    txtTip1_->SetVisible(tips != ShareTips::None);
    txtSec_->SetVisible(tips == ShareTips::Counting);
}

void CMainDlg::OnShareUploading() {
    uploadButton_ = btnRefresh_->IsVisible() ? btnRefresh_ : btnBuild_;
    btnBuild_->SetEnabled(false);
    btnRefresh_->SetEnabled(false);
    // The page holds the text as it is now: the box stays as it is until the page is taken
    // back. "撤回并修改" takes back an upload still on its way too.
    LockLongText(true);
    ShowShareTips(ShareTips::None);
    btnDelUrl_->SetVisible(true);
    txtShareError_->SetVisible(false);
    ShowPicture(CDuiString());
    aniQRState_->SetVisible(true);
    aniQRState_->SetAnimationImage(CDuiString::FromUtf8(
        (resourceFolder_ / platform::utf16ToUtf8(kLoadingAnimation)).string()));
}

void CMainDlg::EndUploadControls() {
    aniQRState_->SetAnimationImage(CDuiString());
    btnBuild_->SetEnabled(!redLText_->GetText().IsEmpty());
    btnRefresh_->SetEnabled(true);
}

void CMainDlg::BackToEditing() {
    LockLongText(false);
    ShowShareTips(ShareTips::None);
    btnDelUrl_->SetVisible(false);
}

void CMainDlg::OnShareFailed(const share::ShareFailure& failure) {
    stats::LogAndTell(stats::kLogFailure, kModule, "the long text was not shared: %s",
                      failure.detail.c_str());
    EndUploadControls();
    // Back to editing, whatever was shown before (a shared page that timed out included).
    BackToEditing();
    txtShareError_->SetText(
        CDuiString(platform::utf8ToUtf16(share::EscapeHtml(
                       platform::utf8ToUtf16(share::DescribeShareFailure(failure)))) +
                   u"&nbsp;<a href='retry'>重试</a>"));
    // The preview changes where the user is; another mode's symbol is left alone, and the
    // failure waits there until the user comes back.
    if (InLongTextMode()) {
        ShowLongTextPreview();
    }
}

void CMainDlg::OnShareStarted(const std::string&, int seconds) {
    EndUploadControls();
    LockLongText(true);
    btnDelUrl_->SetVisible(true);
    txtSec_->SetText(CDuiString::FromUtf8(share::FormatCountdown(seconds)));
    ShowShareTips(ShareTips::Counting);
    if (InLongTextMode()) {
        ShowLongTextPreview();
    }
}

void CMainDlg::OnShareTick(int secondsLeft) {
    txtSec_->SetText(CDuiString::FromUtf8(share::FormatCountdown(secondsLeft)));
}

void CMainDlg::OnShareTimedOut() {
    // The address no longer works: the tips say so, and what can be done now.
    ShowShareTips(ShareTips::Expired);
    if (InLongTextMode()) {
        ShowLongTextPreview();
    }
}

void CMainDlg::OnUploadTimedOut() {
    Record([] { (void)config::StatisticsModule().RecordTimeout(); });
}

void CMainDlg::OnShareWithdrawn(ShareState) {
    EndUploadControls();
    aniQRState_->SetBkImage(kEmptyPicture);
    BackToEditing();
    txtSec_->SetText(CDuiString::FromUtf8(share::FormatCountdown(share::kShareSeconds)));
    if (InLongTextMode()) {
        ShowLongTextPreview();
    }
}

} // namespace glyphor::ui
