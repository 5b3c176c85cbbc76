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
#include <sys/file.h>

namespace glyphor::share {
namespace {

constexpr const char* kModule = "Glyphor";
// Far more names than a user shares in the time a deletion needs to succeed.
constexpr std::size_t kMaxJournalBytes = 1u << 20;

std::vector<std::string> parse(std::string_view text) {
    std::vector<std::string> names;
    while (!text.empty()) {
        const std::size_t end = std::min(text.find('\n'), text.size());
        const std::string_view line = text.substr(0, end);
        if (IsShareObjectName(line) && std::find(names.begin(), names.end(), line) == names.end()) {
            names.emplace_back(line);
        }
        text.remove_prefix(std::min(end + 1, text.size()));
    }
    return names;
}

// The names in the journal; none when there is no journal, an error when it cannot be read
// (then it must not be replaced: the pages it names would be forgotten).
Result<std::vector<std::string>> readNames(const std::filesystem::path& file) {
    const Result<std::string> content = platform::readRegularFile(file, kMaxJournalBytes);
    if (!content) {
        if (content.error().kind == ErrorKind::NotFound) {
            return std::vector<std::string>{};
        }
        return content.error();
    }
    return parse(*content);
}

} // namespace

CPageJournal::CPageJournal(std::filesystem::path file)
    : file_(std::move(file)) {}

std::vector<std::string> CPageJournal::Names() const {
    std::lock_guard lock(mutex_);
    Result<std::vector<std::string>> names = readNames(file_);
    if (!names) {
        stats::Log(stats::kLogFailure, kModule, "%s", names.error().message.c_str());
        return {};
    }
    return std::move(names).value();
}

Result<void> CPageJournal::Add(const std::string& objectName) {
    return change([&objectName](std::vector<std::string>& names) {
        if (std::find(names.begin(), names.end(), objectName) == names.end()) {
            names.push_back(objectName);
        }
    });
}

Result<void> CPageJournal::Remove(const std::string& objectName) {
    return change([&objectName](std::vector<std::string>& names) {
        names.erase(std::remove(names.begin(), names.end(), objectName), names.end());
    });
}

Result<void> CPageJournal::change(const std::function<void(std::vector<std::string>&)>& edit) {
    std::lock_guard lock(mutex_);
    if (Result<void> made = platform::createFolders(file_.parent_path()); !made) {
        return made;
    }
    // The file itself is replaced by a rename, so processes meet on a lock file beside it.
    const std::filesystem::path lockPath = file_.string() + ".lock";
    Result<platform::UniqueFd> lockFile =
        platform::openRegularFile(lockPath, O_RDWR | O_CREAT, platform::FollowLinks::No);
    if (!lockFile) {
        return lockFile.error();
    }
    while (::flock(lockFile->get(), LOCK_EX) != 0) {
        if (errno != EINTR) {
            return makeError("cannot lock " + lockPath.string() + ": " + std::strerror(errno));
        }
    }
    Result<std::vector<std::string>> read = readNames(file_);
    if (!read) {
        return read.error();
    }
    std::vector<std::string> names = std::move(read).value();
    const std::vector<std::string> before = names;
    edit(names);
    if (names == before) {
        return {};
    }
    std::string text;
    for (const std::string& name : names) {
        text += name;
        text += '\n';
    }
    return platform::replaceFileAtomically(file_, text, platform::Durability::Flush, 0600);
}

std::filesystem::path DefaultPageJournalFile() {
    return config::GetUserDataFolder() / "Glyphor" / "PagesToDelete.txt";
}

CPageDeleter::CPageDeleter(DeleteFunction remove, std::shared_ptr<CPageJournal> journal)
    : remove_(std::move(remove))
    , journal_(std::move(journal))
    , thread_([this](std::stop_token stop) { run(stop); }) {}

CPageDeleter::~CPageDeleter() {
    thread_.request_stop();
    thread_.join();
}

void CPageDeleter::Delete(const std::string& objectName) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(objectName);
    }
    changed_.notify_all();
}

bool CPageDeleter::WaitIdle(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return queue_.empty() && !busy_; });
}

void CPageDeleter::run(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    for (;;) {
        // A stop request only ends the thread once the queue is empty: every deletion asked
        // for is tried.
        changed_.wait(lock, stop, [this] { return !queue_.empty(); });
        if (queue_.empty()) {
            return;
        }
        const std::string name = queue_.front();
        queue_.pop_front();
        busy_ = true;
        lock.unlock();
        const int result = remove_(name);
        if (result == 0) {
            if (Result<void> crossed = journal_->Remove(name); !crossed) {
                stats::Log(stats::kLogFailure, kModule, "%s", crossed.error().message.c_str());
            }
        } else {
            stats::Log(stats::kLogFailure, kModule,
                       "cannot delete the shared page %s (result %d); it is deleted at the next "
                       "start",
                       name.c_str(), result);
        }
        lock.lock();
        busy_ = false;
        changed_.notify_all();
    }
}

} // namespace glyphor::share
