#pragma once

#include "glyphor/qr/qr_encoder.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace glyphor::share {

// Keeps the preview file in step with the symbol on screen without making the window wait for
// the disk. Symbols handed over on the window thread (their module rows, a few kilobytes) are
// rendered as bitmaps and written by a thread of its own, at most one write per kMinGap: when
// several arrive meanwhile, only the last is written. Every write replaces the file atomically
// and without fsync (the file is rebuilt at every change): a reader sees a whole old bitmap or a
// whole new one, and within kMinGap of the last hand-over (at once after Flush) the file holds
// the last symbol handed over.
class PreviewWriter {
public:
    // Writes follow each other at least this far apart; what comes in between is coalesced.
    static constexpr std::chrono::milliseconds kMinGap{100};

    PreviewWriter();
    // Writes what is still waiting, then stops the thread.
    ~PreviewWriter();
    PreviewWriter(const PreviewWriter&) = delete;
    PreviewWriter& operator=(const PreviewWriter&) = delete;

    // The file the pictures go to; set before the first Write, on the window thread.
    void SetFile(std::filesystem::path file);
    // Hands over a symbol (copied), as qr::RenderBitmap takes it. The bitmap is rendered into a
    // buffer that is freed once written, so an idle writer holds no picture.
    void Write(std::span<const qr::ModuleRow> rows);
    // Waits until the last symbol handed over is written (or failed); false on time-out.
    [[nodiscard]] bool Flush(std::chrono::milliseconds timeout);
    // Whether the last write succeeded ("" when it did, else why not).
    std::string LastError() const;

private:
    void run();

    std::filesystem::path file_;
    mutable std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable progress_;
    std::vector<qr::ModuleRow> pending_; // the last symbol handed over, not yet taken
    bool hasPending_ = false;
    bool stopping_ = false;
    bool flushing_ = false;        // someone waits: write without waiting out the gap
    std::uint64_t handedOver_ = 0; // symbols handed over so far
    std::uint64_t finished_ = 0;   // the number of the last symbol written (or failed)
    std::string lastError_;
    std::thread thread_; // started by the first Write
};

} // namespace glyphor::share
