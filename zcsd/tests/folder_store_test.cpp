/*
 * Tests FolderStore on a fresh temporary folder: each test opens a store at parent_/data in SetUp,
 * writes objects through put (two appends, then commit) and reads them back with one readAt sized
 * from the reader's info. The cases cover where keys land as files, that uploads stay invisible
 * until committed, that an open reader keeps its version, reuse of content by digest through the
 * .content index, and sweeping old files. The last test calls detail::fileNameFor directly, with
 * no store.
 */
#include "folder_store_p.h"
#include "glyphor/zcsd/folder_store.h"
#include "temp_folder.h"
#include "zcsd_client.h"

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <sys/file.h>

namespace fs = std::filesystem;
using namespace glyphor::zcsd;

namespace {

class FolderStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A failed open stops the test in SetUp, before its body runs, so the bodies may use
        // store_ freely.
        auto opened = FolderStore::open(parent_ / "data");
        ASSERT_TRUE(opened) << opened.error().message;
        store_ = std::move(*opened);
    }

    // The content is split at size / 2, so an odd size puts the extra byte in the second piece (11
    // bytes: 5 then 6); an empty content appends two empty pieces. A failing ASSERT here returns
    // from this helper only, and the calling test goes on.
    void put(const ObjectKey& key, const std::string& content) {
        auto writer = store_->put(key);
        ASSERT_TRUE(writer) << writer.error().message;
        // In two pieces, as a body arrives.
        ASSERT_TRUE((*writer)->append(content.substr(0, content.size() / 2)));
        ASSERT_TRUE((*writer)->append(content.substr(content.size() / 2)));
        ASSERT_TRUE((*writer)->commit());
    }
    // Nothing is returned when get failed, when it found no object (the reader it holds is null),
    // or when one readAt did not deliver the whole size.
    std::optional<std::string> read(const ObjectKey& key) {
        auto reader = store_->get(key);
        if (!reader || !*reader) {
            return std::nullopt;
        }
        std::string content((*reader)->info().sizeBytes, '\0');
        auto got = (*reader)->readAt(0, content.data(), content.size());
        if (!got || *got != content.size()) {
            return std::nullopt;
        }
        return content;
    }
    // The checksum is the oracle's text read as a base-10 number and narrowed to 32 bits.
    ContentDigest digestOf(const std::string& content) {
        return ContentDigest{oracle_.md5Hex(content), content.size(),
                             static_cast<std::uint32_t>(std::stoul(oracle_.checksum(content)))};
    }
    // Every non-directory entry at any depth, in the iterator's order.
    std::vector<fs::path> filesUnder(const fs::path& folder) {
        std::vector<fs::path> files;
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            if (!entry.is_directory()) {
                files.push_back(entry.path());
            }
        }
        return files;
    }

    glyphor::platform::testing::TempFolder folder_{"zcsd-store"};
    // Initialised from folder_, so folder_ must stay declared above it.
    const fs::path parent_ = folder_.path();
    std::unique_ptr<FolderStore> store_;
    zcsd_test::Oracle oracle_;
};

// Each key must map to root/BUCKET-FOLDER/FILE, with both names at most 255 bytes and not starting
// with '.', so no key can share a name with .content or a .glyphor-*.tmp file. The names include
// climbs out of the folder, a NUL, very long names, the temporary-file pattern and '~' beside its
// escaped form.
TEST_F(FolderStoreTest, EveryNameStaysInsideItsBucketFolder) {
    const std::string nul("a\0b", 3);
    const std::vector<std::pair<std::string, std::string>> names = {
        {"der-ador-02", "/page.html"},
        {"der-ador-02", "/.."},
        {"der-ador-02", "/."},
        {"der-ador-02", "/../../outside"},
        {"der-ador-02", "/a/../../b"},
        {"der-ador-02", "//"},
        {"der-ador-02", "/%2F"},
        {"der-ador-02", "/" + nul},
        {"der-ador-02", "/" + std::string(700, 'a')},
        {"der-ador-02", "/" + std::string(700, 'a') + "b"},
        {"der-ador-02", "/" + std::string(350, '\xE5')},
        {"der-ador-02", "/.glyphor-AbCd1234.tmp"},
        {"der-ador-02", "/~"},
        {"der-ador-02", "/%7E"},
        {"..", "/x"},
        {".", "/x"},
        {"../..", "/x"},
        {".content", "/x"},
        {nul, "/x"},
        {std::string(700, '/'), "/x"},
    };
    std::set<fs::path> files;
    for (const auto& [bucket, object] : names) {
        SCOPED_TRACE(zcsd_test::urlEscape(bucket) + " " + zcsd_test::urlEscape(object));
        const ObjectKey key{bucket, object};
        const fs::path file = store_->fileFor(key);
        EXPECT_EQ(file.parent_path().parent_path(), store_->root());
        for (const fs::path& part : {file.filename(), file.parent_path().filename()}) {
            EXPECT_LE(part.string().size(), 255u);
            EXPECT_NE(part.string().front(), '.');
        }
        put(key, "content of " + bucket + object);
        EXPECT_EQ(read(key), "content of " + bucket + object);
        files.insert(file);
    }
    // Distinct keys need distinct files: "/~" and "/%7E", for one, must not meet.
    EXPECT_EQ(files.size(), names.size()) << "two names share a file";
    // Nothing landed beside the data folder, or more than two levels into it.
    for (const fs::path& file : filesUnder(parent_)) {
        SCOPED_TRACE(file.string());
        const fs::path relative = fs::relative(file, parent_);
        EXPECT_EQ(relative.begin()->string(), "data");
        EXPECT_EQ(std::distance(relative.begin(), relative.end()), 3);
    }
}

// While a writer is open but uncommitted, head and get report no object; a writer dropped without
// commit leaves the earlier version in place and no file of its own.
TEST_F(FolderStoreTest, AnUploadIsInvisibleUntilCommittedAndDroppedOnesLeaveNothing) {
    const ObjectKey key{"b", "/o"};
    {
        auto writer = store_->put(key);
        ASSERT_TRUE(writer);
        ASSERT_TRUE((*writer)->append("first"));
        EXPECT_FALSE(*store_->head(key));
        EXPECT_FALSE(*store_->get(key));
        ASSERT_TRUE((*writer)->commit());
    }
    EXPECT_EQ(read(key), "first");
    {
        auto writer = store_->put(key);
        ASSERT_TRUE(writer);
        ASSERT_TRUE((*writer)->append("second, never committed"));
    }
    EXPECT_EQ(read(key), "first");
    auto info = store_->head(key);
    ASSERT_TRUE(info && *info);
    EXPECT_EQ((*info)->sizeBytes, 5u);
    // Only the object and its index entry: no temporary file was left behind.
    EXPECT_EQ(filesUnder(store_->root()).size(), 2u);
}

// The reader opened before the replacement and the removal still reads the first 10 bytes. A read
// that runs past the end returns the bytes that are left (2 from offset 8); a read at exactly the
// size returns 0. A second remove of the same key reports false.
TEST_F(FolderStoreTest, AReaderKeepsTheVersionItOpenedAndReadsRanges) {
    const ObjectKey key{"b", "/o"};
    put(key, "0123456789");
    auto opened = store_->get(key);
    ASSERT_TRUE(opened && *opened);
    std::unique_ptr<ObjectReader> reader = std::move(*opened);
    put(key, "replaced");
    ASSERT_TRUE(*store_->remove(key));
    EXPECT_FALSE(*store_->remove(key));

    char buffer[16] = {};
    auto got = reader->readAt(3, buffer, 4);
    ASSERT_TRUE(got);
    EXPECT_EQ(std::string(buffer, *got), "3456");
    got = reader->readAt(8, buffer, 16);
    ASSERT_TRUE(got);
    EXPECT_EQ(std::string(buffer, *got), "89");
    got = reader->readAt(10, buffer, 16);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, 0u);
    EXPECT_EQ(reader->info().sizeBytes, 10u);
}

// putExisting creates the key only when some live object holds content matching all three digest
// fields; a change to any one of them gives false and creates nothing.
TEST_F(FolderStoreTest, PutExistingCopiesOnlyContentSomeObjectStillHolds) {
    const std::string content(262144 + 17, 'p');
    const ContentDigest digest = digestOf(content);
    put({"b", "/a"}, content);

    ASSERT_TRUE(*store_->putExisting({"other", "/b"}, digest));
    EXPECT_EQ(read({"other", "/b"}), content);

    ContentDigest wrongSum = digest;
    wrongSum.checksum ^= 1;
    ContentDigest wrongSize = digest;
    wrongSize.sizeBytes += 1;
    ContentDigest wrongMd5 = digest;
    // The first hex digit is swapped for a different one, whichever it was.
    wrongMd5.md5Hex[0] = wrongMd5.md5Hex[0] == '0' ? '1' : '0';
    for (const ContentDigest& wrong : {wrongSum, wrongSize, wrongMd5}) {
        EXPECT_FALSE(*store_->putExisting({"b", "/none"}, wrong));
    }
    EXPECT_FALSE(*store_->head({"b", "/none"}));

    // The first holder is gone; the copy still holds the content.
    ASSERT_TRUE(*store_->remove({"b", "/a"}));
    // /a is gone, but the copy at other/b still holds the content; once every holder is removed,
    // /d cannot be made.
    ASSERT_TRUE(*store_->putExisting({"b", "/c"}, digest));
    ASSERT_TRUE(*store_->remove({"other", "/b"}));
    ASSERT_TRUE(*store_->remove({"b", "/c"}));
    EXPECT_FALSE(*store_->putExisting({"b", "/d"}, digest));
    EXPECT_FALSE(*store_->head({"b", "/d"}));

    // An index entry that names a holder outside the store is not followed.
    put({"b", "/a"}, content);
    // The index entry for this digest is rewritten to a relative path that leaves the store;
    // putExisting must refuse it.
    std::ofstream(store_->root() / ".content" / detail::indexNameFor(digest), std::ios::trunc)
        << "../../etc/passwd";
    EXPECT_FALSE(*store_->putExisting({"b", "/e"}, digest));
}

// The two aged objects make the count of 2; the aged temporary file and every index entry go as
// well (new's entry was aged too, so .content ends empty). The temporary file held under an
// exclusive flock stays.
TEST_F(FolderStoreTest, SweepRemovesWhatIsOlderThanTheCutoffAndSparesLiveWriters) {
    // The cutoff is on the system clock; the file times are set on the filesystem clock.
    const auto now = std::chrono::system_clock::now();
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(2);
    put({"b", "/old"}, "old page");
    put({"b", "/new"}, "new page");
    put({"c", "/old2"}, "another old page");
    fs::last_write_time(store_->fileFor({"b", "/old"}), old);
    fs::last_write_time(store_->fileFor({"c", "/old2"}), old);
    for (const auto& entry : fs::directory_iterator(store_->root() / ".content")) {
        fs::last_write_time(entry.path(), old);
    }
    const fs::path stale = store_->root() / "b" / ".glyphor-Stale123.tmp";
    const fs::path busy = store_->root() / "b" / ".glyphor-Busy1234.tmp";
    std::ofstream(stale) << "half an upload";
    std::ofstream(busy) << "an upload going on";
    fs::last_write_time(stale, old);
    fs::last_write_time(busy, old);
    const int holder = ::open(busy.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);

    auto removed = store_->sweep(now - std::chrono::hours(1));
    ::close(holder);
    ASSERT_TRUE(removed);
    EXPECT_EQ(*removed, 2u);
    EXPECT_FALSE(*store_->head({"b", "/old"}));
    EXPECT_FALSE(*store_->head({"c", "/old2"}));
    EXPECT_EQ(read({"b", "/new"}), "new page");
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(busy));
    EXPECT_TRUE(fs::is_empty(store_->root() / ".content"));
}

// Only a leading '.' is escaped (".." gives "%2E."), and '%' itself is escaped, so "a/b" and
// "a%2Fb" stay apart. Long names of any fill come out within 255 bytes and distinct from one
// another.
TEST(FolderStoreNames, EscapedNamesAreDistinctAndFitAFileName) {
    struct Case {
        std::string name;
        std::string file;
    };
    const Case cases[] = {
        {"page.html", "page.html"}, {"..", "%2E."}, {".hidden", "%2Ehidden"},      {"a/b", "a%2Fb"},
        {"a%2Fb", "a%252Fb"},       {"~", "%7E"},   {std::string("\0", 1), "%00"}, {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(detail::fileNameFor(c.name), c.file);
    }
    std::set<std::string> seen;
    for (std::size_t length : {66u, 67u, 68u, 200u, 700u, 2047u}) {
        for (char fill : {'a', '/', '\xE5'}) {
            const std::string file = detail::fileNameFor(std::string(length, fill));
            EXPECT_LE(file.size(), 255u);
            EXPECT_TRUE(seen.insert(file).second) << file;
        }
    }
}

} // namespace
