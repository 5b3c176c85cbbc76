/*
 * Writes the latest QR preview bitmap to a file on a background thread that starts with the first
 * Write. Write only replaces the pending rows and raises handedOver_; the worker takes the rows
 * whole, waits at least kMinGap after its previous write unless stopping or flushing, renders,
 * replaces the file, then records in finished_ the number it took. Flush waits for finished_ to
 * reach handedOver_. The worker returns only when nothing is pending, so the destructor lets a
 * pending picture be written before the join.
 */
#include "glyphor/share/preview_writer.h"

#include "glyphor/platform/file_io.h"
#include "glyphor/stats/log.h"

#include <string_view>

namespace glyphor::share {

PreviewWriter::PreviewWriter() = default;

PreviewWriter::~PreviewWriter() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    work_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void PreviewWriter::SetFile(std::filesystem::path file) {
    std::lock_guard lock(mutex_);
    file_ = std::move(file);
}

void PreviewWriter::Write(std::span<const qr::ModuleRow> rows) {
    {
        std::lock_guard lock(mutex_);
        // An earlier picture not yet taken by the worker is overwritten; only the newest is drawn.
        pending_.assign(rows.begin(), rows.end());
        hasPending_ = true;
        ++handedOver_;
        if (!thread_.joinable()) {
            thread_ = std::thread([this] { run(); });
        }
    }
    work_.notify_one();
}

bool PreviewWriter::Flush(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    flushing_ = true;
    work_.notify_one();
    const bool done =
        progress_.wait_for(lock, timeout, [this] { return finished_ == handedOver_; });
    flushing_ = false;
    return done;
}

std::string PreviewWriter::LastError() const {
    std::lock_guard lock(mutex_);
    return lastError_;
}

void PreviewWriter::run() {
    using Clock = std::chrono::steady_clock;
    std::vector<qr::ModuleRow> writing;
    Clock::time_point lastWrite;
    std::unique_lock lock(mutex_);
    while (true) {
        work_.wait(lock, [this] { return hasPending_ || stopping_; });
        if (!hasPending_) {
            return; // stopping, with nothing left to write
        }
        // A typist's next keys arrive meanwhile and replace this picture: one write for them.
        work_.wait_until(lock, lastWrite + kMinGap, [this] { return stopping_ || flushing_; });
        // Taken whole, so the window thread never waits for the disk, only for this swap.
        writing.swap(pending_);
        hasPending_ = false;
        // Every Write up to this number is covered by this one picture; a Write that arrives
        // during the disk write raises handedOver_ past it, so Flush keeps waiting for the next
        // round.
        const std::uint64_t number = handedOver_;
        const std::filesystem::path file = file_;
        lock.unlock();
        // Renders into a buffer of the largest size, then shrinks it to the length RenderBitmap
        // returns.
        std::vector<std::uint8_t> bitmap(qr::kMaxBitmapBytes);
        bitmap.resize(qr::RenderBitmap(writing, bitmap));
        const auto written = platform::replaceFileAtomically(
            file, std::string_view(reinterpret_cast<const char*>(bitmap.data()), bitmap.size()),
            platform::Durability::NoFlush, 0666);
        lock.lock();
        lastWrite = Clock::now();
        const std::string error = written ? std::string() : written.error().message;
        if (!error.empty() && error != lastError_) {
            // Once per kind of failure, not once per keystroke.
            stats::Log(stats::kLogFailure, "Glyphor", "cannot write the preview: %s",
                       error.c_str());
        }
        // A success clears lastError_, so the same failure after a success is logged again.
        lastError_ = error;
        finished_ = number;
        progress_.notify_all();
    }
}

} // namespace glyphor::share
