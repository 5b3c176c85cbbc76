#pragma once

#include "glyphor/base/result.h"

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Shared pages that may still be in the bucket. A name is written down before its page is
// uploaded and crossed out once a deletion succeeded, so a page whose deletion failed, or whose
// program ended while it was shared, is deleted at the next start.
namespace glyphor::share {

// One object name per line, in a file of its own that several processes of the user may share.
// Thread-safe; every change replaces the file atomically and durably under an exclusive lock.
class CPageJournal {
public:
    explicit CPageJournal(std::filesystem::path file);

    const std::filesystem::path& File() const { return file_; }
    Result<void> Add(const std::string& objectName);
    Result<void> Remove(const std::string& objectName);
    // The names written down, oldest first. Lines that are not share object names are ignored,
    // so a damaged or foreign file can never make us delete other objects.
    [[nodiscard]] std::vector<std::string> Names() const;

private:
    Result<void> change(const std::function<void(std::vector<std::string>&)>& edit);

    std::filesystem::path file_;
    mutable std::mutex mutex_;
};

// The journal of the user: "Glyphor/PagesToDelete.txt" in the input method's user data folder.
[[nodiscard]] std::filesystem::path DefaultPageJournalFile();

// Deletes pages one after another on a thread of its own, so neither the window thread nor a
// countdown waits for the service. A deletion that succeeds crosses the name out of the journal;
// one that fails leaves it for the next start.
class CPageDeleter {
public:
    // Returns the storage result of deleting one object (0 success). Runs on the deleter's
    // thread.
    using DeleteFunction = std::function<int(const std::string& objectName)>;

    CPageDeleter(DeleteFunction remove, std::shared_ptr<CPageJournal> journal);
    // Finishes the deletions asked for, then ends the thread.
    ~CPageDeleter();
    CPageDeleter(const CPageDeleter&) = delete;
    CPageDeleter& operator=(const CPageDeleter&) = delete;

    void Delete(const std::string& objectName);
    // Waits until every deletion asked for so far has run; false on time-out.
    bool WaitIdle(std::chrono::milliseconds timeout);

private:
    void run(std::stop_token stop);

    DeleteFunction remove_;
    std::shared_ptr<CPageJournal> journal_;
    std::mutex mutex_;
    std::condition_variable_any changed_;
    std::deque<std::string> queue_;
    bool busy_ = false;
    std::jthread thread_;
};

} // namespace glyphor::share
