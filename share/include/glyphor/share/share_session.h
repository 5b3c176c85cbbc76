#pragma once

#include "glyphor/platform/message_queue.h"
#include "glyphor/share/share_failure.h"
#include "glyphor/share/share_page.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

// The sharing rules of the long-text mode, without a window: a page is built from the text and
// uploaded, its signed address shown while a countdown runs, and deleted when the countdown ends,
// when the user withdraws it or when the window closes. The window implements IShareView and is
// driven by CShareSession; the storage service is reached through IShareStorage.
namespace glyphor::share {

class CPageDeleter;
class CPageJournal;
class CShareCountdown;
class ICountdownClock;

// Where a long-text page stands. Failed is Idle with the last failure still shown.
enum class ShareState { Idle = 0, Shared = 1, TimedOut = 2, Uploading = 3, Failed = 4 };

// The storage service as sharing needs it. StartUpload and VisitAddress run on the window
// thread; Delete on the deleter's thread, possibly after the session is gone (it holds the
// storage by shared_ptr).
class IShareStorage {
public:
    virtual ~IShareStorage() = default;
    // Queues the upload of page as objectName; ticket receives the number its answer will carry
    // to CShareSession::OnUploadDone, on the window thread, after this call has returned.
    virtual StorageOutcome StartUpload(const std::string& objectName, const std::string& page,
                                       int& ticket) = 0;
    // The signed address of an uploaded page that stops working lifetimeSeconds after the
    // service's current time.
    virtual StorageOutcome VisitAddress(const std::string& objectName, int lifetimeSeconds,
                                        std::string& address) = 0;
    // Deletes a page, giving up after timeLimit; Ok when it is gone (also when it was gone
    // already).
    virtual StorageOutcome Delete(const std::string& objectName,
                                  std::chrono::milliseconds timeLimit) = 0;
    // Whether requests reach the service now without starting anything (a service the window
    // starts for itself runs only once the user shares). Window thread.
    virtual bool Reachable() = 0;
    // Where the service is ("HOST:PORT"), for what the user is told; empty for the window's own.
    virtual std::string Host() = 0;
};

// What the window shows of sharing. Every call comes on the window thread, from inside a
// CShareSession method, after the session's state has changed to the one it reports.
class IShareView {
public:
    virtual ~IShareView() = default;
    // An upload is under way.
    virtual void OnShareUploading() = 0;
    // The page is shared at address for seconds; the countdown runs.
    virtual void OnShareStarted(const std::string& address, int seconds) = 0;
    virtual void OnShareTick(int secondsLeft) = 0;
    virtual void OnShareTimedOut() = 0;
    // The share failed; the session is Failed: back to editing, the failure shown until the
    // next build or withdrawal.
    virtual void OnShareFailed(const ShareFailure& failure) = 0;
    // The user took the page back, or left a failure (it was in state from); the session is
    // Idle again.
    virtual void OnShareWithdrawn(ShareState from) = 0;
    // An upload answered that it timed out (counted in the usage statistics).
    virtual void OnUploadTimedOut() = 0;
};

// One window's sharing. Window thread only, except where a method says otherwise.
class CShareSession {
public:
    struct Settings {
        std::filesystem::path pageTemplate;  // the template file ("htmlcode.xml")
        int shareSeconds = 180;              // the countdown and the address's lifetime
        std::function<LocalTime()> localNow; // names the pages
        std::shared_ptr<ICountdownClock> clock;
    };

    // How long closing may wait for the service: a page shared at the end, and deletions still
    // under way, get this long; what is not deleted by then stays in the journal.
    static constexpr std::chrono::milliseconds kEndBudget{1500};

    // storage may be null: every build then fails with Stage::NoStorage. Deletes the pages the
    // journal holds for processes that have ended (at once, or with the first share when the
    // storage is not reachable yet).
    CShareSession(IShareView& view, std::shared_ptr<IShareStorage> storage,
                  std::shared_ptr<CPageJournal> journal, Settings settings);
    // Ends sharing (see End).
    ~CShareSession();
    CShareSession(const CShareSession&) = delete;
    CShareSession& operator=(const CShareSession&) = delete;

    ShareState State() const { return state_; }
    // The page shared or on its way ("" before the first), and the address in the symbol.
    const std::string& ObjectName() const { return objectName_; }
    const std::string& Address() const { return address_; }
    // The last failure; meaningful in state Failed.
    const ShareFailure& LastFailure() const { return lastFailure_; }
    void SetShareSeconds(int seconds) { settings_.shareSeconds = seconds; }

    // Builds the page of text and uploads it. Nothing happens for an empty text or while an
    // upload is under way.
    void Build(std::u16string_view text);
    // The answer to the upload with that ticket.
    void OnUploadDone(int ticket, const StorageOutcome& outcome);
    // Takes back what is shared or on its way, and returns to editing.
    void Withdraw();
    // Stops the countdown, deletes a page still shared, and waits at most budget for the
    // deletions asked for. Later answers to uploads find nobody. Safe to call more than once.
    void End(std::chrono::milliseconds budget = kEndBudget);
    // Waits until every deletion asked for so far has run; false on time-out. Any thread.
    bool WaitForDeletions(std::chrono::milliseconds timeout);

private:
    platform::LResult onMessage(unsigned code, platform::WParam wParam, platform::LParam lParam);
    void fail(ShareFailure failure);
    void timeUp();
    void deleteOrphans();
    std::string nextObjectName();

    IShareView& view_;
    std::shared_ptr<IShareStorage> storage_;
    std::shared_ptr<CPageJournal> journal_;
    Settings settings_;
    ShareState state_ = ShareState::Idle;
    std::string objectName_;
    std::string address_;
    ShareFailure lastFailure_;
    int ticket_ = 0;                              // of the last upload
    std::map<int, std::string> withdrawnUploads_; // by ticket: pages to delete once uploaded
    std::uintptr_t serial_ = 0;          // tells this share's countdown messages from older ones
    std::optional<LocalTime> lastStamp_; // keeps two pages built within one second apart
    platform::WindowHandle messageWindow_ = platform::WindowHandle::None;
    std::unique_ptr<CShareCountdown> countdown_;
    std::unique_ptr<CPageDeleter> deleter_;
    std::set<std::string> ownNames_; // every page this window built
    bool orphansQueued_ = false;
    bool ended_ = false;
};

} // namespace glyphor::share
