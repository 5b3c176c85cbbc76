#include "glyphor/share/share_session.h"

#include "glyphor/share/page_journal.h"
#include "glyphor/share/share_countdown.h"
#include "glyphor/stats/log.h"

namespace glyphor::share {
namespace {

constexpr const char* kModule = "Glyphor";

// "(result N)", and what the client or the service said when it said anything.
std::string resultText(const StorageOutcome& outcome) {
    std::string text = "(result " + std::to_string(outcome.result);
    if (outcome.httpStatus != 0) {
        text += ", HTTP " + std::to_string(outcome.httpStatus);
    }
    text += ")";
    if (!outcome.detail.empty()) {
        text += ": " + outcome.detail;
    }
    return text;
}

} // namespace

CShareSession::CShareSession(IShareView& view, std::shared_ptr<IShareStorage> storage,
                             std::shared_ptr<CPageJournal> journal, Settings settings)
    : view_(view)
    , storage_(std::move(storage))
    , journal_(std::move(journal))
    , settings_(std::move(settings)) {
    if (!settings_.clock) {
        settings_.clock = MakeSteadyCountdownClock();
    }
    if (!settings_.localNow) {
        settings_.localNow = [] { return ToLocalTime(std::chrono::system_clock::now()); };
    }
    messageWindow_ = platform::createMessageWindow(
        [this](unsigned code, platform::WParam wParam, platform::LParam lParam) {
            return onMessage(code, wParam, lParam);
        });
    countdown_ = std::make_unique<CShareCountdown>(settings_.clock, messageWindow_);
    deleter_ = std::make_unique<CPageDeleter>(
        [storage = storage_](const std::string& objectName, std::chrono::milliseconds timeLimit) {
            if (!storage) {
                return -1;
            }
            const StorageOutcome outcome = storage->Delete(objectName, timeLimit);
            if (outcome.status == StorageStatus::Ok) {
                return 0;
            }
            return outcome.result != 0 ? outcome.result : -1;
        },
        journal_);
    deleteOrphans();
}

void CShareSession::deleteOrphans() {
    // Pages an earlier run could not delete, or left shared when it ended; another window's
    // pages stay while it runs.
    if (orphansQueued_ || !storage_ || !storage_->Reachable()) {
        return;
    }
    orphansQueued_ = true;
    for (const std::string& objectName : journal_->OrphanedNames()) {
        // A page of this window whose owner could not be written down is no orphan.
        if (!ownNames_.contains(objectName)) {
            deleter_->Delete(objectName);
        }
    }
}

CShareSession::~CShareSession() {
    End();
}

void CShareSession::End(std::chrono::milliseconds budget) {
    if (ended_) {
        return;
    }
    ended_ = true;
    countdown_->Stop();
    if (state_ == ShareState::Shared) {
        // Tried first among what is left, within the budget; the service's expiry of the
        // address and its maximum age bound the page if the deletion cannot finish.
        deleter_->Delete(objectName_, true);
    }
    (void)deleter_->Finish(budget);
    deleter_.reset();
    if (messageWindow_ != platform::WindowHandle::None) {
        platform::destroyMessageWindow(messageWindow_);
        messageWindow_ = platform::WindowHandle::None;
    }
}

bool CShareSession::WaitForDeletions(std::chrono::milliseconds timeout) {
    return deleter_ == nullptr || deleter_->WaitIdle(timeout);
}

std::string CShareSession::nextObjectName() {
    // Names carry the second they were made in. A page deleted after a withdrawal must not take
    // a later page of the same second with it, so every page of this run gets a second of its
    // own.
    LocalTime stamp = settings_.localNow();
    if (lastStamp_ && ShareObjectName(stamp) <= ShareObjectName(*lastStamp_)) {
        stamp = AddSeconds(*lastStamp_, 1);
    }
    lastStamp_ = stamp;
    return ShareObjectName(stamp);
}

void CShareSession::fail(ShareFailure failure) {
    if (storage_) {
        failure.host = storage_->Host();
    }
    lastFailure_ = std::move(failure);
    state_ = ShareState::Failed;
    view_.OnShareFailed(lastFailure_);
}

void CShareSession::Build(std::u16string_view text) {
    if (text.empty() || ended_ || state_ == ShareState::Uploading) {
        return;
    }
    if (!storage_) {
        fail({ShareFailure::Stage::NoStorage, {}, "there is no storage bucket", {}});
        return;
    }
    const Result<std::string> head = ReadPageHead(settings_.pageTemplate);
    if (!head) {
        fail({ShareFailure::Stage::Template, {}, head.error().message, {}});
        return;
    }
    const std::string page = BuildSharePage(*head, text);
    const std::string objectName = nextObjectName();
    ownNames_.insert(objectName);
    // Written down before the page exists, so that no ending of this run can leave it behind.
    if (Result<void> noted = journal_->Add(objectName); !noted) {
        stats::Log(stats::kLogFailure, kModule, "%s", noted.error().message.c_str());
    }
    int ticket = 0;
    const StorageOutcome queued = storage_->StartUpload(objectName, page, ticket);
    if (queued.status != StorageStatus::Ok) {
        (void)journal_->Remove(objectName);
        fail({ShareFailure::Stage::Upload,
              queued,
              "the upload was refused " + resultText(queued),
              {}});
        return;
    }
    objectName_ = objectName;
    ticket_ = ticket;
    state_ = ShareState::Uploading;
    view_.OnShareUploading();
    deleteOrphans();
}

void CShareSession::OnUploadDone(int ticket, const StorageOutcome& outcome) {
    if (ended_) {
        // The journal has the page, and the next start deletes it.
        stats::Log(stats::kLogTrace, kModule, "an upload ended after its window closed");
        return;
    }
    if (outcome.status == StorageStatus::TimedOut) {
        view_.OnUploadTimedOut();
    }
    // Answers to uploads the window no longer waits for leave its state alone: another upload
    // may be under way by now.
    if (const auto withdrawn = withdrawnUploads_.find(ticket);
        withdrawn != withdrawnUploads_.end()) {
        // The user took the page back while it was on its way: it must not stay readable.
        deleter_->Delete(withdrawn->second);
        withdrawnUploads_.erase(withdrawn);
        return;
    }
    if (ticket != ticket_ || state_ != ShareState::Uploading) {
        stats::Log(stats::kLogFailure, kModule, "an upload result nobody waits for (task %d)",
                   ticket);
        return;
    }
    if (outcome.status != StorageStatus::Ok) {
        // A page that timed out may still have been stored.
        deleter_->Delete(objectName_);
        fail(
            {ShareFailure::Stage::Upload, outcome, "the upload failed " + resultText(outcome), {}});
        return;
    }
    // The address stops working when the countdown ends, measured on the service's clock, so
    // the page is unreadable then even if its deletion fails.
    std::string address;
    const StorageOutcome asked =
        storage_->VisitAddress(objectName_, settings_.shareSeconds, address);
    if (asked.status != StorageStatus::Ok || address.empty()) {
        deleter_->Delete(objectName_);
        fail({ShareFailure::Stage::Address,
              asked,
              "no address for the uploaded page " + resultText(asked),
              {}});
        return;
    }
    address_ = std::move(address);
    state_ = ShareState::Shared;
    view_.OnShareStarted(address_, settings_.shareSeconds);
    ++serial_;
    if (!countdown_->Start(serial_, settings_.shareSeconds)) {
        timeUp(); // without a countdown the page must not stay
    }
}

platform::LResult CShareSession::onMessage(unsigned code, platform::WParam wParam,
                                           platform::LParam lParam) {
    // Messages of a share that has ended since they were posted are dropped.
    if (wParam != serial_ || state_ != ShareState::Shared) {
        return 0;
    }
    if (code == kMsgShareTick) {
        view_.OnShareTick(static_cast<int>(lParam));
    } else if (code == kMsgShareTimeUp) {
        timeUp();
    }
    return 0;
}

void CShareSession::timeUp() {
    state_ = ShareState::TimedOut;
    deleter_->Delete(objectName_);
    view_.OnShareTimedOut();
}

void CShareSession::Withdraw() {
    const ShareState from = state_;
    switch (from) {
    case ShareState::Shared:
        countdown_->Stop();
        deleter_->Delete(objectName_);
        break;
    case ShareState::Uploading:
        withdrawnUploads_[ticket_] = objectName_;
        break;
    case ShareState::TimedOut: // deleted when the time was up
    case ShareState::Failed:   // deleted when it failed
    case ShareState::Idle:
        break;
    }
    ++serial_;
    state_ = ShareState::Idle;
    view_.OnShareWithdrawn(from);
}

} // namespace glyphor::share
