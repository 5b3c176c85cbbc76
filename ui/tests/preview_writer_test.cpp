/*
 * Tests PreviewWriter, which takes pictures through Write, puts them into the file named by
 * SetFile, and is waited on with Flush. Each test makes a throwaway folder, hands over pictures
 * whose bytes all equal their number, and reads the file back to see which picture landed. The
 * tests check that the last picture wins, that pending pictures are written when the writer is
 * destroyed, that a reader running alongside sees only complete pictures, and that a failed write
 * sets LastError without stopping Flush from returning.
 */
#include "preview_writer_p.h"

#include <atomic>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <iterator>
#include <random>
#include <set>
#include <string>

namespace glyphor::ui::detail {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class TempFolder {
public:
    TempFolder() {
        // Two random numbers in the folder name keep runs at the same time from sharing a folder.
        std::random_device random;
        path_ = fs::temp_directory_path() /
                ("glyphor-writer-" + std::to_string(random()) + std::to_string(random()));
        fs::create_directories(path_);
    }
    ~TempFolder() {
        // The error_code overload keeps a failed cleanup from throwing out of the destructor.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

std::string readFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Picture number n: a preview-sized file whose every byte tells which picture it is.
std::vector<std::uint8_t> picture(int n, std::size_t bytes = 300000) {
    return std::vector<std::uint8_t>(bytes, static_cast<std::uint8_t>(n));
}

TEST(PreviewWriter, TheFileEndsUpHoldingTheLastPictureHandedOver) {
    TempFolder folder;
    PreviewWriter writer;
    writer.SetFile(folder.path() / "QRCode.bmp");
    for (int n = 1; n <= 140; ++n) {
        // Sizes run from 1001 to 1140 bytes, so an earlier picture or a mix would also differ in
        // length; picture 140 is 1140 bytes of value 140.
        writer.Write(picture(n, 1000 + static_cast<std::size_t>(n)));
    }
    ASSERT_TRUE(writer.Flush(10s));
    const std::string file = readFile(folder.path() / "QRCode.bmp");
    EXPECT_EQ(file, std::string(1140, static_cast<char>(140)));
    EXPECT_EQ(writer.LastError(), "");
    // Nothing is left behind but the file.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 1);
}

TEST(PreviewWriter, WhatIsStillWaitingIsWrittenBeforeTheWriterGoes) {
    TempFolder folder;
    {
        PreviewWriter writer;
        writer.SetFile(folder.path() / "QRCode.bmp");
        for (int n = 1; n <= 3; ++n) {
            writer.Write(picture(n));
        }
    }
    // No Flush was called, so destroying the writer alone must have put picture 3 on disk.
    EXPECT_EQ(readFile(folder.path() / "QRCode.bmp"), std::string(300000, '\3'));
}

// A program that reads the file while pictures keep coming sees whole pictures only, each one
// of those handed over.
TEST(PreviewWriter, AReaderNeverSeesAPartialPicture) {
    TempFolder folder;
    const fs::path file = folder.path() / "QRCode.bmp";
    PreviewWriter writer;
    writer.SetFile(file);
    writer.Write(picture(1));
    // Flushing the first picture before the reader starts means the file already exists when it is
    // first read.
    ASSERT_TRUE(writer.Flush(10s));

    std::atomic<bool> typing{true};
    auto reader = std::async(std::launch::async, [&] {
        std::set<int> seen;
        int bad = 0;
        while (typing) {
            const std::string bytes = readFile(file);
            // A read counts as whole only at exactly preview size with every byte equal to the
            // first; a missing or empty file fails the size check before front is touched.
            const bool whole = bytes.size() == 300000 &&
                               bytes.find_first_not_of(bytes.front()) == std::string::npos;
            bad += whole ? 0 : 1;
            if (whole) {
                seen.insert(static_cast<unsigned char>(bytes.front()));
            }
        }
        return std::make_pair(bad, seen.size());
    });
    for (int n = 2; n <= 60; ++n) {
        writer.Write(picture(n));
        if (n % 10 == 0) {
            ASSERT_TRUE(writer.Flush(10s)); // some pictures reach the disk while it reads
        }
    }
    ASSERT_TRUE(writer.Flush(10s));
    typing = false;
    ASSERT_EQ(reader.wait_for(30s), std::future_status::ready);
    const auto [bad, distinct] = reader.get();
    EXPECT_EQ(bad, 0);
    // The reader may miss intermediate pictures, so only one distinct picture is required.
    EXPECT_GE(distinct, 1u);
    EXPECT_EQ(readFile(file), std::string(300000, static_cast<char>(60)));
}

TEST(PreviewWriter, AFailedWriteIsReportedAndFlushStillReturns) {
    TempFolder folder;
    PreviewWriter writer;
    // The missing subfolder does not exist, so this write fails and the error text should name
    // that path.
    writer.SetFile(folder.path() / "missing" / "QRCode.bmp");
    writer.Write(picture(1, 100));
    ASSERT_TRUE(writer.Flush(10s));
    EXPECT_NE(writer.LastError().find("missing"), std::string::npos) << writer.LastError();

    // A folder that appears later takes the next picture.
    fs::create_directories(folder.path() / "missing");
    writer.Write(picture(2, 100));
    ASSERT_TRUE(writer.Flush(10s));
    // A later successful write clears the earlier error.
    EXPECT_EQ(writer.LastError(), "");
    EXPECT_EQ(readFile(folder.path() / "missing" / "QRCode.bmp"), std::string(100, '\2'));
}

} // namespace
} // namespace glyphor::ui::detail
