/*
 * Tests the typed shared-memory wrapper CSharingMemory and its sized variant SharedMemoryBlock,
 * inspecting objects through their names under /dev/shm. A created object must be readable by its
 * owner alone, sized to its record, zeroed, visible to a read-only opener, and removed when its
 * creator is destroyed, though not when a reader closes. A leftover object must be replaced, and
 * bad names or undersized objects refused.
 */
#include "glyphor/platform/shared_memory.h"

#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace glyphor::platform {
namespace {

namespace fs = std::filesystem;

// Fixed-layout record: the object's size must equal sizeof(Record).
struct Record {
    char text[64];
    unsigned value;
};

// Unique within the machine, so parallel runs do not meet.
std::string uniqueName(const char* what) {
    // The process id keeps simultaneous test runs from sharing an object.
    return std::string("glyphor-shm-test-") + what + "-" + std::to_string(getpid());
}

// glibc on Linux exposes shm_open names as files in /dev/shm.
fs::path visiblePath(const std::string& name) {
    return fs::path("/dev/shm") / name;
}

TEST(SharedMemory, CreatedObjectIsPrivateZeroedAndGoneAfterClose) {
    const std::string name = uniqueName("create");
    {
        CSharingMemory<Record> block;
        ASSERT_TRUE(block.create(name.c_str()));
        ASSERT_TRUE(block.isMapped());
        struct stat info {};
        ASSERT_EQ(stat(visiblePath(name).c_str(), &info), 0);
        // Owner read and write only.
        EXPECT_EQ(info.st_mode & 07777, 0600u);
        EXPECT_EQ(static_cast<std::size_t>(info.st_size), sizeof(Record));
        EXPECT_EQ(block.record()->value, 0u);

        // What one mapping writes, a reader elsewhere sees.
        std::strcpy(block.record()->text, "crash");
        block.record()->value = 7;
        CSharingMemory<Record> reader;
        ASSERT_TRUE(reader.openReadOnly(name));
        EXPECT_STREQ(reader.record()->text, "crash");
        EXPECT_EQ(reader.record()->value, 7u);
        // The name must outlive a reader's close; only the creator's destruction removes it.
        reader.close();
        EXPECT_TRUE(fs::exists(visiblePath(name))) << "a reader must not remove the name";
    }
    EXPECT_FALSE(fs::exists(visiblePath(name)));
}

TEST(SharedMemory, ReplacesOwnLeftoverWithAFreshObject) {
    // A process that died while reporting leaves its object behind, readable by anyone.
    const std::string name = uniqueName("leftover");
    // A leftover made by hand, readable by others and only 5 bytes long.
    const int fd = shm_open(("/" + name).c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    // fchmod sets 0644 regardless of the umask that shm_open's mode is subject to.
    ASSERT_EQ(fchmod(fd, 0644), 0);
    ASSERT_EQ(write(fd, "stale", 5), 5);
    close(fd);

    CSharingMemory<Record> block;
    ASSERT_TRUE(block.create(name.c_str()));
    struct stat info {};
    ASSERT_EQ(stat(visiblePath(name).c_str(), &info), 0);
    // create must not reuse the leftover as found: mode narrowed, size set to the record and
    // content zeroed.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(static_cast<std::size_t>(info.st_size), sizeof(Record));
    EXPECT_EQ(block.record()->text[0], '\0');
}

TEST(SharedMemory, RejectsBadNamesAndObjects) {
    CSharingMemory<Record> block;
    // Refused: null, empty, containing '/', and one character over kMaxSharedMemoryName.
    EXPECT_FALSE(block.create(nullptr));
    EXPECT_FALSE(block.create(""));
    EXPECT_FALSE(block.create("a/b"));
    EXPECT_FALSE(block.create(std::string(kMaxSharedMemoryName + 1, 'x').c_str()));
    EXPECT_FALSE(block.isMapped());

    const std::string missing = uniqueName("missing");
    auto opened = block.openReadOnly(missing);
    ASSERT_FALSE(opened);
    EXPECT_NE(opened.error().message.find("no shared-memory object named"), std::string::npos);

    const std::string small = uniqueName("small");
    SharedMemoryBlock smallBlock;
    // 10 bytes is smaller than sizeof(Record), so a typed read-only open must refuse it.
    ASSERT_TRUE(smallBlock.create(small.c_str(), 10));
    opened = block.openReadOnly(small);
    ASSERT_FALSE(opened);
    EXPECT_NE(opened.error().message.find("holds 10 bytes"), std::string::npos)
        << opened.error().message;
    // A failed open leaves nothing mapped.
    EXPECT_FALSE(block.isMapped());
}

} // namespace
} // namespace glyphor::platform
