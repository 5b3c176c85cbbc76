/*
 * Keeps each object as a regular file at ROOT/BUCKET/OBJECT, with both names escaped into single
 * file names, and keeps a running count of the bytes stored. A new version is written to a
 * temporary file beside the object and renamed into place under a mutex picked by the path's hash,
 * so the count changes only together with the rename it describes. A hidden ".content" folder maps
 * a content digest to the file that last held those bytes, which lets putExisting copy a local
 * file instead of receiving the bytes again. open removes what dead writers left, recounts the
 * sizes and drops stale index entries; sweep removes files older than a cutoff.
 */
#include "glyphor/zcsd/folder_store.h"

#include "folder_store_p.h"
#include "glyphor/platform/crypto.h"
#include "glyphor/platform/file_io.h"
#include "glyphor/platform/text.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace glyphor::zcsd {
namespace detail {
namespace {} // namespace

// The rest is escaped by percentEncode with '-', '_' and '.' left as they are, then capped in
// length. For example ".cfg" becomes "%2E" followed by the escaped "cfg", so no bucket or object
// file name begins with '.' or can be ".content".
std::string fileNameFor(std::string_view name) {
    // A leading '.' is escaped too: no name may be ".", "..", hidden, or a temporary file's.
    std::string out = name.starts_with('.') ? "%2E" + platform::percentEncode(name.substr(1), "-_.")
                                            : platform::percentEncode(name, "-_.");
    return fitEscapedName(std::move(out), name, '%');
}

// Only names over 200 escaped bytes change. The cut at 120 backs up by one or two bytes when an
// escape starts at index 119 or 118, so no "%XX" is split; with '%' at 118 the result keeps 118
// bytes. "~" and the 64 hex digits of the SHA-256 of the unescaped name follow, giving at most 185
// bytes.
std::string fitEscapedName(std::string escaped, std::string_view name, char escape) {
    if (escaped.size() <= kMaxEscapedNameBytes) {
        return escaped;
    }
    std::size_t keep = kKeptEscapedBytes;
    for (std::size_t back = 1; back <= 2; ++back) {
        if (escaped[keep - back] == escape) {
            keep -= back;
            break;
        }
    }
    const std::optional<platform::crypto::Sha256Digest> digest = platform::crypto::sha256(name);
    // A failed hash yields an empty name rather than an uncapped one.
    if (!digest) {
        return {};
    }
    return escaped.substr(0, keep) + "~" + platform::hexLower(digest->data(), digest->size());
}

// For example md5Hex "ab12", size 10 and checksum 7 give "ab12-10-7". pruneIndex reads the size
// back from between the first two '-', which works because hex digits hold no '-'.
std::string indexNameFor(const ContentDigest& digest) {
    return digest.md5Hex + "-" + std::to_string(digest.sizeBytes) + "-" +
           std::to_string(digest.checksum);
}

} // namespace detail

namespace {

// Because it starts with '.', it cannot be a bucket folder (fileNameFor escapes a leading '.'),
// and forEachBucket skips it.
constexpr std::string_view kIndexFolder = ".content";
constexpr std::size_t kCopyChunkBytes = 64 * 1024;
// Enough for an index entry: validHolder accepts at most two 255-byte parts and a slash, 511
// bytes.
constexpr std::size_t kMaxIndexEntryBytes = 1024;

using Clock = std::chrono::system_clock;

// Keeps the nanoseconds of the mtime, so sweeps compare times finer than a second.
Clock::time_point modifiedTime(const struct stat& st) {
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

ObjectInfo infoOf(const struct stat& st) {
    return ObjectInfo{static_cast<std::uint64_t>(st.st_size), modifiedTime(st)};
}

// The object name must begin with '/' and have at least one byte after it; fileFor drops that '/'.
bool validKey(const ObjectKey& key) {
    return !key.bucket.empty() && key.object.size() > 1 && key.object.front() == '/';
}

Error keyError() {
    return makeError("an object needs a bucket and a name");
}

std::string errnoText(int err) {
    return std::strerror(err);
}

// The relative path "BUCKET/OBJECT" of an index entry, when it has the shape fileNameFor gives.
bool validHolder(std::string_view holder) {
    // Exactly one '/' is allowed, because the second part is checked for another. So "b/x" passes,
    // while "../x", ".content/x", "b/" and "b/x/y" fail, which keeps the path inside a bucket
    // folder under the root.
    const std::size_t slash = holder.find('/');
    if (slash == std::string_view::npos) {
        return false;
    }
    for (std::string_view part : {holder.substr(0, slash), holder.substr(slash + 1)}) {
        if (part.empty() || part.size() > 255 || part.front() == '.' ||
            part.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
            return false;
        }
    }
    return true;
}

// Short reads are continued and EINTR is retried; a result smaller than SIZE means end of file.
// pread leaves the descriptor's offset alone, so readAt calls share no file position.
Result<std::size_t> readFully(int fd, std::uint64_t offset, char* out, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd, out + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return makeError("cannot read an object: " + errnoText(errno));
        }
        if (n == 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    return done;
}

// Holds the file open, so the bytes read stay those of the version opened even if a newer one is
// renamed over the path or the object is removed.
class FolderReader final : public ObjectReader {
public:
    FolderReader(platform::UniqueFd fd, ObjectInfo info)
        : fd_(std::move(fd))
        , info_(info) {}
    const ObjectInfo& info() const override { return info_; }
    Result<std::size_t> readAt(std::uint64_t offset, char* out, std::size_t size) override {
        return readFully(fd_.get(), offset, out, size);
    }
    // The descriptor stays owned by the reader; a caller must not close it.
    int localFile() const override { return fd_.get(); }

private:
    platform::UniqueFd fd_;
    ObjectInfo info_;
};

// The entry file's whole content is the holder's path relative to the root, as holderName gives
// it.
void writeIndexEntry(const fs::path& indexFile, std::string_view holder) {
    // Only a hint: a lost entry costs a later fast put its match, nothing else.
    (void)platform::replaceFileAtomically(indexFile, holder, platform::Durability::NoFlush, 0600);
}

// The size of the regular file at FILE, 0 when there is none.
std::uint64_t sizeAt(const fs::path& file) {
    struct stat st {};
    // Uses lstat, so a link or a folder at the path counts as 0 bytes, the same as nothing.
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return 0;
    }
    return static_cast<std::uint64_t>(st.st_size);
}

// Renames WRITER's file into place under the object's lock and counts the change in size.
Result<void> commitCounted(FolderStore& store, platform::AtomicFileWriter& writer,
                           const fs::path& file) {
    // The delta is measured and applied under the same lock as the rename, because another commit
    // to the path between reading OLD and renaming would get its bytes counted twice or never. For
    // example, replacing 100 bytes with 40 counts -60, and a first version of 40 counts +40.
    const std::uint64_t written = writer.bytesWritten();
    std::lock_guard lock(store.lockFor(file));
    const std::uint64_t old = sizeAt(file);
    // A failed commit counts nothing.
    if (Result<void> done = writer.commit(platform::Durability::Flush); !done) {
        return done;
    }
    store.countStored(static_cast<std::int64_t>(written) - static_cast<std::int64_t>(old));
    return {};
}

// Every appended byte also goes through the hasher, so after a good commit the writer can record
// which file now holds content with that digest.
class FolderWriter final : public ObjectWriter {
public:
    FolderWriter(FolderStore& store, platform::AtomicFileWriter file, fs::path path,
                 fs::path indexFolder, std::string holder)
        : store_(store)
        , file_(std::move(file))
        , path_(std::move(path))
        , indexFolder_(std::move(indexFolder))
        , holder_(std::move(holder)) {}

    Result<void> append(std::string_view bytes) override {
        hasher_.update(bytes);
        return file_.append(bytes);
    }
    Result<void> commit() override {
        if (Result<void> done = commitCounted(store_, file_, path_); !done) {
            return done;
        }
        // The index entry is written only after the rename succeeds, so it never names a file that
        // was not put; a hasher with no result writes no entry.
        if (const std::optional<ContentDigest> digest = hasher_.finish()) {
            writeIndexEntry(indexFolder_ / detail::indexNameFor(*digest), holder_);
        }
        return {};
    }

private:
    FolderStore& store_;
    platform::AtomicFileWriter file_;
    fs::path path_;
    protocol::ContentHasher hasher_;
    fs::path indexFolder_;
    std::string holder_;
};

// Makes FOLDER (mode 0700) unless it is there; a link or a file in its place is refused.
Result<void> ensureFolder(const fs::path& folder) {
    // EEXIST is accepted, and the lstat that follows then refuses a link to a folder as well as a
    // file.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return makeError("cannot create " + folder.string() + ": " + errnoText(errno));
    }
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return makeError(folder.string() + " is not a folder");
    }
    return {};
}

// The object's new version, written beside it in its bucket folder (made when missing).
Result<platform::AtomicFileWriter> newVersionOf(const fs::path& file) {
    // A bucket folder is made on its first put.
    if (Result<void> folder = ensureFolder(file.parent_path()); !folder) {
        return folder.error();
    }
    return platform::AtomicFileWriter::create(file, 0600);
}

// How the content index names the file that holds an object: "BUCKET/OBJECT", both escaped.
std::string holderName(const fs::path& file) {
    // For ROOT/b/x this is "b/x", the shape validHolder accepts and that pruneIndex and
    // putExisting resolve against the root.
    return file.parent_path().filename().string() + "/" + file.filename().string();
}

// Opens without following links and without blocking, then tries an exclusive, non-blocking flock;
// success means no other open file description holds a lock on the file. Both the lock and the
// descriptor go when FD closes on return.
bool lockable(int dirFd, const char* name) {
    platform::UniqueFd fd(::openat(dirFd, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    return fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
}

enum class EntryKind { Object, Temporary, Other };

// Temporary names are tested before the '.' rule, so a temporary is recognised whatever it begins
// with.
EntryKind classify(std::string_view name) {
    if (platform::isAtomicTempName(name)) {
        return EntryKind::Temporary;
    }
    // Object and index names never start with '.' (fileNameFor escapes it).
    return name.front() == '.' ? EntryKind::Other : EntryKind::Object;
}

// A temporary file of a writer that died: our pattern, and no live writer holds its lock.
bool abandonedTemporary(int dirFd, const char* name) {
    return platform::isAtomicTempName(name) && lockable(dirFd, name);
}

// Removes the files (objects or index entries) and temporary files in FOLDER written before
// CUTOFF; returns how many objects went and takes their bytes off the store's count.
std::size_t sweepFolder(FolderStore& store, const fs::path& folder, Clock::time_point cutoff,
                        bool objects) {
    // A folder that cannot be opened counts as nothing removed. The first look, without a lock,
    // passes over new or irregular files cheaply. Temporary files are removed only when they are
    // both old and unlocked, and they are never counted. With OBJECTS false (the index folder)
    // nothing is counted.
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) {
        return 0;
    }
    std::size_t removed = 0;
    const int dirFd = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        const EntryKind kind = classify(entry->d_name);
        if (kind == EntryKind::Other) {
            continue;
        }
        struct stat st {};
        if (::fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode) || modifiedTime(st) >= cutoff) {
            continue;
        }
        // A temporary file is being written for as long as its writer holds the lock on it.
        if (kind == EntryKind::Temporary) {
            if (lockable(dirFd, entry->d_name)) {
                ::unlinkat(dirFd, entry->d_name, 0);
            }
            continue;
        }
        const fs::path file = folder / entry->d_name;
        std::lock_guard lock(store.lockFor(file));
        // Looked at again under the lock: a new version may have replaced it meanwhile.
        if (::fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode) || modifiedTime(st) >= cutoff) {
            continue;
        }
        if (::unlinkat(dirFd, entry->d_name, 0) == 0 && objects) {
            // The size comes from the second look, which belongs to the file actually unlinked.
            store.countStored(-static_cast<std::int64_t>(st.st_size));
            ++removed;
        }
    }
    ::closedir(dir);
    return removed;
}

// Calls EACH with the name of every bucket folder under ROOT.
template <typename Each> Result<void> forEachBucket(const fs::path& root, Each each) {
    // Only a failure to open ROOT is an error. Dot names (including ".", ".." and the index
    // folder), links and non-folders are skipped.
    DIR* dir = ::opendir(root.c_str());
    if (dir == nullptr) {
        return makeError("cannot read " + root.string() + ": " + errnoText(errno));
    }
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name(entry->d_name);
        struct stat st {};
        if (name.front() == '.' ||
            ::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISDIR(st.st_mode)) {
            continue;
        }
        each(std::string(name));
    }
    ::closedir(dir);
    return {};
}

// Removes what dead writers left in FOLDER; returns how many files went and adds the sizes of
// the objects there to STORED.
std::size_t tidyFolder(const fs::path& folder, std::uint64_t& stored) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) {
        return 0;
    }
    std::size_t removed = 0;
    const int dirFd = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        const EntryKind kind = classify(entry->d_name);
        if (kind == EntryKind::Temporary) {
            if (abandonedTemporary(dirFd, entry->d_name) &&
                ::unlinkat(dirFd, entry->d_name, 0) == 0) {
                ++removed;
            }
            continue;
        }
        struct stat st {};
        if (kind == EntryKind::Object &&
            ::fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
            stored += static_cast<std::uint64_t>(st.st_size);
        }
    }
    ::closedir(dir);
    return removed;
}

// Makes FOLDER and every missing folder on the way, each with mode 0700.
Result<void> makePrivateFolders(const fs::path& folder) {
    // Walks the path one part at a time from its start. Folders that exist already, "/" first for
    // an absolute path, are left with their modes.
    fs::path path;
    for (const fs::path& part : folder) {
        path /= part;
        if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
            return makeError("cannot create " + path.string() + ": " + errnoText(errno));
        }
    }
    return {};
}

} // namespace

// The root is canonicalised so every path built from root_ is absolute and free of links. The
// index folder is made before the store is built. Buckets are tidied and summed, the index folder
// is tidied and pruned, and stored_ is set last from the bucket total. A root that cannot be
// listed fails open.
Result<std::unique_ptr<FolderStore>> FolderStore::open(const fs::path& root) {
    std::error_code ec;
    // An error from exists counts as missing, so creation is tried and reports its own error.
    if (!fs::exists(root, ec)) {
        if (Result<void> made = makePrivateFolders(root); !made) {
            return made.error();
        }
    }
    const fs::path canonical = fs::canonical(root, ec);
    if (ec || !fs::is_directory(canonical, ec)) {
        return makeError(root.string() + " is not a folder");
    }
    if (Result<void> index = ensureFolder(canonical / kIndexFolder); !index) {
        return index.error();
    }
    std::unique_ptr<FolderStore> store(new FolderStore(canonical));
    std::uint64_t stored = 0;
    Tidied& tidied = store->tidied_;
    Result<void> listed = forEachBucket(canonical, [&](const std::string& bucket) {
        tidied.temporaryFiles += tidyFolder(canonical / bucket, stored);
    });
    if (!listed) {
        return listed.error();
    }
    std::uint64_t ignored = 0;
    tidied.temporaryFiles += tidyFolder(canonical / kIndexFolder, ignored);
    tidied.indexEntries = store->pruneIndex();
    store->stored_ = static_cast<std::int64_t>(stored);
    return store;
}

// Keeps an entry only when its name carries a size, its content is a valid holder path, and that
// holder is a regular file (not a link) of exactly that size; any other entry is unlinked and
// counted. For example "ab12-10-7" naming "b/x" stays while x is 10 bytes, and goes once x is
// rewritten to 12 bytes or removed. The content is not hashed here, because putExisting checks the
// bytes as it copies.
std::size_t FolderStore::pruneIndex() {
    const fs::path folder = root_ / kIndexFolder;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) {
        return 0;
    }
    std::size_t removed = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name(entry->d_name);
        if (name.front() == '.') {
            continue;
        }
        // "MD5-SIZE-CHECKSUM": the holder must still be a regular file of that size.
        const std::size_t first = name.find('-');
        const std::size_t second =
            first == std::string_view::npos ? first : name.find('-', first + 1);
        const std::optional<std::uint64_t> size =
            second == std::string_view::npos
                ? std::nullopt
                : platform::parseNumber<std::uint64_t>(name.substr(first + 1, second - first - 1));
        const Result<std::string> holder = platform::readRegularFile(
            folder / entry->d_name, kMaxIndexEntryBytes, platform::FollowLinks::No);
        struct stat st {};
        const bool holds = size && holder && validHolder(*holder) &&
                           ::lstat((root_ / *holder).c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                           static_cast<std::uint64_t>(st.st_size) == *size;
        if (!holds && ::unlinkat(::dirfd(dir), entry->d_name, 0) == 0) {
            ++removed;
        }
    }
    ::closedir(dir);
    return removed;
}

// Paths map onto the mutexes in locks_ by hash, so two files may share one; each caller in this
// file holds only one at a time.
std::mutex& FolderStore::lockFor(const fs::path& file) {
    return locks_[std::hash<std::string>()(file.string()) % locks_.size()];
}

Result<std::uint64_t> FolderStore::storedBytes() {
    // The count can fall below zero when files change outside the store after open's recount; it
    // then reads as 0.
    return static_cast<std::uint64_t>(std::max<std::int64_t>(stored_.load(), 0));
}

// The bucket becomes one folder, and the object, without its leading '/', becomes one file name
// inside it.
fs::path FolderStore::fileFor(const ObjectKey& key) const {
    return root_ / detail::fileNameFor(key.bucket) /
           detail::fileNameFor(std::string_view(key.object).substr(key.object.empty() ? 0 : 1));
}

// The object stays unchanged, and the old version stays readable, until the returned writer
// commits.
Result<std::unique_ptr<ObjectWriter>> FolderStore::put(const ObjectKey& key) {
    if (!validKey(key)) {
        return keyError();
    }
    const fs::path file = fileFor(key);
    Result<platform::AtomicFileWriter> writer = newVersionOf(file);
    if (!writer) {
        return writer.error();
    }
    return std::unique_ptr<ObjectWriter>(
        new FolderWriter(*this, std::move(*writer), file, root_ / kIndexFolder, holderName(file)));
}

// Returns false, not an error, whenever the index cannot supply the content, so the caller can
// fall back to put. That covers no entry, a bad holder path, a missing holder, or a size that
// differs (which also deletes the entry). Otherwise it copies the holder in 64 KiB chunks while
// hashing it and commits only when the whole digest matches. On a mismatch the entry goes and the
// copy is never renamed into place.
Result<bool> FolderStore::putExisting(const ObjectKey& key, const ContentDigest& digest) {
    if (!validKey(key)) {
        return keyError();
    }
    const fs::path indexFile = root_ / kIndexFolder / detail::indexNameFor(digest);
    const Result<std::string> entry =
        platform::readRegularFile(indexFile, kMaxIndexEntryBytes, platform::FollowLinks::No);
    if (!entry || !validHolder(*entry)) {
        return false;
    }
    Result<platform::UniqueFd> holder =
        platform::openRegularFile(root_ / *entry, O_RDONLY, platform::FollowLinks::No);
    struct stat st {};
    if (!holder || ::fstat(holder->get(), &st) != 0 ||
        static_cast<std::uint64_t>(st.st_size) != digest.sizeBytes) {
        ::unlink(indexFile.c_str());
        return false;
    }

    const fs::path file = fileFor(key);
    Result<platform::AtomicFileWriter> writer = newVersionOf(file);
    if (!writer) {
        return writer.error();
    }
    // The copy is checked as it is made: the entry only names a likely holder.
    protocol::ContentHasher hasher;
    std::string chunk(kCopyChunkBytes, '\0');
    for (std::uint64_t offset = 0;;) {
        Result<std::size_t> got = readFully(holder->get(), offset, chunk.data(), chunk.size());
        if (!got) {
            return got.error();
        }
        if (*got == 0) {
            break;
        }
        const std::string_view piece(chunk.data(), *got);
        hasher.update(piece);
        if (Result<void> written = writer->append(piece); !written) {
            return written.error();
        }
        offset += *got;
    }
    if (hasher.finish() != std::optional<ContentDigest>(digest)) {
        ::unlink(indexFile.c_str());
        return false;
    }
    if (Result<void> done = commitCounted(*this, *writer, file); !done) {
        return done.error();
    }
    // The newest copy is the one likely to live longest.
    writeIndexEntry(indexFile, holderName(file));
    return true;
}

// A missing object, or a folder or link at its path, gives a null reader rather than an error. The
// info comes from fstat on the opened descriptor, so it matches the bytes the reader will serve.
Result<std::unique_ptr<ObjectReader>> FolderStore::get(const ObjectKey& key) {
    if (!validKey(key)) {
        return keyError();
    }
    Result<platform::UniqueFd> opened =
        platform::openRegularFile(fileFor(key), O_RDONLY, platform::FollowLinks::No);
    if (!opened && (opened.error().kind == ErrorKind::NotFound ||
                    opened.error().kind == ErrorKind::NotRegularFile)) {
        return std::unique_ptr<ObjectReader>();
    }
    if (!opened) {
        return opened.error();
    }
    struct stat st {};
    if (::fstat(opened->get(), &st) != 0) {
        return makeError("cannot examine an object: " + errnoText(errno));
    }
    return std::unique_ptr<ObjectReader>(new FolderReader(std::move(*opened), infoOf(st)));
}

Result<std::optional<ObjectInfo>> FolderStore::head(const ObjectKey& key) {
    if (!validKey(key)) {
        return keyError();
    }
    struct stat st {};
    if (::lstat(fileFor(key).c_str(), &st) != 0) {
        // ENOTDIR covers a bucket name that is a file rather than a folder.
        if (errno == ENOENT || errno == ENOTDIR) {
            return std::optional<ObjectInfo>();
        }
        return makeError("cannot examine an object: " + errnoText(errno));
    }
    // A link or folder at the path reports no object, as get does.
    if (!S_ISREG(st.st_mode)) {
        return std::optional<ObjectInfo>();
    }
    return std::optional<ObjectInfo>(infoOf(st));
}

// The size is read and the file unlinked under the object's lock, so the count drops by the size
// of the file actually removed. Returns true when a file went and false when there was none.
Result<bool> FolderStore::remove(const ObjectKey& key) {
    if (!validKey(key)) {
        return keyError();
    }
    const fs::path file = fileFor(key);
    std::lock_guard lock(lockFor(file));
    const std::uint64_t size = sizeAt(file);
    if (::unlink(file.c_str()) == 0) {
        countStored(-static_cast<std::int64_t>(size));
        return true;
    }
    if (errno == ENOENT || errno == ENOTDIR || errno == EISDIR) {
        return false;
    }
    return makeError("cannot remove an object: " + errnoText(errno));
}

// The index folder is swept first, but its removals are not counted. After the buckets, pruneIndex
// drops entries whose holders the sweep removed. Only removed objects are returned, and bucket
// folders remain even when empty.
Result<std::size_t> FolderStore::sweep(Clock::time_point cutoff) {
    sweepFolder(*this, root_ / kIndexFolder, cutoff, false);
    std::size_t removed = 0;
    Result<void> listed = forEachBucket(root_, [&](const std::string& bucket) {
        removed += sweepFolder(*this, root_ / bucket, cutoff, true);
    });
    if (!listed) {
        return listed.error();
    }
    pruneIndex();
    return removed;
}

} // namespace glyphor::zcsd
