/*
 * Keeps a text journal of shared page names still to be deleted, one line per name with the
 * process that added it, and deletes those pages on a background thread. CPageJournal rereads the
 * file on every query and rewrites it only through change, which parses, edits and reserializes
 * while holding its mutex and a file lock; Add stamps each name with the owner given at
 * construction. CPageDeleter hands names to a worker that calls the delete function and strikes a
 * name from the journal only when that call returns 0, so failed or untried names remain for a
 * later start. OrphanedNames picks the entries whose owner is absent or no longer running, judged
 * by boot id and process start ticks.
 */
#include "glyphor/share/page_journal.h"

#include "glyphor/config/environment.h"
#include "glyphor/platform/file_io.h"
#include "glyphor/platform/folders.h"
#include "glyphor/share/share_page.h"
#include "glyphor/stats/log.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <sys/file.h>
#include <unistd.h>

namespace glyphor::share {
namespace {

constexpr const char* kModule = "Glyphor";
// Far more names than a user shares in the time a deletion needs to succeed.
constexpr std::size_t kMaxJournalBytes = 1u << 20;

// Caps both the boot id read from /proc and the one accepted from a journal line; a longer id in a
// line leaves that entry without an owner.
constexpr std::size_t kMaxBootIdBytes = 64;

// "NAME" (an old line) or "NAME PID START_TICKS BOOT_ID".
std::optional<JournalEntry> parseLine(std::string_view line) {
    // With no blank, find gives npos and min clamps it to the line's length, so the whole line is
    // the name: "abc" gives name "abc" and no owner.
    const std::size_t blank = std::min(line.find(' '), line.size());
    JournalEntry entry{std::string(line.substr(0, blank)), std::nullopt};
    // A line whose name IsShareObjectName rejects is dropped whole, owner fields included.
    if (!IsShareObjectName(entry.name)) {
        return std::nullopt;
    }
    line.remove_prefix(blank);
    if (line.empty()) {
        return entry;
    }
    // Example: " 123 456 xyz" reads pid 123, start ticks 456 and boot id "xyz". If a field is
    // missing or malformed, the pid is not positive or the id is too long, the name is still kept
    // but without an owner, so OrphanedNames counts it as orphaned.
    std::istringstream fields{std::string(line)};
    ProcessIdentity owner;
    if (fields >> owner.pid >> owner.startTicks >> owner.bootId && owner.pid > 0 &&
        owner.bootId.size() <= kMaxBootIdBytes) {
        entry.owner = std::move(owner);
    }
    return entry;
}

std::vector<JournalEntry> parse(std::string_view text) {
    std::vector<JournalEntry> entries;
    while (!text.empty()) {
        const std::size_t end = std::min(text.find('\n'), text.size());
        std::optional<JournalEntry> entry = parseLine(text.substr(0, end));
        // Only the first line for a name is kept; later lines with the same name are dropped,
        // whatever owner they carry.
        if (entry && std::none_of(entries.begin(), entries.end(),
                                  [&](const JournalEntry& e) { return e.name == entry->name; })) {
            entries.push_back(std::move(*entry));
        }
        // end + 1 skips the newline; min keeps it within the text when the last line has none,
        // which ends the loop.
        text.remove_prefix(std::min(end + 1, text.size()));
    }
    return entries;
}

// Writes the format parseLine reads back: the name alone, or the name then pid, start ticks and
// boot id separated by single blanks.
std::string lineOf(const JournalEntry& entry) {
    std::string line = entry.name;
    if (entry.owner) {
        line += ' ' + std::to_string(entry.owner->pid) + ' ' +
                std::to_string(entry.owner->startTicks) + ' ' + entry.owner->bootId;
    }
    return line + '\n';
}

std::string bootId() {
    const Result<std::string> id =
        platform::readRegularFile("/proc/sys/kernel/random/boot_id", kMaxBootIdBytes);
    // A read failure gives an empty id, and ProcessIdentityOf then returns no identity.
    std::string text = id.value_or(std::string());
    // Strips the trailing newline the kernel writes, so the id compares equal to the one stored in
    // a journal line.
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

// Field 22 of /proc/PID/stat; the name in field 2 may hold blanks and parentheses, so fields are
// counted from the last ')'.
std::optional<std::uint64_t> startTicks(long pid) {
    const Result<std::string> stat =
        platform::readRegularFile("/proc/" + std::to_string(pid) + "/stat", 4096);
    if (!stat) {
        return std::nullopt;
    }
    // The last ')' is used because the name may contain one: in "12 (a) b) S 1 ..." the fields
    // after it still start at field 3.
    const std::size_t close = stat->rfind(')');
    if (close == std::string::npos) {
        return std::nullopt;
    }
    std::istringstream fields(stat->substr(close + 1));
    std::string field;
    // The first token after ')' is field 3; this loop skips fields 3 to 21, 19 tokens, so the next
    // read is field 22.
    for (int index = 3; index < 22; ++index) {
        if (!(fields >> field)) {
            return std::nullopt;
        }
    }
    std::uint64_t ticks = 0;
    if (!(fields >> ticks)) {
        return std::nullopt;
    }
    return ticks;
}

// The names in the journal; none when there is no journal, an error when it cannot be read
// (then it must not be replaced: the pages it names would be forgotten).
Result<std::vector<JournalEntry>> readEntries(const std::filesystem::path& file) {
    const Result<std::string> content = platform::readRegularFile(file, kMaxJournalBytes);
    if (!content) {
        // A missing file is the normal empty journal, not an error.
        if (content.error().kind == ErrorKind::NotFound) {
            return std::vector<JournalEntry>{};
        }
        return content.error();
    }
    return parse(*content);
}

} // namespace

std::optional<ProcessIdentity> CurrentProcessIdentity() {
    return ProcessIdentityOf(static_cast<long>(::getpid()));
}

std::optional<ProcessIdentity> ProcessIdentityOf(long pid) {
    const std::optional<std::uint64_t> ticks = startTicks(pid);
    std::string boot = bootId();
    if (!ticks || boot.empty()) {
        return std::nullopt;
    }
    return ProcessIdentity{pid, *ticks, std::move(boot)};
}

// A different boot id means the machine has restarted since, so the process is gone even if its
// pid is in use again; the same pid with other start ticks is a later process that reuses the
// number.
bool ProcessIsRunning(const ProcessIdentity& process) {
    if (process.bootId != bootId()) {
        return false;
    }
    const std::optional<std::uint64_t> ticks = startTicks(process.pid);
    return ticks && *ticks == process.startTicks;
}

CPageJournal::CPageJournal(std::filesystem::path file, std::optional<ProcessIdentity> owner)
    : file_(std::move(file))
    , owner_(std::move(owner)) {}

// Holds mutex_ so a read never interleaves with this object's own change. An unreadable file is
// logged and reads as empty, so OrphanedNames then offers nothing to delete.
std::vector<JournalEntry> CPageJournal::Entries() const {
    std::lock_guard lock(mutex_);
    Result<std::vector<JournalEntry>> entries = readEntries(file_);
    if (!entries) {
        stats::Log(stats::kLogFailure, kModule, "%s", entries.error().message.c_str());
        return {};
    }
    return std::move(entries).value();
}

std::vector<std::string> CPageJournal::Names() const {
    std::vector<std::string> names;
    for (JournalEntry& entry : Entries()) {
        names.push_back(std::move(entry.name));
    }
    return names;
}

std::vector<std::string> CPageJournal::OrphanedNames() const {
    std::vector<std::string> names;
    for (JournalEntry& entry : Entries()) {
        if (!entry.owner || !ProcessIsRunning(*entry.owner)) {
            names.push_back(std::move(entry.name));
        }
    }
    return names;
}

// A name already present keeps its first owner; the count is then unchanged and change writes
// nothing.
Result<void> CPageJournal::Add(const std::string& objectName) {
    return change([this, &objectName](std::vector<JournalEntry>& entries) {
        if (std::none_of(entries.begin(), entries.end(),
                         [&](const JournalEntry& e) { return e.name == objectName; })) {
            entries.push_back({objectName, owner_});
        }
    });
}

// Removing a name that is not there leaves the count unchanged, so nothing is written.
Result<void> CPageJournal::Remove(const std::string& objectName) {
    return change([&objectName](std::vector<JournalEntry>& entries) {
        std::erase_if(entries, [&](const JournalEntry& e) { return e.name == objectName; });
    });
}

// Holds mutex_ for the whole cycle and edits the text editFileUnderLock passes in, not a list read
// earlier through Entries.
Result<void> CPageJournal::change(const std::function<void(std::vector<JournalEntry>&)>& edit) {
    std::lock_guard lock(mutex_);
    // The parent folder is created first, because the journal and its lock file are created inside
    // it with mode 0600.
    if (Result<void> made = platform::createFolders(file_.parent_path()); !made) {
        return made;
    }
    platform::LockedEditOptions options;
    options.maxBytes = kMaxJournalBytes;
    options.newFileMode = 0600;
    options.lockFileMode = 0600;
    return platform::editFileUnderLock(
        file_, options, [&edit](std::string_view current) -> Result<std::optional<std::string>> {
            std::vector<JournalEntry> entries = parse(current);
            const std::size_t before = entries.size();
            edit(entries);
            // The edits here only add or remove names, so an unchanged count means no change and
            // an empty optional hands back no new text. A file holding duplicate lines is
            // therefore rewritten without them only when an edit changes the count.
            if (entries.size() == before) {
                return std::optional<std::string>();
            }
            std::string text;
            for (const JournalEntry& entry : entries) {
                text += lineOf(entry);
            }
            return std::optional<std::string>(std::move(text));
        });
}

std::filesystem::path DefaultPageJournalFile() {
    return config::GetUserDataFolder() / "Glyphor" / "PagesToDelete.txt";
}

// Shared by the object and its worker through shared_ptr, so a detached worker keeps the state,
// the journal and the delete function alive after the CPageDeleter is gone. All fields below
// except remove and journal are guarded by mutex.
struct CPageDeleter::State {
    DeleteFunction remove;
    std::shared_ptr<CPageJournal> journal;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::string> queue;
    bool busy = false;
    bool finishing = false; // no more names come; the thread ends once done or out of time
    std::optional<std::chrono::steady_clock::time_point> deadline;
    bool abandoned = false; // nobody waits any more: touch nothing
    // Set by the worker only when it leaves through its normal exit; Finish waits for it.
    bool ended = false;
};

CPageDeleter::CPageDeleter(DeleteFunction remove, std::shared_ptr<CPageJournal> journal)
    : state_(std::make_shared<State>()) {
    state_->remove = std::move(remove);
    state_->journal = std::move(journal);
    thread_ = std::thread(run, state_);
}

// Sets finishing without a deadline, so the worker tries every queued name, each within
// kTimeLimit, before the join returns. After Finish the thread is no longer joinable and this does
// nothing.
CPageDeleter::~CPageDeleter() {
    if (thread_.joinable()) {
        {
            std::lock_guard lock(state_->mutex);
            state_->finishing = true;
        }
        state_->changed.notify_all();
        thread_.join();
    }
}

void CPageDeleter::Delete(const std::string& objectName, bool first) {
    {
        std::lock_guard lock(state_->mutex);
        // Names handed in once finishing is set are ignored.
        if (state_->finishing) {
            return;
        }
        // A name marked first goes to the front of the queue and is tried next.
        if (first) {
            state_->queue.push_front(objectName);
        } else {
            state_->queue.push_back(objectName);
        }
    }
    state_->changed.notify_all();
}

// True once nothing is queued and no deletion is running; the worker notifies after each deletion,
// so the wait ends as soon as both hold.
bool CPageDeleter::WaitIdle(std::chrono::milliseconds timeout) {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, timeout,
                                    [this] { return state_->queue.empty() && !state_->busy; });
}

// Returns true only if the worker ended within budget with an empty queue. Example: a 500 ms
// budget with one deletion hanging makes wait_until time out; the state is marked abandoned, the
// thread detached and false returned.
bool CPageDeleter::Finish(std::chrono::milliseconds budget) {
    if (!thread_.joinable()) {
        return true;
    }
    const auto deadline = std::chrono::steady_clock::now() + budget;
    std::unique_lock lock(state_->mutex);
    state_->finishing = true;
    state_->deadline = deadline;
    state_->changed.notify_all();
    const bool ended = state_->changed.wait_until(lock, deadline, [this] { return state_->ended; });
    // The thread also ends when the time is up with names still waiting: those were not tried.
    const bool all = ended && state_->queue.empty();
    if (!ended) {
        // A deletion is stuck in the network: it may finish later, on a thread nobody joins.
        state_->abandoned = true;
        lock.unlock();
        thread_.detach();
    } else {
        lock.unlock();
        thread_.join();
    }
    if (!all) {
        stats::Log(stats::kLogFailure, kModule,
                   "page deletions did not finish in time; they are tried at the next start");
    }
    return all;
}

void CPageDeleter::run(std::shared_ptr<State> state) {
    std::unique_lock lock(state->mutex);
    for (;;) {
        // Once finishing, the thread ends when the queue is empty or the time is up; every
        // deletion asked for before is tried while there is time.
        state->changed.wait(lock, [&] { return !state->queue.empty() || state->finishing; });
        // Exits when woken with nothing queued, which can only happen once finishing is set, when
        // abandoned, or when the deadline has passed; names still queued then stay untried.
        const auto now = std::chrono::steady_clock::now();
        if (state->queue.empty() || state->abandoned ||
            (state->deadline && now >= *state->deadline)) {
            state->ended = true;
            state->changed.notify_all();
            return;
        }
        const std::string name = state->queue.front();
        state->queue.pop_front();
        state->busy = true;
        // A deletion gets at most the time left before the deadline: with 300 ms left and a larger
        // kTimeLimit, limit is 300 ms.
        std::chrono::milliseconds limit = kTimeLimit;
        if (state->deadline) {
            limit = std::min(limit, std::chrono::duration_cast<std::chrono::milliseconds>(
                                        *state->deadline - now));
        }
        // Unlocked during the deletion so Delete, WaitIdle and Finish do not wait on the network.
        lock.unlock();
        const int result = state->remove(name, limit);
        lock.lock();
        if (state->abandoned) {
            return; // the journal keeps the name; whoever comes next tries again
        }
        // The journal is edited outside mutex, since Remove takes the journal's own lock and
        // writes a file.
        lock.unlock();
        // Only a result of 0 strikes the name from the journal; any other result leaves it there.
        if (result == 0) {
            if (Result<void> crossed = state->journal->Remove(name); !crossed) {
                stats::Log(stats::kLogFailure, kModule, "%s", crossed.error().message.c_str());
            }
        } else {
            stats::Log(stats::kLogFailure, kModule,
                       "cannot delete the shared page %s (result %d); it is deleted at a later "
                       "start",
                       name.c_str(), result);
        }
        lock.lock();
        state->busy = false;
        state->changed.notify_all();
    }
}

} // namespace glyphor::share
