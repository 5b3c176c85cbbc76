#pragma once

#include "glyphor/base/result.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

// The one way this program opens, reads and replaces its own files. A path we are given may name
// a FIFO, a device, a folder, a dangling or hostile symbolic link, or a file far larger than any
// we write: opening never blocks, anything but a regular file is refused, and every read has a
// bound the caller chooses.
namespace glyphor::platform {

// Owns one file descriptor; closes it when dropped.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd)
        : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept
        : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

enum class FollowLinks { Yes, No };

// An Error of the kind the errno value ERR stands for (NotFound for ENOENT and ENOTDIR,
// Permission for EACCES and EPERM, TooLarge for EFBIG, OutOfMemory for ENOMEM, Io otherwise).
[[nodiscard]] Error errnoError(int err, std::string message);

// Opens FILE with FLAGS (O_RDONLY, O_RDWR, optionally O_CREAT with MODE) and O_CLOEXEC, without
// blocking on a FIFO or device, and hands back the descriptor (in blocking mode) only when it is a
// regular file. With FollowLinks::No a symbolic link at FILE itself is refused. Errors, each
// naming the file: NotFound (nothing there, a dangling link), NotRegularFile, Permission, Io.
[[nodiscard]] Result<UniqueFd> openRegularFile(const std::filesystem::path& file, int flags,
                                               FollowLinks follow = FollowLinks::Yes,
                                               mode_t mode = 0600);

// The whole regular file FILE when it holds at most MAX_BYTES; anything larger is refused
// (TooLarge) without being read past the bound. Other errors as openRegularFile's.
[[nodiscard]] Result<std::string> readRegularFile(const std::filesystem::path& file,
                                                  std::size_t maxBytes,
                                                  FollowLinks follow = FollowLinks::Yes);

// Reads from FD until end of file, at most MAX_BYTES; one byte more makes the result TooLarge
// (so a caller with a limit of N learns "more than N" after reading N + 1). Works on pipes and
// terminals; a read error (a folder, a closed descriptor) is an Io error, never an empty
// success. NAME only labels the message.
[[nodiscard]] Result<std::string> readBounded(int fd, std::size_t maxBytes, std::string_view name);

// Writes all of DATA to FD, carrying on after short writes and interruptions; false with errno
// set on failure (EIO when the descriptor takes nothing more). For what must be written where it
// is (a pipe, a terminal, a device); our own files are replaced with replaceFileAtomically.
[[nodiscard]] bool writeAll(int fd, std::string_view data);

// The first bytes of a regular file of any size, for formats that only ever look at a bounded
// head of what they are given.
struct FileHead {
    std::string bytes;            // min(size, MAX_BYTES) bytes
    std::uintmax_t sizeBytes = 0; // the whole file's size
};
// Errors as openRegularFile's, and Io for a failed read.
[[nodiscard]] Result<FileHead> readRegularFileHead(const std::filesystem::path& file,
                                                   std::size_t maxBytes,
                                                   FollowLinks follow = FollowLinks::Yes);

enum class Durability {
    Flush,   // fsync before the rename: survives a power cut (records, settings)
    NoFlush, // a file rebuilt all the time (the preview): atomic for readers, not durable
};

// The file a path finally names once every symbolic link on the way is followed (a link may point
// at another link, as /dev/stdout does): the file replaceFileAtomically replaces. The path itself
// when it is not a link or is missing; an error for a link that cannot be read or a loop.
[[nodiscard]] Result<std::filesystem::path> followLinks(const std::filesystem::path& path);

// Replaces FILE with CONTENT so that a reader sees the old or the new file, never a mix. The bytes
// go to a short-named temporary file in the same folder (".glyphor-XXXXXX.tmp", made by
// mkostemps), which is then renamed over FILE; on failure FILE is untouched and the temporary
// file removed. The first replacement in a folder by this process also removes temporary files of
// that pattern that a killed writer left behind. A FILE that exists but is not a regular file is
// refused (NotRegularFile; symbolic links are followed, through any number of links, and the
// final target replaced). A new file gets MODE less the umask; an existing one keeps its own.
[[nodiscard]] Result<void> replaceFileAtomically(const std::filesystem::path& file,
                                                 std::string_view content, Durability durability,
                                                 mode_t mode = 0644);

// Writes a new version of a file piece by piece, for contents too large to hold in memory. The
// bytes go to a temporary file of the same short pattern beside FILE and replace FILE only on
// commit(), atomically; a writer dropped before commit() removes its temporary file and leaves
// FILE as it was. The folder must exist. Unlike replaceFileAtomically, whatever is at FILE (a
// symbolic link included) is replaced itself, never followed. One thread at a time.
class AtomicFileWriter {
public:
    // A new FILE gets MODE (less the umask).
    [[nodiscard]] static Result<AtomicFileWriter> create(const std::filesystem::path& file,
                                                         mode_t mode = 0644);

    AtomicFileWriter(AtomicFileWriter&& other) noexcept;
    AtomicFileWriter& operator=(AtomicFileWriter&& other) noexcept;
    AtomicFileWriter(const AtomicFileWriter&) = delete;
    AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;
    ~AtomicFileWriter();

    [[nodiscard]] Result<void> append(std::string_view bytes);
    // Renames the temporary file over FILE. Afterwards (and after any failure) the writer is
    // spent: further calls fail.
    [[nodiscard]] Result<void> commit(Durability durability);
    // Removes the temporary file now; FILE stays as it was.
    void abandon();

    std::uint64_t bytesWritten() const { return written_; }

private:
    AtomicFileWriter(std::filesystem::path file, std::filesystem::path temp, UniqueFd fd)
        : file_(std::move(file))
        , temp_(std::move(temp))
        , fd_(std::move(fd)) {}

    std::filesystem::path file_;
    std::filesystem::path temp_;
    UniqueFd fd_;
    std::uint64_t written_ = 0;
};

enum class CreateOutcome {
    Created,
    AlreadyThere, // something (even a dangling link) is at that path; it was left alone
};

// Makes FILE with CONTENT only when nothing is at that path yet, never replacing anything; a
// reader sees no file or the whole file. Written like replaceFileAtomically (short temporary
// name, stale ones swept), then linked to FILE. The file gets MODE less the umask.
[[nodiscard]] Result<CreateOutcome> createFileAtomically(const std::filesystem::path& file,
                                                         std::string_view content,
                                                         Durability durability, mode_t mode = 0600);

// The pattern of those temporary names, for tests and for tools that tidy folders: ".glyphor-",
// six ASCII letters or digits, ".tmp". Names with eight, as earlier versions made them, match
// too, so that their leftovers are still swept.
[[nodiscard]] bool isAtomicTempName(std::string_view name);

// Default bounds for the kinds of file we read. Generous beside what we write; small beside
// what a hostile file could hold.
inline constexpr std::size_t kMaxSettingsFileBytes = 4u << 20;  // ini and registry files
inline constexpr std::size_t kMaxResourceFileBytes = 64u << 20; // skins, pictures, templates

// What editFileUnderLock does when there is no file yet.
enum class IfMissing {
    Create,     // the edit sees no bytes, and the file is made when it returns some
    LeaveAlone, // success at once: the edit is not called and no lock file is made
};

struct LockedEditOptions {
    std::size_t maxBytes = kMaxSettingsFileBytes; // a larger file is refused, never replaced
    Durability durability = Durability::Flush;
    mode_t newFileMode = 0600;  // a new file's, less the umask; an existing file keeps its own
    mode_t lockFileMode = 0644; // less the umask; the lock file holds nothing
    IfMissing ifMissing = IfMissing::Create;
};

// What an edit makes of the file's current bytes (empty for a missing file): the new bytes, or
// nullopt to leave the file as it is. An error abandons the edit and is what
// editFileUnderLock returns.
using FileEdit = std::function<Result<std::optional<std::string>>(std::string_view current)>;

// Read, edit, replace, with no update lost between writers in any process or thread: the one
// way a small file that several writers change (a settings file, a journal) is edited.
//
// 1. Links: FILE is resolved with followLinks; the file it finally names is the one read and
//    replaced, and the lock file sits beside it, so writers that come through different links
//    meet on the same lock. A symbolic link at the lock file's own path is refused.
// 2. Lock: an exclusive flock on editLockPath(FILE), created with options.lockFileMode when
//    missing (a lock file we may only read still locks). The file itself is replaced by rename
//    on every write, so a lock on it would be taken on an inode the next writer no longer
//    opens; the lock file is never replaced or removed. flock (unlike fcntl locks) also
//    excludes other threads of this process, since each call opens its own description. The
//    lock is held until the file is replaced or the edit is abandoned.
// 3. Read: the whole file under the lock, bounded by options.maxBytes. A missing file reads as
//    no bytes (or ends the call, per options.ifMissing). Any other failure (too large, not a
//    regular file, unreadable) ends the call with that error and the file untouched: a file we
//    cannot read is never replaced by one made from nothing.
// 4. Edit: EDIT runs under the lock, on the calling thread.
// 5. Replace: new bytes that differ from the current ones replace the file through
//    replaceFileAtomically (temporary file beside it, fsync per options.durability, rename,
//    folder fsync); equal bytes are not written.
//
// Interrupted calls (EINTR) are retried throughout. The folder must exist: callers that may
// make it call createFolders first. Errors: those of followLinks, of opening or locking the lock
// file (NotRegularFile, Permission, Io), of reading (TooLarge, NotRegularFile, Permission, Io), of
// EDIT, and of replaceFileAtomically.
[[nodiscard]] Result<void> editFileUnderLock(const std::filesystem::path& file,
                                             const LockedEditOptions& options,
                                             const FileEdit& edit);

// The lock file editFileUnderLock holds for FILE: the name of the file that symbolic links at
// FILE end in, plus ".lock", beside it. FILE plus ".lock" when a link cannot be followed.
[[nodiscard]] std::filesystem::path editLockPath(const std::filesystem::path& file);

} // namespace glyphor::platform
