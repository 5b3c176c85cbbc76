#include "glyphor/platform/file_io.h"

#include "glyphor/platform/text.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace glyphor::platform {

bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (n == 0) {
                errno = EIO;
            }
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

namespace {

constexpr std::string_view kTempPrefix = ".glyphor-";
constexpr std::string_view kTempSuffix = ".tmp";
// mkostemps fills exactly six; earlier versions made eight of their own.
constexpr std::size_t kTempRandomChars = 6;
constexpr std::size_t kOldTempRandomChars = 8;
// A temporary file younger than this may belong to a writer that has created it but not yet
// locked it, so it is never taken for a stale one.
constexpr time_t kStaleAfterSeconds = 60;

std::string describeType(mode_t mode) {
    if (S_ISDIR(mode)) {
        return "a folder";
    }
    if (S_ISFIFO(mode)) {
        return "a FIFO";
    }
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
    if (S_ISCHR(mode) || S_ISBLK(mode)) {
        return "a device";
    }
    if (S_ISLNK(mode)) {
        return "a symbolic link";
    }
    return "not a regular file";
}

std::string errnoReason(const fs::path& file, std::string_view what, int err) {
    return "cannot " + std::string(what) + " " + file.string() + ": " + std::strerror(err);
}

// "cannot WHAT FILE: reason", of the kind ERR stands for.
Error fileError(const fs::path& file, std::string_view what, int err) {
    return platform::errnoError(err, errnoReason(file, what, err));
}

bool fsyncRetrying(int fd) {
    int rc;
    do {
        rc = ::fsync(fd);
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

// The process's file mode creation mask, read without changing it (umask() would, for every
// thread at once). Owner-only when it cannot be read, so a file never gets more than asked.
mode_t currentUmask() {
    constexpr mode_t kFallback = 077;
    UniqueFd status(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
    if (!status) {
        return kFallback;
    }
    Result<std::string> text = readBounded(status.get(), 1u << 16, "/proc/self/status");
    if (!text) {
        return kFallback;
    }
    constexpr std::string_view kField = "\nUmask:";
    const std::size_t at = text->find(kField);
    if (at == std::string::npos) {
        return kFallback;
    }
    const std::string_view rest = std::string_view(*text).substr(at + kField.size());
    const std::string_view digits = trimBlanks(rest.substr(0, rest.find('\n')));
    const std::optional<unsigned> mask = parseNumber<unsigned>(digits, 8);
    return mask && *mask <= 0777 ? static_cast<mode_t>(*mask) : kFallback;
}

// A writer holds an exclusive lock on its temporary file until the rename, so a file of the
// pattern that is old and can be locked belongs to nobody alive.
void removeStaleTemps(const fs::path& folder) {
    static std::mutex mutex;
    static std::set<std::string> swept;
    {
        std::lock_guard lock(mutex);
        if (!swept.insert(folder.string()).second) {
            return;
        }
    }
    DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
    if (dir == nullptr) {
        return;
    }
    const time_t now = ::time(nullptr);
    while (const dirent* entry = ::readdir(dir)) {
        if (!isAtomicTempName(entry->d_name)) {
            continue;
        }
        UniqueFd fd(
            ::openat(::dirfd(dir), entry->d_name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
            now - st.st_mtime < kStaleAfterSeconds || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            continue;
        }
        ::unlinkat(::dirfd(dir), entry->d_name, 0);
    }
    ::closedir(dir);
}

// Creates a new temporary file of our pattern in FOLDER, with MODE less the umask (exactly MODE
// when EXACT_MODE), and locks it; on failure the descriptor is empty and errno says why.
UniqueFd openTemp(const fs::path& folder, mode_t mode, bool exactMode, fs::path& temp) {
    std::string pattern = (folder / kTempPrefix).string();
    pattern.append(kTempRandomChars, 'X');
    pattern += kTempSuffix;
    // mkostemps opens with O_EXCL, so a link or file planted at the name is never followed.
    UniqueFd fd(::mkostemps(pattern.data(), static_cast<int>(kTempSuffix.size()), O_CLOEXEC));
    if (!fd) {
        return fd;
    }
    temp = pattern;
    // mkostemps makes the file 0600 less the umask, as an open() with 0600 would; any other mode
    // is set here.
    const bool chmodNeeded = exactMode || (mode & 07777) != 0600;
    if (chmodNeeded &&
        ::fchmod(fd.get(), exactMode ? mode & 07777 : mode & ~currentUmask() & 07777) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        temp.clear();
        errno = err;
        return UniqueFd();
    }
    // Held until the rename or link: tells a later sweep that a live writer owns this file.
    ::flock(fd.get(), LOCK_EX | LOCK_NB);
    return fd;
}

} // namespace

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = fd;
}

Error errnoError(int err, std::string message) {
    ErrorKind kind = ErrorKind::Io;
    switch (err) {
    case ENOENT:
    case ENOTDIR:
        kind = ErrorKind::NotFound;
        break;
    case EACCES:
    case EPERM:
        kind = ErrorKind::Permission;
        break;
    case EFBIG:
        kind = ErrorKind::TooLarge;
        break;
    case ENOMEM:
        kind = ErrorKind::OutOfMemory;
        break;
    default:
        break;
    }
    return makeError(kind, std::move(message));
}

Result<UniqueFd> openRegularFile(const fs::path& file, int flags, FollowLinks follow, mode_t mode) {
    int all = flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    if (follow == FollowLinks::No) {
        all |= O_NOFOLLOW;
    }
    int fd;
    do {
        fd = ::open(file.c_str(), all, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        const int err = errno;
        if (err == ELOOP && follow == FollowLinks::No) {
            return makeError(ErrorKind::NotRegularFile,
                             "refusing " + file.string() + ": it is a symbolic link");
        }
        if (err == EISDIR) {
            return makeError(ErrorKind::NotRegularFile,
                             "refusing " + file.string() + ": it is a folder, not a regular file");
        }
        if (err == ENXIO) {
            // Opening a FIFO for writing with no reader, or a socket.
            return makeError(ErrorKind::NotRegularFile,
                             "refusing " + file.string() + ": it is not a regular file");
        }
        return fileError(file, "open", err);
    }
    UniqueFd owned(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return fileError(file, "examine", errno);
    }
    if (!S_ISREG(st.st_mode)) {
        return makeError(ErrorKind::NotRegularFile, "refusing " + file.string() + ": it is " +
                                                        describeType(st.st_mode) +
                                                        ", not a regular file");
    }
    const int fdFlags = ::fcntl(fd, F_GETFL);
    if (fdFlags < 0 || ::fcntl(fd, F_SETFL, fdFlags & ~O_NONBLOCK) != 0) {
        return fileError(file, "open", errno);
    }
    return owned;
}

Result<std::string> readBounded(int fd, std::size_t maxBytes, std::string_view name) {
    std::string bytes;
    std::array<char, 65536> chunk;
    for (;;) {
        // Never ask for more than one byte past the bound.
        const std::size_t room = maxBytes - bytes.size() + 1;
        const ssize_t n = ::read(fd, chunk.data(), std::min(chunk.size(), room));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            // Whatever errno says (EISDIR, EBADF), the descriptor gave no bytes.
            return makeError(ErrorKind::Io,
                             "cannot read " + std::string(name) + ": " + std::strerror(errno));
        }
        if (n == 0) {
            break;
        }
        bytes.append(chunk.data(), static_cast<std::size_t>(n));
        if (bytes.size() > maxBytes) {
            return makeError(ErrorKind::TooLarge, std::string(name) + " holds more than " +
                                                      std::to_string(maxBytes) + " bytes");
        }
    }
    return bytes;
}

Result<std::string> readRegularFile(const fs::path& file, std::size_t maxBytes,
                                    FollowLinks follow) {
    Result<UniqueFd> opened = openRegularFile(file, O_RDONLY, follow);
    if (!opened) {
        return opened.error();
    }
    struct stat st {};
    if (::fstat(opened->get(), &st) == 0 && static_cast<std::uintmax_t>(st.st_size) > maxBytes) {
        return makeError(ErrorKind::TooLarge,
                         file.string() + " is larger than " + std::to_string(maxBytes) + " bytes");
    }
    return readBounded(opened->get(), maxBytes, file.string());
}

Result<FileHead> readRegularFileHead(const fs::path& file, std::size_t maxBytes,
                                     FollowLinks follow) {
    Result<UniqueFd> opened = openRegularFile(file, O_RDONLY, follow);
    if (!opened) {
        return opened.error();
    }
    struct stat st {};
    if (::fstat(opened->get(), &st) != 0) {
        return fileError(file, "examine", errno);
    }
    FileHead head;
    head.sizeBytes = static_cast<std::uintmax_t>(st.st_size);
    // Read to the bound or the end, whichever comes first; the file may change meanwhile.
    std::string bytes(std::min<std::uintmax_t>(head.sizeBytes, maxBytes), '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::read(opened->get(), bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return makeError(ErrorKind::Io, errnoReason(file, "read", errno));
        }
        if (n == 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    head.bytes = std::move(bytes);
    return head;
}

bool isAtomicTempName(std::string_view name) {
    if (!name.starts_with(kTempPrefix) || !name.ends_with(kTempSuffix)) {
        return false;
    }
    const std::size_t randomChars = name.size() - kTempPrefix.size() - kTempSuffix.size();
    if (randomChars != kTempRandomChars && randomChars != kOldTempRandomChars) {
        return false;
    }
    for (char c : name.substr(kTempPrefix.size(), randomChars)) {
        const bool alnum =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum) {
            return false;
        }
    }
    return true;
}

Result<fs::path> followLinks(const fs::path& requested) {
    constexpr int kMaxHops = 40; // as the kernel allows
    fs::path file = requested;
    for (int hop = 0; hop < kMaxHops; ++hop) {
        struct stat st {};
        if (::lstat(file.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            return file;
        }
        std::error_code ec;
        fs::path target = fs::read_symlink(file, ec);
        if (ec) {
            return fileError(requested, "follow", ec.value());
        }
        file = target.is_absolute() ? target : file.parent_path() / target;
    }
    return fileError(requested, "follow", ELOOP);
}

namespace {

// A finished temporary file beside its target, removed when dropped unless committed.
class TempFile {
public:
    TempFile() = default;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() {
        if (!path_.empty()) {
            ::unlink(path_.c_str());
        }
    }

    // Writes CONTENT to a new short-named file in FOLDER, flushed when asked; errno tells why it
    // failed. The file gets MODE less the umask, or exactly MODE when EXACT_MODE (a replaced file
    // keeps its own).
    bool write(const fs::path& folder, std::string_view content, Durability durability, mode_t mode,
               bool exactMode = false) {
        removeStaleTemps(folder);
        UniqueFd fd = openTemp(folder, mode, exactMode, path_);
        if (!fd) {
            const int err = errno;
            path_.clear();
            errno = err;
            return false;
        }
        fd_ = std::move(fd);
        return writeAll(fd_.get(), content) &&
               (durability == Durability::NoFlush || fsyncRetrying(fd_.get()));
    }
    const fs::path& path() const { return path_; }
    // The file now lives under another name (or was renamed away): nothing to remove.
    void commit() { path_.clear(); }

private:
    fs::path path_;
    UniqueFd fd_;
};

void flushFolder(const fs::path& folder) {
    // A rename or a new link is durable only once the folder is.
    UniqueFd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) {
        (void)fsyncRetrying(dir.get());
    }
}

} // namespace

Result<void> replaceFileAtomically(const fs::path& requested, std::string_view content,
                                   Durability durability, mode_t mode) {
    // Replace what a link points at, not the link: a settings file kept elsewhere and linked in
    // stays where its owner put it.
    auto followed = followLinks(requested);
    if (!followed) {
        return followed.error();
    }
    const fs::path& file = *followed;
    struct stat st {};
    bool exists = false;
    if (::stat(file.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) {
            return makeError(ErrorKind::NotRegularFile,
                             "refusing to replace " + requested.string() + ": it is " +
                                 describeType(st.st_mode) + ", not a regular file");
        }
        exists = true;
    } else if (errno != ENOENT) {
        return fileError(requested, "examine", errno);
    }

    const fs::path folder = file.parent_path();
    TempFile temp;
    const bool written = exists ? temp.write(folder, content, durability, st.st_mode & 07777, true)
                                : temp.write(folder, content, durability, mode);
    if (!written || ::rename(temp.path().c_str(), file.c_str()) != 0) {
        return fileError(requested, "write", errno);
    }
    temp.commit();
    if (durability == Durability::Flush) {
        flushFolder(folder);
    }
    return {};
}

Result<AtomicFileWriter> AtomicFileWriter::create(const fs::path& file, mode_t mode) {
    const fs::path folder = file.parent_path();
    removeStaleTemps(folder);
    fs::path temp;
    UniqueFd fd = openTemp(folder, mode, false, temp);
    if (!fd) {
        return fileError(file, "write", errno);
    }
    return AtomicFileWriter(file, std::move(temp), std::move(fd));
}

AtomicFileWriter::AtomicFileWriter(AtomicFileWriter&& other) noexcept
    : file_(std::move(other.file_))
    , temp_(std::move(other.temp_))
    , fd_(std::move(other.fd_))
    , written_(other.written_) {
    other.temp_.clear();
}

AtomicFileWriter& AtomicFileWriter::operator=(AtomicFileWriter&& other) noexcept {
    if (this != &other) {
        abandon();
        file_ = std::move(other.file_);
        temp_ = std::move(other.temp_);
        fd_ = std::move(other.fd_);
        written_ = other.written_;
        other.temp_.clear();
    }
    return *this;
}

AtomicFileWriter::~AtomicFileWriter() {
    abandon();
}

void AtomicFileWriter::abandon() {
    if (!temp_.empty()) {
        ::unlink(temp_.c_str());
        temp_.clear();
    }
    fd_.reset();
}

Result<void> AtomicFileWriter::append(std::string_view bytes) {
    if (!fd_) {
        return makeError(ErrorKind::Invalid,
                         "cannot write " + file_.string() + ": the writer is spent");
    }
    if (!writeAll(fd_.get(), bytes)) {
        const int err = errno;
        abandon();
        return fileError(file_, "write", err);
    }
    written_ += bytes.size();
    return {};
}

Result<void> AtomicFileWriter::commit(Durability durability) {
    if (!fd_) {
        return makeError(ErrorKind::Invalid,
                         "cannot write " + file_.string() + ": the writer is spent");
    }
    if (durability == Durability::Flush && !fsyncRetrying(fd_.get())) {
        const int err = errno;
        abandon();
        return fileError(file_, "write", err);
    }
    if (::rename(temp_.c_str(), file_.c_str()) != 0) {
        const int err = errno;
        abandon();
        return fileError(file_, "write", err);
    }
    temp_.clear();
    fd_.reset();
    if (durability == Durability::Flush) {
        flushFolder(file_.parent_path());
    }
    return {};
}

Result<CreateOutcome> createFileAtomically(const fs::path& file, std::string_view content,
                                           Durability durability, mode_t mode) {
    const fs::path folder = file.parent_path();
    TempFile temp;
    if (!temp.write(folder, content, durability, mode)) {
        return fileError(file, "write", errno);
    }
    // link, unlike rename, never replaces: whatever is at FILE (even a dangling link) stays.
    if (::link(temp.path().c_str(), file.c_str()) != 0) {
        if (errno == EEXIST) {
            return CreateOutcome::AlreadyThere;
        }
        return fileError(file, "create", errno);
    }
    if (durability == Durability::Flush) {
        flushFolder(folder);
    }
    return CreateOutcome::Created;
}

fs::path editLockPath(const fs::path& file) {
    Result<fs::path> followed = followLinks(file);
    fs::path lock = followed ? *followed : file;
    lock += ".lock";
    return lock;
}

namespace {

// An exclusive flock on FILE's lock file, held until dropped (closing the descriptor releases
// it). Never follows a link at the lock file's path.
Result<UniqueFd> lockForEdit(const fs::path& file, const fs::path& lockFile, mode_t mode) {
    Result<UniqueFd> opened = openRegularFile(lockFile, O_RDWR | O_CREAT, FollowLinks::No, mode);
    if (!opened && opened.error().kind != ErrorKind::NotRegularFile) {
        // A lock file of someone else's, which we may read but not write, still locks.
        if (Result<UniqueFd> readable = openRegularFile(lockFile, O_RDONLY, FollowLinks::No)) {
            opened = std::move(readable);
        }
    }
    if (!opened) {
        return makeError(opened.error().kind,
                         "cannot lock " + file.string() + ": " + opened.error().message);
    }
    int rc;
    do {
        rc = ::flock(opened->get(), LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        return fileError(lockFile, "lock", errno);
    }
    return opened;
}

} // namespace

Result<void> editFileUnderLock(const fs::path& requested, const LockedEditOptions& options,
                               const FileEdit& edit) {
    Result<fs::path> followed = followLinks(requested);
    if (!followed) {
        return followed.error();
    }
    const fs::path& file = *followed;
    if (options.ifMissing == IfMissing::LeaveAlone) {
        struct stat st {};
        if (::lstat(file.c_str(), &st) != 0 && errno == ENOENT) {
            // Nothing to change, and no lock file left behind for a file that is not there.
            return {};
        }
    }
    fs::path lockFile = file;
    lockFile += ".lock";
    Result<UniqueFd> lock = lockForEdit(file, lockFile, options.lockFileMode);
    if (!lock) {
        return lock.error();
    }
    Result<std::string> current = readRegularFile(file, options.maxBytes);
    const bool missing = !current && current.error().kind == ErrorKind::NotFound;
    if (!current && !missing) {
        return current.error();
    }
    if (missing && options.ifMissing == IfMissing::LeaveAlone) {
        return {};
    }
    const std::string_view before = missing ? std::string_view() : std::string_view(*current);
    Result<std::optional<std::string>> edited = edit(before);
    if (!edited) {
        return edited.error();
    }
    if (!edited->has_value() || (!missing && **edited == before)) {
        return {};
    }
    return replaceFileAtomically(file, **edited, options.durability, options.newFileMode);
}

} // namespace glyphor::platform
