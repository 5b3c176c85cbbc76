/*
 * Checks that editFileUnderLock serialises read-modify-write edits made at once from several
 * threads, including edits reached through a symbolic link to the same file. Four writers start
 * together on a latch. Even-numbered writers edit the file by its own path and odd-numbered ones
 * through the link, and each appends its letter 25 times. Afterwards the file must hold exactly
 * 100 letters, 25 of each, and the link must still be a link.
 */
#include "glyphor/platform/file_io.h"
#include "temp_folder.h"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace glyphor::platform {
namespace {

namespace fs = std::filesystem;

// Each writer adds its letter many times, some through a link and some to the file itself: a
// lost update would lose a letter.
TEST(LockedEdit, ConcurrentWritersThroughLinksLoseNoUpdate) {
    testing::TempFolder folder("locked-edit");
    const fs::path file = folder / "counts.txt";
    // The link target is relative, so it resolves against the folder that holds the link.
    fs::create_symlink("counts.txt", folder / "link.txt");
    constexpr int kWriters = 4;
    constexpr int kEditsEach = 25;
    // What is under test is the lock; durability only makes it slower.
    LockedEditOptions unflushed;
    unflushed.durability = Durability::NoFlush;
    // Every writer arrives and waits here, so all four begin editing together and contend for the
    // lock.
    std::latch start(kWriters);
    std::vector<std::thread> writers;
    // One slot per writer, so each thread writes only its own element and no lock is needed;
    // untouched slots must test true for the check below to pass.
    std::vector<Result<void>> failures(kWriters, Result<void>());
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            start.arrive_and_wait();
            const fs::path path = w % 2 == 0 ? file : folder / "link.txt";
            const char letter = static_cast<char>('a' + w);
            for (int i = 0; i < kEditsEach; ++i) {
                Result<void> edited = editFileUnderLock(
                    path, unflushed,
                    [letter](std::string_view current) -> Result<std::optional<std::string>> {
                        // The edit works from what the file held once the lock was taken;
                        // returning a string asks for the file to become that text.
                        return std::optional<std::string>(std::string(current) + letter);
                    });
                if (!edited) {
                    // A writer stops at its first failure and keeps that result for the main
                    // thread to report.
                    failures[static_cast<std::size_t>(w)] = edited;
                    return;
                }
            }
        });
    }
    for (std::thread& writer : writers) {
        writer.join();
    }
    for (const Result<void>& failure : failures) {
        EXPECT_TRUE(failure) << failure.error().message;
    }
    // The read limit of 1000 bytes is well above the expected 4 * 25 = 100.
    const Result<std::string> text = readRegularFile(file, 1000);
    ASSERT_TRUE(text) << text.error().message;
    ASSERT_EQ(text->size(), std::size_t{kWriters * kEditsEach});
    for (int w = 0; w < kWriters; ++w) {
        EXPECT_EQ(std::count(text->begin(), text->end(), static_cast<char>('a' + w)), kEditsEach);
    }
    // Writes through the link must reach its target and must not replace the link with a regular
    // file.
    EXPECT_TRUE(fs::is_symlink(folder / "link.txt"));
}

} // namespace
} // namespace glyphor::platform
