/*
 * Tests the file helpers against real files in a temporary folder. It covers bounded reads that
 * refuse anything that is not a regular file, bounded reads from descriptors, writes that carry on
 * after short writes, atomic replace and create through temporary files, the streaming writer, and
 * edits made under a lock file. The FileIo fixture gives each test a fresh folder and a sorted
 * listing of its names, which many tests use to show that no temporary file was left behind. Error
 * kinds are compared through kindOf, so a success and each kind of failure compare as a single
 * optional.
 */
#include "glyphor/platform/file_io.h"
#include "temp_folder.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace glyphor::platform;
using glyphor::ErrorKind;
using glyphor::Result;

namespace {

// The kind of failure, or none for a success.
template <typename T> std::optional<ErrorKind> kindOf(const Result<T>& result) {
    // A success maps to nullopt, so a case that expects success compares against nullopt.
    return result ? std::nullopt : std::optional<ErrorKind>(result.error().kind);
}

class FileIo : public ::testing::Test {
protected:
    fs::path make(const std::string& name, const std::string& content) {
        fs::path file = dir_ / name;
        // The temporary stream is flushed and closed at the end of the statement, so the file is
        // complete before it is returned.
        std::ofstream(file, std::ios::binary) << content;
        return file;
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& entry : fs::directory_iterator(dir_)) {
            out.push_back(entry.path().filename().string());
        }
        // Sorted because directory_iterator's order is unspecified, while the tests compare whole
        // lists.
        std::sort(out.begin(), out.end());
        return out;
    }

    glyphor::platform::testing::TempFolder folder_{"file-io"};
    // dir_ is declared after folder_ and members are built in declaration order, so the folder
    // exists before its path is read.
    const fs::path dir_ = folder_.path();
};

TEST_F(FileIo, ReadsWhatIsThereAndRefusesWhatIsNotAFile) {
    const fs::path regular = make("plain.ini", "a=1\n");
    const fs::path fifo = dir_ / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path folder = dir_ / "folder";
    fs::create_directory(folder);
    const fs::path link = dir_ / "link";
    fs::create_symlink(regular, link);
    const fs::path dangling = dir_ / "dangling";
    fs::create_symlink(dir_ / "nowhere", dangling);
    const fs::path socketPath = dir_ / "sock";
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // snprintf bounds the copy to sun_path. A path too long for it would make bind fail, and the
    // assertion below would report that.
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath.c_str());
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    struct Case {
        fs::path path;
        FollowLinks follow;
        std::optional<ErrorKind> kind; // none: read
    };
    // Each case pairs one kind of file with its expected outcome. A link is read only when
    // followed. Opening a FIFO for reading would block until a writer appears, so refusing it must
    // not open it that way. A path below a regular file counts as not found, as does a dangling
    // link.
    const Case cases[] = {
        {regular, FollowLinks::Yes, std::nullopt},
        {link, FollowLinks::Yes, std::nullopt},
        {link, FollowLinks::No, ErrorKind::NotRegularFile},
        {fifo, FollowLinks::Yes, ErrorKind::NotRegularFile}, // must not wait for a writer
        {folder, FollowLinks::Yes, ErrorKind::NotRegularFile},
        {socketPath, FollowLinks::Yes, ErrorKind::NotRegularFile},
        {"/dev/zero", FollowLinks::Yes, ErrorKind::NotRegularFile},
        {dangling, FollowLinks::Yes, ErrorKind::NotFound},
        {dir_ / "absent", FollowLinks::Yes, ErrorKind::NotFound},
        {regular / "below-a-file", FollowLinks::Yes, ErrorKind::NotFound},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.string());
        const Result<std::string> read = readRegularFile(c.path, 1024, c.follow);
        EXPECT_EQ(kindOf(read), c.kind) << (read ? "" : read.error().message);
        if (read) {
            EXPECT_EQ(*read, "a=1\n");
        } else {
            // Every refusal has to name the path, so that a user can tell which file was refused.
            EXPECT_NE(read.error().message.find(c.path.string()), std::string::npos)
                << read.error().message;
        }
    }
    ::close(sock);
}

TEST_F(FileIo, ReadsUpToTheBoundAndRefusesOneByteMore) {
    const fs::path file = make("ten", std::string(10, 'x'));
    // The bound is inclusive: 10 bytes with a bound of 10 are read, with 9 they are too large, and
    // an empty file fits a bound of 0.
    EXPECT_EQ(readRegularFile(file, 10).value_or(""), std::string(10, 'x'));
    EXPECT_EQ(kindOf(readRegularFile(file, 9)), ErrorKind::TooLarge);
    EXPECT_EQ(kindOf(readRegularFile(make("empty", ""), 0)), std::nullopt);
}

TEST_F(FileIo, HeadOfAFileIsItsFirstBytesWhateverItsSize) {
    const fs::path file = make("big", std::string(100, 'a') + std::string(50, 'b'));
    Result<FileHead> head = readRegularFileHead(file, 100);
    ASSERT_TRUE(head) << head.error().message;
    EXPECT_EQ(head->bytes, std::string(100, 'a'));
    // sizeBytes is the full size of 150 even though only the first 100 bytes are returned.
    EXPECT_EQ(head->sizeBytes, 150u);
    head = readRegularFileHead(file, 1000);
    ASSERT_TRUE(head) << head.error().message;
    EXPECT_EQ(head->bytes.size(), 150u);
    const Result<FileHead> empty = readRegularFileHead(make("empty", ""), 10);
    ASSERT_TRUE(empty) << empty.error().message;
    EXPECT_EQ(empty->bytes, "");

    // What readRegularFile refuses, the head refuses too, and says why.
    const fs::path fifo = dir_ / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const fs::path& bad : {fifo, dir_, dir_ / "absent"}) {
        SCOPED_TRACE(bad.string());
        head = readRegularFileHead(bad, 10);
        ASSERT_FALSE(head);
        EXPECT_EQ(head.error().kind,
                  bad == dir_ / "absent" ? ErrorKind::NotFound : ErrorKind::NotRegularFile);
        EXPECT_NE(head.error().message.find(bad.string()), std::string::npos)
            << head.error().message;
    }
}

TEST_F(FileIo, BoundedReadStopsOnEndlessStreamsAndReportsErrors) {
    // An endless source is cut one byte past the bound, not read to the end.
    const int zero = ::open("/dev/zero", O_RDONLY);
    // /dev/zero never ends, so a result other than TooLarge would mean the read ignored the bound.
    EXPECT_EQ(kindOf(readBounded(zero, 100000, "/dev/zero")), ErrorKind::TooLarge);
    ::close(zero);

    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    ASSERT_EQ(::write(pipeFds[1], "abc", 3), 3);
    ::close(pipeFds[1]);
    // Exactly the bound succeeds here, because the closed write end gives end-of-file right after
    // "abc".
    EXPECT_EQ(readBounded(pipeFds[0], 3, "pipe").value_or("failed"), "abc");
    ::close(pipeFds[0]);

    // A folder and a closed descriptor are errors, never an empty success.
    const int folder = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
    // read on a directory fails with EISDIR and on a closed descriptor with EBADF; both must come
    // back as Io.
    EXPECT_EQ(kindOf(readBounded(folder, 10, "folder")), ErrorKind::Io);
    ::close(folder);
    EXPECT_EQ(kindOf(readBounded(folder, 10, "closed")), ErrorKind::Io);
}

TEST(FileIoWrites, WriteAllCarriesOnAfterShortWritesAndReportsAFullDevice) {
    // Far more than a pipe holds: the writer is cut short until the reader catches up.
    std::string data(1 << 20, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<char>(i * 7 % 251);
    }
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    // The reader runs on another thread. Without it, writeAll would block forever once 1 MiB had
    // filled the pipe.
    std::future<Result<std::string>> read = std::async(std::launch::async, [&] {
        Result<std::string> got = readBounded(pipeFds[0], data.size(), "pipe");
        ::close(pipeFds[0]);
        return got;
    });
    EXPECT_TRUE(writeAll(pipeFds[1], data));
    ::close(pipeFds[1]);
    const Result<std::string> got = read.get();
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_TRUE(*got == data);

    const int full = ::open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    // errno is cleared first, so ENOSPC can only come from the failed write to /dev/full.
    errno = 0;
    EXPECT_FALSE(writeAll(full, "no room"));
    EXPECT_EQ(errno, ENOSPC);
    ::close(full);
}

TEST_F(FileIo, ReplaceWritesWholeFilesAndKeepsTheOldModeAndTheFolderTidy) {
    const fs::path file = dir_ / "settings.ini";
    ASSERT_TRUE(replaceFileAtomically(file, "first", Durability::Flush, 0600));
    EXPECT_EQ(readRegularFile(file, 100).value_or(""), "first");
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // The file's existing mode (0640, set just above) is kept in preference to the 0600 given
    // here.
    ASSERT_TRUE(replaceFileAtomically(file, "second", Durability::NoFlush, 0600));
    EXPECT_EQ(readRegularFile(file, 100).value_or(""), "second");
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_EQ(names(), std::vector<std::string>{"settings.ini"});
}

TEST_F(FileIo, ReplaceFollowsALinkAndRefusesWhatIsNotARegularFile) {
    fs::create_directory(dir_ / "real");
    const fs::path target = make("real/target.ini", "old");
    const fs::path link = dir_ / "link.ini";
    fs::create_symlink("real/target.ini", link);
    // Replacing through a link writes the link's target, and the link stays a link.
    ASSERT_TRUE(replaceFileAtomically(link, "new", Durability::NoFlush));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(readRegularFile(target, 100).value_or(""), "new");

    const fs::path fifo = dir_ / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directory(dir_ / "folder");
    for (const fs::path& refused : {fifo, dir_ / "folder"}) {
        SCOPED_TRACE(refused.string());
        auto result = replaceFileAtomically(refused, "x", Durability::NoFlush);
        ASSERT_FALSE(result);
        EXPECT_NE(result.error().message.find("not a regular file"), std::string::npos);
    }
    // Refused paths are left as they were.
    EXPECT_TRUE(fs::is_fifo(fifo));
    EXPECT_TRUE(fs::is_directory(dir_ / "folder"));
}

TEST_F(FileIo, ReplaceFollowsAChainOfLinksToTheFinalFile) {
    const fs::path target = make("target.bmp", "old");
    fs::create_symlink(target, dir_ / "first");
    fs::create_symlink("first", dir_ / "second");
    // The chain second → first → target is followed to its end, and both links survive.
    ASSERT_TRUE(replaceFileAtomically(dir_ / "second", "new", Durability::NoFlush));
    EXPECT_EQ(readRegularFile(target, 10).value_or(""), "new");
    EXPECT_TRUE(fs::is_symlink(dir_ / "first"));
    EXPECT_TRUE(fs::is_symlink(dir_ / "second"));

    fs::create_symlink("loop-b", dir_ / "loop-a");
    fs::create_symlink("loop-a", dir_ / "loop-b");
    // The two links point at each other, so there is no final file, and the links stay in place.
    EXPECT_FALSE(replaceFileAtomically(dir_ / "loop-a", "x", Durability::NoFlush));
    EXPECT_TRUE(fs::is_symlink(dir_ / "loop-a"));
}

TEST_F(FileIo, CreateMakesANewFileAndNeverReplacesOne) {
    const fs::path fresh = dir_ / "report.txt";
    auto made = createFileAtomically(fresh, "whole report", Durability::Flush, 0600);
    ASSERT_TRUE(made) << made.error().message;
    EXPECT_EQ(*made, CreateOutcome::Created);
    EXPECT_EQ(readRegularFile(fresh, 100).value_or(""), "whole report");
    EXPECT_EQ(fs::status(fresh).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    const fs::path taken = make("taken.txt", "first");
    const fs::path dangling = dir_ / "dangling.txt";
    fs::create_symlink(dir_ / "elsewhere.txt", dangling);
    // A regular file, a dangling link and a file this test just created all count as taken, and
    // none of them is overwritten. The dangling link's target is not created through it.
    for (const fs::path& busy : {taken, dangling, fresh}) {
        SCOPED_TRACE(busy.string());
        auto again = createFileAtomically(busy, "second", Durability::NoFlush);
        ASSERT_TRUE(again) << again.error().message;
        EXPECT_EQ(*again, CreateOutcome::AlreadyThere);
    }
    EXPECT_EQ(readRegularFile(taken, 100).value_or(""), "first");
    EXPECT_FALSE(fs::exists(dir_ / "elsewhere.txt"));
    // A missing parent folder is an error, not AlreadyThere.
    EXPECT_FALSE(createFileAtomically(dir_ / "missing" / "x.txt", "x", Durability::NoFlush));
    // No temporary file stays behind, whatever the outcome.
    EXPECT_EQ(names(), (std::vector<std::string>{"dangling.txt", "report.txt", "taken.txt"}));
}

TEST_F(FileIo, ReplaceWorksForTheLongestValidName) {
    const std::string longest(255, 'n');
    // 255 bytes is the usual Linux name limit, and the target name can reach it alongside the
    // temporary file's own 19-character name.
    ASSERT_TRUE(replaceFileAtomically(dir_ / longest, "ok", Durability::NoFlush));
    EXPECT_EQ(readRegularFile(dir_ / longest, 10).value_or(""), "ok");
}

TEST_F(FileIo, FailedReplaceLeavesTheOldFileAndNoTemporary) {
    const fs::path file = make("kept.ini", "old");
    // A file-size limit makes the write fail half-way, as a full disk would, even for root.
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // SIGXFSZ is ignored so that going over the limit fails the write with EFBIG instead of
    // killing the test process.
    auto previous = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit tiny = saved;
    tiny.rlim_cur = 4;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
    auto result = replaceFileAtomically(file, "much longer than four bytes", Durability::Flush);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().message.find("kept.ini"), std::string::npos);
    EXPECT_EQ(readRegularFile(file, 10).value_or(""), "old");
    EXPECT_EQ(names(), std::vector<std::string>{"kept.ini"});
}

TEST_F(FileIo, StaleTemporariesOfDeadWritersAreRemovedLiveOnesKept) {
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
    // This one matches the pattern, is an hour old and is unlocked, so replaceFileAtomically's
    // cleanup removes it. The recent file, the locked file and the file that does not match the
    // pattern are kept.
    const fs::path stale = make(".glyphor-AbCd1234.tmp", "half");
    fs::last_write_time(stale, old);
    const fs::path fresh = make(".glyphor-Fresh123.tmp", "being written");
    const fs::path locked = make(".glyphor-Locked12.tmp", "being written");
    fs::last_write_time(locked, old);
    const int holder = ::open(locked.c_str(), O_RDONLY);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    const fs::path lookalike = make(".glyphor-notours.txt", "user's");
    fs::last_write_time(lookalike, old);

    ASSERT_TRUE(replaceFileAtomically(dir_ / "target", "x", Durability::NoFlush));
    ::close(holder);
    EXPECT_EQ(names(), (std::vector<std::string>{".glyphor-Fresh123.tmp", ".glyphor-Locked12.tmp",
                                                 ".glyphor-notours.txt", "target"}));
}

// The descriptor open on FILE in this process; -1 when there is none.
int descriptorOn(const fs::path& file) {
    // Each entry links to the file its descriptor has open. Errors are ignored, so entries that
    // vanish while listing, such as the iterator's own descriptor, simply do not match.
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (fs::read_symlink(entry.path(), ec) == file) {
            return std::stoi(entry.path().filename().string());
        }
    }
    return -1;
}

TEST_F(FileIo, TemporaryFileHasOurPatternTheModeAskedAndIsNotInherited) {
    // The umask is set only around create: 0666 less 027 gives 0640 for the temporary file.
    const mode_t savedMask = ::umask(027);
    auto writer = AtomicFileWriter::create(dir_ / "picture.bmp", 0666);
    ::umask(savedMask);
    ASSERT_TRUE(writer) << writer.error().message;
    const std::vector<std::string> during = names();
    ASSERT_EQ(during.size(), 1u);
    const std::string& temp = during.front();
    EXPECT_TRUE(isAtomicTempName(temp)) << temp;
    EXPECT_EQ(temp.size(), std::string_view(".glyphor-XXXXXX.tmp").size()) << temp;
    EXPECT_EQ(fs::status(dir_ / temp).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read)
        << "0666 less the umask 027";

    // Close-on-exec, as the "flags" line of fdinfo shows it (octal).
    const int fd = descriptorOn(dir_ / temp);
    ASSERT_GE(fd, 0);
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
    std::string field;
    std::string flags;
    // Skips fields up to the "flags:" label; the word after it is the octal flag value.
    while (info >> field && field != "flags:") {
    }
    info >> flags;
    EXPECT_NE(std::stoul(flags, nullptr, 8) & O_CLOEXEC, 0u) << flags;

    ASSERT_TRUE(writer->commit(Durability::NoFlush));
    // On commit the target takes the temporary file's mode, which was set at create.
    EXPECT_EQ(fs::status(dir_ / "picture.bmp").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST_F(FileIo, StreamingWriterShowsNothingUntilCommitThenTheWholeFile) {
    const fs::path file = make("object", "old");
    auto writer = AtomicFileWriter::create(file, 0600);
    ASSERT_TRUE(writer) << writer.error().message;
    ASSERT_TRUE(writer->append("new "));
    ASSERT_TRUE(writer->append(std::string(100000, 'x')));
    EXPECT_EQ(readRegularFile(file, 10).value_or(""), "old");
    // 4 + 100000 bytes, counted before anything is visible at the target.
    EXPECT_EQ(writer->bytesWritten(), 100004u);
    ASSERT_TRUE(writer->commit(Durability::Flush));
    EXPECT_EQ(readRegularFile(file, 200000).value_or(""), "new " + std::string(100000, 'x'));
    EXPECT_EQ(names(), std::vector<std::string>{"object"});
    // After a commit the writer is spent and takes no more data.
    EXPECT_FALSE(writer->append("more"));
}

TEST_F(FileIo, DroppedStreamingWriterLeavesTheOldFileAndReplacesALinkItself) {
    const fs::path file = make("kept", "old");
    {
        auto writer = AtomicFileWriter::create(file);
        ASSERT_TRUE(writer);
        ASSERT_TRUE(writer->append("half"));
    }
    EXPECT_EQ(readRegularFile(file, 10).value_or(""), "old");
    EXPECT_EQ(names(), std::vector<std::string>{"kept"});

    // A link planted where the file goes is replaced, and what it points at stays untouched.
    const fs::path link = dir_ / "planted";
    // Unlike replaceFileAtomically, which writes through a link, the streaming writer replaces the
    // link itself with a regular file.
    fs::create_symlink(file, link);
    auto writer = AtomicFileWriter::create(link);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->append("mine"));
    ASSERT_TRUE(writer->commit(Durability::NoFlush));
    EXPECT_FALSE(fs::is_symlink(link));
    EXPECT_EQ(readRegularFile(link, 10).value_or(""), "mine");
    EXPECT_EQ(readRegularFile(file, 10).value_or(""), "old");
}

// An edit that appends TEXT to what is there.
FileEdit appending(std::string text) {
    // TEXT is captured by value, so the edit outlives its argument.
    return [text](std::string_view current) -> Result<std::optional<std::string>> {
        return std::optional<std::string>(std::string(current) + text);
    };
}

TEST_F(FileIo, LockedEditReadsEditsAndReplacesBesideTheLinksTarget) {
    fs::create_directory(dir_ / "real");
    const fs::path target = make("real/settings.ini", "a");
    fs::create_symlink("real/settings.ini", dir_ / "link.ini");
    ASSERT_TRUE(editFileUnderLock(dir_ / "link.ini", {}, appending("b")));
    EXPECT_EQ(readRegularFile(target, 10).value_or(""), "ab");
    EXPECT_TRUE(fs::is_symlink(dir_ / "link.ini"));
    // Writers through the link and to the file itself meet on one lock, beside the file.
    EXPECT_EQ(editLockPath(dir_ / "link.ini"), dir_ / "real/settings.ini.lock");
    EXPECT_EQ(editLockPath(target), dir_ / "real/settings.ini.lock");
    EXPECT_TRUE(fs::is_regular_file(dir_ / "real/settings.ini.lock"));
    EXPECT_FALSE(fs::exists(dir_ / "link.ini.lock"));

    // A new file gets the mode asked for.
    LockedEditOptions options;
    options.newFileMode = 0640;
    // A umask of 022 clears no bit of 0640, so the new file's mode is exactly what was asked for.
    const mode_t savedMask = ::umask(022);
    ASSERT_TRUE(editFileUnderLock(dir_ / "new.ini", options, appending("x")));
    ::umask(savedMask);
    EXPECT_EQ(readRegularFile(dir_ / "new.ini", 10).value_or(""), "x");
    EXPECT_EQ(fs::status(dir_ / "new.ini").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST_F(FileIo, LockedEditLeavesTheFileAloneWhenNothingChangesOrTheEditFails) {
    const fs::path file = make("kept.ini", "same");
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    const FileEdit unchanged = [](std::string_view current) -> Result<std::optional<std::string>> {
        return std::optional<std::string>(std::string(current));
    };
    const FileEdit nothing = [](std::string_view) -> Result<std::optional<std::string>> {
        return std::optional<std::string>();
    };
    const FileEdit failing = [](std::string_view) -> Result<std::optional<std::string>> {
        return glyphor::makeError(ErrorKind::Invalid, "no such key");
    };
    EXPECT_TRUE(editFileUnderLock(file, {}, unchanged));
    EXPECT_TRUE(editFileUnderLock(file, {}, nothing));
    const Result<void> failed = editFileUnderLock(file, {}, failing);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, ErrorKind::Invalid);
    EXPECT_EQ(failed.error().message, "no such key");
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    // A replace renames a new inode into place, so an unchanged inode shows the file was never
    // rewritten by any of the three edits.
    EXPECT_EQ(after.st_ino, before.st_ino) << "never replaced";
    EXPECT_EQ(readRegularFile(file, 10).value_or(""), "same");

    // Left alone, a missing file stays missing and gets no lock file either.
    LockedEditOptions leave;
    leave.ifMissing = IfMissing::LeaveAlone;
    bool called = false;
    const FileEdit watched = [&](std::string_view) -> Result<std::optional<std::string>> {
        called = true;
        return std::optional<std::string>("made");
    };
    // With LeaveAlone a missing file is not passed to the edit, and neither the file nor its lock
    // is created.
    EXPECT_TRUE(editFileUnderLock(dir_ / "absent.ini", leave, watched));
    EXPECT_FALSE(called);
    EXPECT_FALSE(fs::exists(dir_ / "absent.ini"));
    EXPECT_FALSE(fs::exists(dir_ / "absent.ini.lock"));
}

TEST_F(FileIo, LockedEditNeverReplacesWhatItCannotRead) {
    const fs::path huge = make("huge.ini", std::string(2000, 'x'));
    const fs::path fifo = dir_ / "fifo.ini";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directory(dir_ / "folder.ini");
    // A link planted where the lock file goes is not followed.
    const fs::path locked = make("locked.ini", "old");
    fs::create_symlink(dir_ / "elsewhere", dir_ / "locked.ini.lock");
    struct Case {
        fs::path file;
        ErrorKind kind;
    };
    // Every case fails before the edit runs: the file is over maxBytes, is not a regular file, or
    // its lock path is a planted link that must not be followed.
    const Case cases[] = {
        {huge, ErrorKind::TooLarge},
        {fifo, ErrorKind::NotRegularFile},
        {dir_ / "folder.ini", ErrorKind::NotRegularFile},
        {locked, ErrorKind::NotRegularFile},
    };
    LockedEditOptions options;
    options.maxBytes = 1000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file.string());
        bool called = false;
        const FileEdit watched = [&](std::string_view) -> Result<std::optional<std::string>> {
            called = true;
            return std::optional<std::string>("replaced");
        };
        const Result<void> edited = editFileUnderLock(c.file, options, watched);
        ASSERT_FALSE(edited);
        EXPECT_EQ(edited.error().kind, c.kind) << edited.error().message;
        EXPECT_NE(edited.error().message.find(c.file.filename().string()), std::string::npos)
            << edited.error().message;
        EXPECT_FALSE(called);
    }
    EXPECT_EQ(fs::file_size(huge), 2000u);
    EXPECT_TRUE(fs::is_fifo(fifo));
    EXPECT_EQ(readRegularFile(locked, 10).value_or(""), "old");
    // The planted lock link was not followed, so its target was never created.
    EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));
}

TEST(FileIoNames, TemporaryPatternIsNarrow) {
    // Six characters as made now, eight as earlier versions made them.
    EXPECT_TRUE(isAtomicTempName(".glyphor-AbC123.tmp"));
    EXPECT_TRUE(isAtomicTempName(".glyphor-AbCd1234.tmp"));
    // Near misses are rejected: five, seven or nine characters; no leading dot; a '/' or '-' among
    // the characters; the wrong extension; an empty middle; and an unrelated name.
    for (const char* other :
         {".glyphor-AbC12.tmp", ".glyphor-AbCd123.tmp", ".glyphor-AbCd12345.tmp",
          "glyphor-AbCd1234.tmp", ".glyphor-AbCd/234.tmp", ".glyphor-AbC-23.tmp",
          ".glyphor-AbCd1234.txt", ".glyphor-.tmp", "QRCode.bmp"}) {
        SCOPED_TRACE(other);
        EXPECT_FALSE(isAtomicTempName(other));
    }
}

} // namespace
