#pragma once

#include "glyphor/base/result.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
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

enum class FileStatus {
    Ok,
    Missing,    // nothing at that path (or a dangling link)
    NotRegular, // a FIFO, device, socket or folder
    TooLarge,   // more bytes than the caller's bound
    Failed,     // any other error (permissions, I/O)
};

// What a read found. `reason` is fit for a log line or standard error and names the file.
struct FileContent {
    FileStatus status = FileStatus::Failed;
    std::string bytes; // the whole file when status is Ok
    std::string reason;

    explicit operator bool() const { return status == FileStatus::Ok; }
};

enum class FollowLinks { Yes, No };

// Opens FILE with FLAGS (O_RDONLY, O_RDWR, optionally O_CREAT with MODE) and O_CLOEXEC, without
// blocking on a FIFO or device, and hands back the descriptor (in blocking mode) only when it is a
// regular file. With FollowLinks::No a symbolic link at FILE itself is refused.
struct OpenedFile {
    FileStatus status = FileStatus::Failed;
    UniqueFd fd;
    std::string reason;

    explicit operator bool() const { return status == FileStatus::Ok; }
};
[[nodiscard]] OpenedFile openRegularFile(const std::filesystem::path& file, int flags,
                                         FollowLinks follow = FollowLinks::Yes, mode_t mode = 0600);

// The whole regular file FILE when it holds at most MAX_BYTES; anything larger is refused
// without being read past the bound.
[[nodiscard]] FileContent readRegularFile(const std::filesystem::path& file, std::size_t maxBytes,
                                          FollowLinks follow = FollowLinks::Yes);

// Reads from FD until end of file, at most MAX_BYTES; one byte more makes the result TooLarge
// (so a caller with a limit of N learns "more than N" after reading N + 1). Works on pipes and
// terminals; a read error (a folder, a closed descriptor) is Failed, never an empty success.
// NAME only labels the reason.
[[nodiscard]] FileContent readBounded(int fd, std::size_t maxBytes, std::string_view name);

// Writes all of DATA to FD, carrying on after short writes and interruptions; false with errno
// set on failure (EIO when the descriptor takes nothing more). For what must be written where it
// is (a pipe, a terminal, a device); our own files are replaced with replaceFileAtomically.
[[nodiscard]] bool writeAll(int fd, std::string_view data);

// The first bytes of a regular file of any size: at most MAX_BYTES of them, and the file's
// size, for formats that only ever look at a bounded head of what they are given.
struct FileHead {
    FileStatus status = FileStatus::Failed;
    std::string bytes;            // min(size, MAX_BYTES) bytes when status is Ok
    std::uintmax_t sizeBytes = 0; // the whole file's size
    std::string reason;

    explicit operator bool() const { return status == FileStatus::Ok; }
};
[[nodiscard]] FileHead readRegularFileHead(const std::filesystem::path& file, std::size_t maxBytes,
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
// go to a short-named temporary file in the same folder (".glyphor-XXXXXXXX.tmp"), which is then
// renamed over FILE; on failure FILE is untouched and the temporary file removed. The first
// replacement in a folder by this process also removes temporary files of that pattern that a
// killed writer left behind. A FILE that exists but is not a regular file is refused (symbolic
// links are followed, through any number of links, and the final target replaced). A new file
// gets MODE; an existing one keeps its own.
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

// The pattern of those temporary names, for tests and for tools that tidy folders.
[[nodiscard]] bool isAtomicTempName(std::string_view name);

// Default bounds for the kinds of file we read. Generous beside what we write; small beside
// what a hostile file could hold.
inline constexpr std::size_t kMaxSettingsFileBytes = 4u << 20;  // ini and registry files
inline constexpr std::size_t kMaxResourceFileBytes = 64u << 20; // skins, pictures, templates

} // namespace glyphor::platform
