#pragma once

// Shared by the tests of every library that reads files a user may have replaced.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace glyphor::testing {

// A FIFO at a path for the length of a test, where a file is expected. Code that opens it for
// reading and waits for a writer is the fault under test: after the time-out a writer opens and
// closes it, so the reader sees an empty file and the test fails rather than hangs. released()
// says whether that happened.
class FifoTrap {
public:
    explicit FifoTrap(std::filesystem::path path,
                      std::chrono::seconds timeout = std::chrono::seconds(30))
        : path_(std::move(path)) {
        if (::mkfifo(path_.c_str(), 0600) != 0) {
            throw std::runtime_error("cannot make the FIFO " + path_.string());
        }
        watchdog_ = std::thread([this, timeout] {
            std::unique_lock lock(mutex_);
            while (!finished_.wait_for(lock, timeout, [this] { return done_; })) {
                // Succeeds only while a reader has the FIFO open (or waits in open).
                const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (fd >= 0) {
                    released_ = true;
                    ::close(fd);
                }
            }
        });
    }
    ~FifoTrap() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        finished_.notify_all();
        watchdog_.join();
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }
    FifoTrap(const FifoTrap&) = delete;
    FifoTrap& operator=(const FifoTrap&) = delete;

    bool released() const { return released_; }

private:
    std::filesystem::path path_;
    std::mutex mutex_;
    std::condition_variable finished_;
    bool done_ = false;
    std::atomic<bool> released_{false};
    std::thread watchdog_;
};

} // namespace glyphor::testing
