#include "glyphor/qr/qr_encoder.h"
#include "qr_detail_p.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace glyphor::qr {
namespace {

void putLe(std::uint8_t* at, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        at[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

// Owns a file descriptor and, until committed, the temporary file it writes.
class TempFile {
public:
    TempFile(int fd, const char* name)
        : fd_(fd) {
        std::snprintf(name_, sizeof name_, "%s", name);
    }
    ~TempFile() {
        const int savedErrno = errno; // callers report why the write failed, not the clean-up
        if (fd_ >= 0) {
            ::close(fd_);
        }
        if (!committed_) {
            ::unlink(name_);
        }
        errno = savedErrno;
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    bool writeAll(const std::uint8_t* data, std::size_t length) {
        while (length > 0) {
            const ssize_t written = ::write(fd_, data, length);
            if (written < 0 && errno == EINTR) {
                continue;
            }
            if (written <= 0) {
                return false;
            }
            data += written;
            length -= static_cast<std::size_t>(written);
        }
        return true;
    }

    bool commitAs(const char* path) {
        const bool flushed = ::fsync(fd_) == 0;
        const bool closed = ::close(fd_) == 0;
        fd_ = -1;
        if (!flushed || !closed || ::rename(name_, path) != 0) {
            return false;
        }
        committed_ = true;
        return true;
    }

private:
    int fd_;
    char name_[PATH_MAX + 32];
    bool committed_ = false;
};

std::atomic<unsigned> tempCounter{0};

} // namespace

std::size_t CQrEncoder::RenderBitmap(std::span<std::uint8_t> out) const {
    const int n = size_;
    const int p = kMaxPicturePixels / n;
    const int width = n * p;
    const int stride = (3 * width + 3) / 4 * 4;
    const std::size_t pixelBytes =
        static_cast<std::size_t>(stride) * static_cast<std::size_t>(width);
    const std::size_t fileBytes = kBitmapHeaderBytes + pixelBytes;

    std::uint8_t* h = out.data();
    std::fill_n(h, kBitmapHeaderBytes, std::uint8_t{0});
    h[0] = 'B';
    h[1] = 'M';
    putLe(h + 2, static_cast<std::uint32_t>(fileBytes), 4);
    putLe(h + 10, kBitmapHeaderBytes, 4);
    putLe(h + 14, 40, 4);
    putLe(h + 18, static_cast<std::uint32_t>(width), 4);
    putLe(h + 22, static_cast<std::uint32_t>(-width), 4); // negative: top row stored first
    putLe(h + 26, 1, 2);
    putLe(h + 28, 24, 2);

    // Build each module row's pixel row once, then repeat it p times.
    std::uint8_t* pixels = h + kBitmapHeaderBytes;
    const auto rowBytes = static_cast<std::size_t>(stride);
    for (int r = 0; r < n; ++r) {
        std::uint8_t* first = pixels + static_cast<std::size_t>(r * p) * rowBytes;
        std::fill_n(first, rowBytes, std::uint8_t{0xFF});
        const auto& row = moduleRows_[static_cast<std::size_t>(r)];
        for (int c = 0; c < n; ++c) {
            if (detail::testBit(row, c)) {
                std::fill_n(first + 3 * c * p, 3 * p, std::uint8_t{0});
            }
        }
        for (int y = 1; y < p; ++y) {
            std::copy_n(first, rowBytes, first + static_cast<std::size_t>(y) * rowBytes);
        }
    }
    return fileBytes;
}

bool CQrEncoder::WriteBitmapFile(const char16_t* path) const {
    std::array<std::uint8_t, PATH_MAX> utf8{};
    const auto length = detail::utf16ToUtf8(path, std::span(utf8).first(PATH_MAX - 1));
    if (!length || *length == 0) {
        return false;
    }
    utf8[*length] = 0;
    return WriteBitmapFile(std::filesystem::path(reinterpret_cast<const char*>(utf8.data())));
}

bool CQrEncoder::WriteBitmapFile(const std::filesystem::path& path) const {
    if (size_ == 0) {
        return false; // nothing encoded yet
    }
    const char* target = path.c_str();
    char temp[PATH_MAX + 32];
    // The temporary file sits beside the target, so the rename never crosses file systems.
    const int written = std::snprintf(temp, sizeof temp, "%s.%d.%u.tmp", target,
                                      static_cast<int>(::getpid()), tempCounter.fetch_add(1));
    if (written < 0 || static_cast<std::size_t>(written) >= sizeof temp) {
        return false;
    }
    const int fd = ::open(temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        return false;
    }
    TempFile file(fd, temp);
    // One fixed buffer fits every version (about 300 KB of stack); nothing is allocated.
    std::array<std::uint8_t, kMaxBitmapBytes> buffer;
    const std::size_t bytes = RenderBitmap(buffer);
    return file.writeAll(buffer.data(), bytes) && file.commitAs(target);
}

} // namespace glyphor::qr
