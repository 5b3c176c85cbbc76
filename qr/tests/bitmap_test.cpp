/*
 * Tests for CQrEncoder's bitmap output. Each test gets its own empty temporary folder, encodes
 * text or bytes, calls WriteBitmapFile and reads the result back with readBytes. They check the
 * header and pixel layout against Module() for several versions, and that two path forms give the
 * same bytes. They also check that a failed encode or a failed write leaves the old file unchanged
 * and no leftovers in the folder, that only regular files are replaced, and that a concurrent
 * reader only ever sees whole pictures. Tests that need another user or a file-size limit run the
 * write in a forked child.
 */
#include "byte_files.h"
#include "glyphor/qr/qr_encoder.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace glyphor::qr {
namespace {

namespace fs = std::filesystem;

// Reads a little-endian 32-bit field at byte offset at. The top byte is cast before its shift
// because a byte promotes to int, and shifting a value of 128 or more left by 24 would overflow
// int.
std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) |
           (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

class Bitmap : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and test name keep concurrent runs and different tests out of each
        // other's folders. Removing the folder first drops leftovers of an earlier crashed run.
        dir_ = fs::temp_directory_path() /
               ("glyphor-bmp-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        // Write permission is restored first because UnwritableTargetsFailWithoutPartialFiles
        // leaves the folder read-only, and remove_all cannot delete entries from such a folder.
        fs::permissions(dir_, fs::perms::owner_all);
        fs::remove_all(dir_);
    }
    // Everything in the folder but the named files: leftovers of a failed write.
    std::vector<fs::path> strayFiles(std::initializer_list<const char*> expected) const {
        std::vector<fs::path> stray;
        for (const auto& entry : fs::directory_iterator(dir_)) {
            if (std::find(expected.begin(), expected.end(), entry.path().filename()) ==
                expected.end()) {
                stray.push_back(entry.path());
            }
        }
        return stray;
    }
    // Runs check in a child process (dropping root first where asked, since root writes into
    // any folder) and returns whether it exited 0.
    static bool inChild(bool dropRoot, const std::function<bool()>& check) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            // setgid must come before setuid, since after giving up root the process may no longer
            // change its group. Exit code 3 makes inChild return false, so the test fails instead
            // of running its check as root.
            if (dropRoot && ::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
                ::_exit(3);
            }
            ::_exit(check() ? 0 : 1);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        // A child killed by a signal is not WIFEXITED, so it counts as failure.
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    fs::path dir_;
    std::unique_ptr<CQrEncoder> encoder_ = std::make_unique<CQrEncoder>();
};

TEST_F(Bitmap, LayoutFollowsTheVersion) {
    struct Case {
        std::size_t length;
        int version;
        std::uint32_t width;
        std::uint32_t stride;
        std::uint32_t fileBytes;
    };
    // Example for the first case: 3 bytes give version 1 (21 modules) drawn 315 pixels wide, 15
    // per module. 3 bytes per pixel give 945, padded to a stride of 948. The file is 54 + 948 *
    // 315 = 298674 bytes. Version 40 (177 modules) gets one pixel per module: stride 532, file
    // 94218.
    const Case cases[] = {{3, 1, 315, 948, 298674},    {20, 2, 300, 900, 270054},
                          {40, 3, 319, 960, 306294},   {2953, 40, 177, 532, 94218},
                          {250, 10, 285, 856, 244014}, {1400, 27, 250, 752, 188054},
                          {2400, 36, 161, 484, 77978}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        ASSERT_TRUE(encoder_->EncodeBytes(std::vector<std::uint8_t>(c.length, 'q')));
        ASSERT_EQ(encoder_->Version(), c.version);
        const fs::path file = dir_ / "QRCode.bmp";
        ASSERT_TRUE(encoder_->WriteBitmapFile(file));
        const auto b = glyphor::platform::testing::readBytes(file);
        ASSERT_EQ(b.size(), c.fileBytes);
        EXPECT_EQ(b[0], 'B');
        EXPECT_EQ(b[1], 'M');
        EXPECT_EQ(le32(b, 2), c.fileBytes);
        EXPECT_EQ(le32(b, 6), 0u);
        // The pixel data starts right after the 14-byte file header and the 40-byte info header.
        EXPECT_EQ(le32(b, 10), 54u);
        EXPECT_EQ(le32(b, 14), 40u);
        EXPECT_EQ(le32(b, 18), c.width);
        // A negative height stores rows top-down, so row y of the file is module row y / p.
        EXPECT_EQ(static_cast<std::int32_t>(le32(b, 22)), -static_cast<std::int32_t>(c.width));
        EXPECT_EQ(b[26] | (b[27] << 8), 1);
        EXPECT_EQ(b[28] | (b[29] << 8), 24);
        // The six fields from offset 30 to 53 must all be zero.
        for (std::size_t at = 30; at < 54; at += 4) {
            EXPECT_EQ(le32(b, at), 0u) << "header field at " << at;
        }
        // No quiet zone: the top-left pixel is the finder's dark corner.
        EXPECT_EQ(b[54] | b[55] | b[56], 0);
        // Every pixel is black or white and follows its module; padding is white.
        const int p = kMaxPicturePixels / encoder_->Size();
        int wrong = 0;
        for (std::uint32_t y = 0; y < c.width; ++y) {
            const std::size_t row = 54 + y * c.stride;
            for (std::uint32_t x = 0; x < c.width; ++x) {
                const bool dark =
                    encoder_->Module(static_cast<int>(y) / p, static_cast<int>(x) / p);
                for (int k = 0; k < 3; ++k) {
                    // All three colour bytes of the pixel are checked.
                    wrong += b[row + 3 * x + static_cast<std::size_t>(k)] != (dark ? 0x00 : 0xFF);
                }
            }
            // Each row is padded up to a multiple of 4 bytes.
            for (std::uint32_t k = 3 * c.width; k < c.stride; ++k) {
                wrong += b[row + k] != 0xFF;
            }
        }
        EXPECT_EQ(wrong, 0);
    }
}

TEST_F(Bitmap, TwoPathsGetIdenticalFilesAndUtf16PathsWork) {
    ASSERT_TRUE(encoder_->EncodeWideText(u"same picture twice"));
    const fs::path first = dir_ / "first.bmp";
    // A non-ASCII name passed as a char16_t string covers the UTF-16 overload of WriteBitmapFile.
    const std::u16string second = (dir_ / "第二.bmp").u16string();
    ASSERT_TRUE(encoder_->WriteBitmapFile(first));
    ASSERT_TRUE(encoder_->WriteBitmapFile(second.c_str()));
    EXPECT_EQ(glyphor::platform::testing::readBytes(first),
              glyphor::platform::testing::readBytes(fs::path(second)));
    EXPECT_TRUE(strayFiles({"first.bmp", "第二.bmp"}).empty());
}

TEST_F(Bitmap, FailedEncodeLeavesThePreviousBitmapUntouched) {
    const fs::path file = dir_ / "QRCode.bmp";
    ASSERT_TRUE(encoder_->EncodeWideText(u"previous"));
    ASSERT_TRUE(encoder_->WriteBitmapFile(file));
    const auto before = glyphor::platform::testing::readBytes(file);

    // One byte over capacity fails before the stored symbol is replaced.
    EXPECT_FALSE(encoder_->EncodeBytes(std::vector<std::uint8_t>(kMaxDataBytes + 1, 'x')));
    EXPECT_EQ(glyphor::platform::testing::readBytes(file), before);
    // The record still holds the previous symbol, so writing again gives the same file.
    ASSERT_TRUE(encoder_->WriteBitmapFile(file));
    EXPECT_EQ(glyphor::platform::testing::readBytes(file), before);
}

TEST_F(Bitmap, UnwritableTargetsFailWithoutPartialFiles) {
    ASSERT_TRUE(encoder_->EncodeWideText(u"nowhere to go"));
    EXPECT_FALSE(encoder_->WriteBitmapFile(dir_ / "missing" / "QRCode.bmp"));
    EXPECT_FALSE(encoder_->WriteBitmapFile(u""));
    EXPECT_FALSE(encoder_->WriteBitmapFile(dir_)); // a folder where the file should be
    // An empty expected list means nothing at all may remain in the folder.
    EXPECT_TRUE(strayFiles({}).empty());

    // A folder without write permission; checked as an ordinary user.
    const fs::path file = dir_ / "QRCode.bmp";
    ASSERT_TRUE(encoder_->WriteBitmapFile(file));
    const auto before = glyphor::platform::testing::readBytes(file);
    // Owner write permission is removed; the file itself stays readable.
    fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                              fs::perms::group_exec | fs::perms::others_read |
                              fs::perms::others_exec);
    ASSERT_TRUE(encoder_->EncodeWideText(u"another text"));
    // The forked child writes with its own copy of the encoder. It reports success only when the
    // write is refused, which root would not be without dropping privileges.
    EXPECT_TRUE(inChild(true, [&] { return !encoder_->WriteBitmapFile(file); }));
    EXPECT_EQ(glyphor::platform::testing::readBytes(file), before);
    EXPECT_TRUE(strayFiles({"QRCode.bmp"}).empty());
}

TEST_F(Bitmap, ReplacesOnlyRegularFilesWithShortTemporaryNames) {
    ASSERT_TRUE(encoder_->EncodeWideText(u"only into files"));
    const fs::path fifo = dir_ / "fifo.bmp";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_symlink(fifo, dir_ / "to-fifo.bmp");
    const fs::path real = dir_ / "real.bmp";
    std::ofstream(real) << "old";
    fs::create_symlink(real, dir_ / "to-real.bmp");
    // The name is valid, so the temporary file beside it must be too.
    const std::string longest(255, 'q');
    // Left by a writer that was killed an hour ago.
    const fs::path stale = dir_ / ".glyphor-Stale123.tmp";
    std::ofstream(stale) << "half a picture";
    fs::last_write_time(stale, fs::file_time_type::clock::now() - std::chrono::hours(1));

    struct Case {
        fs::path target;
        bool written;
    };
    const Case cases[] = {
        {fifo, false},
        {dir_ / "to-fifo.bmp", false},
        {dir_ / "to-real.bmp", true},
        {dir_ / longest, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target.filename().string().substr(0, 20));
        // The FIFO and the link to it are refused. The link to real.bmp writes into real.bmp and
        // keeps the link in place.
        EXPECT_EQ(encoder_->WriteBitmapFile(c.target, WriteDurability::NoFlush), c.written);
    }
    EXPECT_TRUE(fs::is_fifo(fifo));
    EXPECT_TRUE(fs::is_symlink(dir_ / "to-real.bmp"));
    EXPECT_EQ(glyphor::platform::testing::readBytes(real),
              glyphor::platform::testing::readBytes(dir_ / longest));
    // The same size as the version 1 case above: 15 ASCII bytes still fit version 1.
    EXPECT_EQ(glyphor::platform::testing::readBytes(real).size(), 298674u);
    // The stale temporary file is not in the list, so one of the writes must have removed it.
    EXPECT_TRUE(strayFiles({"fifo.bmp", "to-fifo.bmp", "real.bmp", "to-real.bmp", longest.c_str()})
                    .empty());
}

TEST_F(Bitmap, WriteThatFailsHalfwayKeepsTheOldFile) {
    const fs::path file = dir_ / "QRCode.bmp";
    ASSERT_TRUE(encoder_->EncodeWideText(u"old"));
    ASSERT_TRUE(encoder_->WriteBitmapFile(file));
    const auto before = glyphor::platform::testing::readBytes(file);
    ASSERT_TRUE(encoder_->EncodeWideText(u"new text that never lands"));
    // The file-size limit makes the write stop after 4096 bytes, like a full disk.
    EXPECT_TRUE(inChild(false, [&] {
        // With SIGXFSZ ignored, crossing the limit makes the write fail with an error instead of
        // killing the child, which inChild would count as failure.
        std::signal(SIGXFSZ, SIG_IGN);
        // The new picture is far larger than 4096 bytes, so the limit always stops the write
        // partway.
        const rlimit limit{4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        return !encoder_->WriteBitmapFile(file);
    }));
    EXPECT_EQ(glyphor::platform::testing::readBytes(file), before);
    EXPECT_TRUE(strayFiles({"QRCode.bmp"}).empty());
}

TEST_F(Bitmap, ReadersNeverSeeAHalfWrittenFile) {
    const fs::path file = dir_ / "QRCode.bmp";
    auto other = std::make_unique<CQrEncoder>();
    ASSERT_TRUE(encoder_->EncodeWideText(u"first picture"));
    // 2000 bytes need a higher version, which gets fewer pixels per module and a smaller file.
    ASSERT_TRUE(other->EncodeBytes(std::vector<std::uint8_t>(2000, 'z'))); // a smaller file
    ASSERT_TRUE(encoder_->WriteBitmapFile(file));
    const auto a = glyphor::platform::testing::readBytes(file);
    ASSERT_TRUE(other->WriteBitmapFile(dir_ / "b.bmp"));
    const auto b = glyphor::platform::testing::readBytes(dir_ / "b.bmp");
    // With different sizes, a mixture of the two pictures cannot match either of them.
    ASSERT_NE(a.size(), b.size());

    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!done) {
            const auto seen = glyphor::platform::testing::readBytes(file);
            // Any content other than exactly a or b counts as torn.
            torn += seen != a && seen != b;
            ++reads;
        }
    });
    for (int i = 0; i < 200; ++i) {
        // Odd passes write the first picture and even passes the second, so the file flips 200
        // times while the reader runs.
        ASSERT_TRUE((i % 2 ? encoder_.get() : other.get())->WriteBitmapFile(file));
    }
    done = true;
    reader.join();
    // At least one read must have happened, or a torn count of zero would prove nothing.
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(torn.load(), 0);
}

} // namespace
} // namespace glyphor::qr
