/*
 * Creates, maps and removes POSIX shared-memory objects for SharedMemoryBlock. create makes a new
 * owner-only object of a given size and maps it for writing. openReadOnly maps an existing object
 * of an exact size for reading. close undoes whatever mapping, descriptor and ownership the block
 * holds. Both opening calls start with close, so a block holds at most one object, and an owning
 * block unlinks its object when closed or destroyed.
 */
#include "glyphor/platform/file_io.h"
#include "glyphor/platform/shared_memory.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace glyphor::platform {
namespace {

constexpr mode_t kOwnerOnly = 0600;

// Writes "/" + name into path; false for an empty name, one with a slash, or one too long.
// Plain loops instead of string calls, so that create() stays usable from a signal handler.
bool makePath(std::string_view name, char (&path)[kMaxSharedMemoryName + 2]) noexcept {
    if (name.empty() || name.size() > kMaxSharedMemoryName) {
        return false;
    }
    path[0] = '/';
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name[i] == '/' || name[i] == '\0') {
            return false;
        }
        path[i + 1] = name[i];
    }
    path[name.size() + 1] = '\0';
    return true;
}

// Reads at most limit + 1 characters, so a longer name is never scanned to its end yet still comes
// out too long for makePath.
std::size_t boundedLength(const char* text, std::size_t limit) noexcept {
    std::size_t n = 0;
    while (n <= limit && text[n] != '\0') {
        ++n;
    }
    return n;
}

} // namespace

SharedMemoryBlock::~SharedMemoryBlock() {
    close();
}

bool SharedMemoryBlock::create(const char* name, std::size_t sizeBytes) noexcept {
    // Any object held before is released first; a failed call leaves the block empty.
    close();
    if (name == nullptr || sizeBytes == 0 ||
        !makePath(std::string_view(name, boundedLength(name, kMaxSharedMemoryName)), path_)) {
        return false;
    }
    const int flags = O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC;
    int fd = shm_open(path_, flags, kOwnerOnly);
    if (fd < 0 && errno == EEXIST) {
        // Only the owner (or root) may remove an entry of the sticky /dev/shm, so this clears
        // our own leftover and nothing another user placed there to be written into.
        if (shm_unlink(path_) == 0) {
            // Only one retry: if the name is taken again in between, create fails.
            fd = shm_open(path_, flags, kOwnerOnly);
        }
    }
    if (fd < 0) {
        return false;
    }
    fd_ = fd;
    // Set before the mode and size steps so that close, on their failure, unlinks the new object.
    owner_ = true;
    // The umask may have taken bits away, never added any; make the mode exact anyway.
    void* view = MAP_FAILED;
    // ftruncate gives the new, empty object its size before mmap, so the whole mapping is backed
    // by the object.
    if (fchmod(fd, kOwnerOnly) == 0 && ftruncate(fd, static_cast<off_t>(sizeBytes)) == 0) {
        view = mmap(nullptr, sizeBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    }
    if (view == MAP_FAILED) {
        close();
        return false;
    }
    view_ = view;
    size_ = sizeBytes;
    mapped_ = true;
    return true;
}

Result<void> SharedMemoryBlock::openReadOnly(std::string_view name, std::size_t sizeBytes) {
    close();
    // The leading '/' is optional; '/name' and 'name' open the same object.
    if (!name.empty() && name.front() == '/') {
        name.remove_prefix(1);
    }
    const std::string shown(name);
    if (!makePath(name, path_)) {
        return makeError(ErrorKind::Invalid, "\"" + shown + "\" is not a valid shared-memory name");
    }
    const int fd = shm_open(path_, O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) {
        const int error = errno;
        if (error == ENOENT) {
            return makeError(ErrorKind::NotFound,
                             "no shared-memory object named \"" + shown + "\"");
        }
        return errnoError(error, "cannot open shared-memory object \"" + shown +
                                     "\": " + std::strerror(error));
    }
    fd_ = fd;
    struct stat info {};
    if (fstat(fd, &info) != 0) {
        const int error = errno;
        close();
        return errnoError(error, "cannot read the size of shared-memory object \"" + shown +
                                     "\": " + std::strerror(error));
    }
    // The object must be a regular file of exactly sizeBytes; a larger or smaller one is refused
    // rather than partly mapped.
    if (!S_ISREG(info.st_mode) || info.st_size < 0 ||
        static_cast<std::size_t>(info.st_size) != sizeBytes) {
        close();
        return makeError(ErrorKind::Invalid, "shared-memory object \"" + shown + "\" holds " +
                                                 std::to_string(info.st_size) +
                                                 " bytes, expected " + std::to_string(sizeBytes));
    }
    void* view = mmap(nullptr, sizeBytes, PROT_READ, MAP_SHARED, fd, 0);
    if (view == MAP_FAILED) {
        const int error = errno;
        close();
        return errnoError(error, "cannot map shared-memory object \"" + shown +
                                     "\": " + std::strerror(error));
    }
    view_ = view;
    size_ = sizeBytes;
    mapped_ = true;
    return {};
}

void SharedMemoryBlock::close() noexcept {
    // Unmap before closing the descriptor, and unlink last; the reset below makes a second close
    // do nothing.
    if (mapped_) {
        munmap(view_, size_);
    }
    if (fd_ >= 0) {
        ::close(fd_);
    }
    if (owner_) {
        // Unlinking removes only the name; processes that already mapped the object keep their
        // mappings.
        shm_unlink(path_);
    }
    fd_ = -1;
    view_ = nullptr;
    mapped_ = false;
    owner_ = false;
    size_ = 0;
}

} // namespace glyphor::platform
