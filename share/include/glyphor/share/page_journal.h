#pragma once

#include "glyphor/base/result.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// Shared pages that may still be in the bucket. A name is written down before its page is
// uploaded and crossed out once a deletion succeeded, so a page whose deletion failed, or whose
// program ended while it was shared, is deleted at a later start. Each name carries the process
// that wrote it down: a start deletes only the pages of processes that have ended, never those
// another window still shows.
namespace glyphor::share {

// A running process, told apart from a later one that got the same number after it ended (or
// after the machine restarted).
struct ProcessIdentity {
    long pid = 0;
    std::uint64_t startTicks = 0; // when it started, in clock ticks since the machine started
    std::string bootId;           // the kernel's id of this boot

    bool operator==(const ProcessIdentity&) const = default;
};

// The process with that number now; nullopt when there is none or /proc cannot tell.
[[nodiscard]] std::optional<ProcessIdentity> ProcessIdentityOf(long pid);
// This process.
[[nodiscard]] std::optional<ProcessIdentity> CurrentProcessIdentity();
// Whether that process still runs.
[[nodiscard]] bool ProcessIsRunning(const ProcessIdentity& process);

// One line of the journal: the name, and the process that wrote it down (none on lines written
// before owners were recorded: their process is taken to have ended).
struct JournalEntry {
    std::string name;
    std::optional<ProcessIdentity> owner;
};

// One line per page, "NAME PID START_TICKS BOOT_ID", in a file of its own that several
// processes of the user may share. Thread-safe; every change replaces the file atomically and
// durably under an exclusive lock.
class CPageJournal {
public:
    // Names added are written down as owner's (by default this process's).
    explicit CPageJournal(std::filesystem::path file,
                          std::optional<ProcessIdentity> owner = CurrentProcessIdentity());

    const std::filesystem::path& File() const { return file_; }
    Result<void> Add(const std::string& objectName);
    Result<void> Remove(const std::string& objectName);
    // The names written down, oldest first. Lines that are not share object names are ignored,
    // so a damaged or foreign file can never make us delete other objects.
    [[nodiscard]] std::vector<std::string> Names() const;
    [[nodiscard]] std::vector<JournalEntry> Entries() const;
    // The names whose process has ended (or is unknown): pages nobody shows any more.
    [[nodiscard]] std::vector<std::string> OrphanedNames() const;

private:
    Result<void> change(const std::function<void(std::vector<JournalEntry>&)>& edit);

    std::filesystem::path file_;
    std::optional<ProcessIdentity> owner_;
    mutable std::mutex mutex_;
};

// The journal of the user: "Glyphor/PagesToDelete.txt" in the input method's user data folder.
[[nodiscard]] std::filesystem::path DefaultPageJournalFile();

// Deletes pages one after another on a thread of its own, so neither the window thread nor a
// countdown waits for the service. A deletion that succeeds crosses the name out of the journal;
// one that fails leaves it for a later start.
class CPageDeleter {
public:
    // Deletes one object within timeLimit and returns the storage result (0 success). Runs on
    // the deleter's thread, possibly after this object is gone (see Finish).
    using DeleteFunction =
        std::function<int(const std::string& objectName, std::chrono::milliseconds timeLimit)>;
    // How long a deletion may take while the window is open.
    static constexpr std::chrono::milliseconds kTimeLimit{60000};

    CPageDeleter(DeleteFunction remove, std::shared_ptr<CPageJournal> journal);
    // Finishes every deletion asked for, however long they take (see Finish for a bound).
    ~CPageDeleter();
    CPageDeleter(const CPageDeleter&) = delete;
    CPageDeleter& operator=(const CPageDeleter&) = delete;

    // Queues a deletion; first puts it before those still waiting.
    void Delete(const std::string& objectName, bool first = false);
    // Waits until every deletion asked for so far has run; false on time-out.
    bool WaitIdle(std::chrono::milliseconds timeout);
    // Tries the deletions asked for until budget has passed, each given at most what is left of
    // it; then the thread is left to itself: a deletion still under way may end later but
    // touches nothing any more, and the names not deleted stay in the journal. True when every
    // deletion ran in time. Later calls to Delete are ignored.
    bool Finish(std::chrono::milliseconds budget);

private:
    struct State;
    static void run(std::shared_ptr<State> state);

    std::shared_ptr<State> state_;
    std::thread thread_;
};

} // namespace glyphor::share
