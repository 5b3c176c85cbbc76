#include "glyphor/platform/file_io.h"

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
constexpr std::size_t kTempRandomChars = 8;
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

FileStatus statusOfErrno(int err) {
    return err == ENOENT || err == ENOTDIR ? FileStatus::Missing : FileStatus::Failed;
}

std::string errnoReason(const fs::path& file, std::string_view what, int err) {
    return "cannot " + std::string(what) + " " + file.string() + ": " + std::strerror(err);
}

// Short random names keep the temporary file valid beside any valid target name (which may
// itself be 255 bytes long).
std::string randomTempName() {
    static constexpr char kAlphabet[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::array<unsigned char, kTempRandomChars> noise{};
    std::size_t got = 0;
    UniqueFd urandom(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
    if (urandom) {
        const ssize_t n = ::read(urandom.get(), noise.data(), noise.size());
        got = n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    // Without /dev/urandom the name still differs between calls; O_EXCL settles collisions.
    static unsigned counter = 0;
    std::string name(kTempPrefix);
    for (std::size_t i = 0; i < kTempRandomChars; ++i) {
        unsigned value =
            i < got ? noise[i] : static_cast<unsigned>(::getpid()) * 31u + counter++ + i;
        name += kAlphabet[value % (sizeof kAlphabet - 1)];
    }
    name += kTempSuffix;
    return name;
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

// Creates a new temporary file of our pattern in FOLDER and locks it; on failure the descriptor
// is empty and errno says why.
UniqueFd openTemp(const fs::path& folder, mode_t mode, fs::path& temp) {
    UniqueFd fd;
    for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
        temp = folder / randomTempName();
        fd.reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
        if (!fd && errno != EEXIST) {
            break;
        }
    }
    if (fd) {
        // Held until the rename or link: tells a later sweep that a live writer owns this file.
        ::flock(fd.get(), LOCK_EX | LOCK_NB);
    }
    return fd;
}

} // namespace

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = fd;
}

OpenedFile openRegularFile(const fs::path& file, int flags, FollowLinks follow, mode_t mode) {
    OpenedFile result;
    int all = flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    if (follow == FollowLinks::No) {
        all |= O_NOFOLLOW;
    }
    int fd = ::open(file.c_str(), all, mode);
    if (fd < 0 && errno == EINTR) {
        fd = ::open(file.c_str(), all, mode);
    }
    if (fd < 0) {
        const int err = errno;
        if (err == ELOOP && follow == FollowLinks::No) {
            result.status = FileStatus::NotRegular;
            result.reason = "refusing " + file.string() + ": it is a symbolic link";
        } else if (err == EISDIR) {
            result.status = FileStatus::NotRegular;
            result.reason = "refusing " + file.string() + ": it is a folder, not a regular file";
        } else if (err == ENXIO) {
            // Opening a FIFO for writing with no reader, or a socket.
            result.status = FileStatus::NotRegular;
            result.reason = "refusing " + file.string() + ": it is not a regular file";
        } else {
            result.status = statusOfErrno(err);
            result.reason = errnoReason(file, "open", err);
        }
        return result;
    }
    UniqueFd owned(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        result.reason = errnoReason(file, "examine", errno);
        return result;
    }
    if (!S_ISREG(st.st_mode)) {
        result.status = FileStatus::NotRegular;
        result.reason = "refusing " + file.string() + ": it is " + describeType(st.st_mode) +
                        ", not a regular file";
        return result;
    }
    const int fdFlags = ::fcntl(fd, F_GETFL);
    if (fdFlags < 0 || ::fcntl(fd, F_SETFL, fdFlags & ~O_NONBLOCK) != 0) {
        result.reason = errnoReason(file, "open", errno);
        return result;
    }
    result.status = FileStatus::Ok;
    result.fd = std::move(owned);
    return result;
}

FileContent readBounded(int fd, std::size_t maxBytes, std::string_view name) {
    FileContent result;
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
            result.reason = "cannot read " + std::string(name) + ": " + std::strerror(errno);
            return result;
        }
        if (n == 0) {
            break;
        }
        bytes.append(chunk.data(), static_cast<std::size_t>(n));
        if (bytes.size() > maxBytes) {
            result.status = FileStatus::TooLarge;
            result.reason =
                std::string(name) + " holds more than " + std::to_string(maxBytes) + " bytes";
            return result;
        }
    }
    result.status = FileStatus::Ok;
    result.bytes = std::move(bytes);
    return result;
}

FileContent readRegularFile(const fs::path& file, std::size_t maxBytes, FollowLinks follow) {
    OpenedFile opened = openRegularFile(file, O_RDONLY, follow);
    if (!opened) {
        return FileContent{opened.status, {}, std::move(opened.reason)};
    }
    struct stat st {};
    if (::fstat(opened.fd.get(), &st) == 0 && static_cast<std::uintmax_t>(st.st_size) > maxBytes) {
        return FileContent{FileStatus::TooLarge,
                           {},
                           file.string() + " is larger than " + std::to_string(maxBytes) +
                               " bytes"};
    }
    return readBounded(opened.fd.get(), maxBytes, file.string());
}

FileHead readRegularFileHead(const fs::path& file, std::size_t maxBytes, FollowLinks follow) {
    FileHead head;
    OpenedFile opened = openRegularFile(file, O_RDONLY, follow);
    if (!opened) {
        head.status = opened.status;
        head.reason = std::move(opened.reason);
        return head;
    }
    struct stat st {};
    if (::fstat(opened.fd.get(), &st) != 0) {
        head.reason = errnoReason(file, "examine", errno);
        return head;
    }
    head.sizeBytes = static_cast<std::uintmax_t>(st.st_size);
    // Read to the bound or the end, whichever comes first; the file may change meanwhile.
    std::string bytes(std::min<std::uintmax_t>(head.sizeBytes, maxBytes), '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::read(opened.fd.get(), bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            head.reason = errnoReason(file, "read", errno);
            return head;
        }
        if (n == 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    head.status = FileStatus::Ok;
    head.bytes = std::move(bytes);
    return head;
}

bool isAtomicTempName(std::string_view name) {
    if (name.size() != kTempPrefix.size() + kTempRandomChars + kTempSuffix.size() ||
        !name.starts_with(kTempPrefix) || !name.ends_with(kTempSuffix)) {
        return false;
    }
    for (char c : name.substr(kTempPrefix.size(), kTempRandomChars)) {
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
            return makeError(errnoReason(requested, "follow", ec.value()));
        }
        file = target.is_absolute() ? target : file.parent_path() / target;
    }
    return makeError(errnoReason(requested, "follow", ELOOP));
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
        UniqueFd fd = openTemp(folder, mode, path_);
        if (!fd) {
            const int err = errno;
            path_.clear();
            errno = err;
            return false;
        }
        fd_ = std::move(fd);
        return (!exactMode || ::fchmod(fd_.get(), mode) == 0) && writeAll(fd_.get(), content) &&
               (durability == Durability::NoFlush || ::fsync(fd_.get()) == 0);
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
        ::fsync(dir.get());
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
            return makeError("refusing to replace " + requested.string() + ": it is " +
                             describeType(st.st_mode) + ", not a regular file");
        }
        exists = true;
    } else if (errno != ENOENT) {
        return makeError(errnoReason(requested, "examine", errno));
    }

    const fs::path folder = file.parent_path();
    TempFile temp;
    const bool written = exists ? temp.write(folder, content, durability, st.st_mode & 07777, true)
                                : temp.write(folder, content, durability, mode);
    if (!written || ::rename(temp.path().c_str(), file.c_str()) != 0) {
        return makeError(errnoReason(requested, "write", errno));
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
    UniqueFd fd = openTemp(folder, mode, temp);
    if (!fd) {
        return makeError(errnoReason(file, "write", errno));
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
        return makeError("cannot write " + file_.string() + ": the writer is spent");
    }
    if (!writeAll(fd_.get(), bytes)) {
        const int err = errno;
        abandon();
        return makeError(errnoReason(file_, "write", err));
    }
    written_ += bytes.size();
    return {};
}

Result<void> AtomicFileWriter::commit(Durability durability) {
    if (!fd_) {
        return makeError("cannot write " + file_.string() + ": the writer is spent");
    }
    if (durability == Durability::Flush && ::fsync(fd_.get()) != 0) {
        const int err = errno;
        abandon();
        return makeError(errnoReason(file_, "write", err));
    }
    if (::rename(temp_.c_str(), file_.c_str()) != 0) {
        const int err = errno;
        abandon();
        return makeError(errnoReason(file_, "write", err));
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
        return makeError(errnoReason(file, "write", errno));
    }
    // link, unlike rename, never replaces: whatever is at FILE (even a dangling link) stays.
    if (::link(temp.path().c_str(), file.c_str()) != 0) {
        if (errno == EEXIST) {
            return CreateOutcome::AlreadyThere;
        }
        return makeError(errnoReason(file, "create", errno));
    }
    if (durability == Durability::Flush) {
        flushFolder(folder);
    }
    return CreateOutcome::Created;
}

} // namespace glyphor::platform
