/*
 * Checks that PreviewWriter, given a target file and a stream of QR module rows, leaves the file
 * holding the bitmap of the last rows handed over. symbol builds both the rows and the bitmap
 * bytes the encoder renders for them, so a test can compare the file with the expected bytes.
 * Flush is waited on with a time bound before each check. The tests also cover the destructor
 * writing what is still pending, a reader that must only ever see whole bitmaps, and a failed
 * write that LastError reports and a later write clears.
 */
#include "byte_files.h"
#include "glyphor/share/preview_writer.h"
#include "temp_folder.h"

#include <atomic>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <iterator>
#include <map>
#include <memory>
#include <string>

namespace glyphor::share {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using platform::testing::TempFolder;

// Symbol number n (its text says which), and the bitmap file the encoder renders for it.
struct Symbol {
    // Module rows copied out of the encoder, in the form Write takes.
    std::vector<qr::ModuleRow> rows;
    // The bitmap's bytes, to compare with the written file.
    std::string file;
};
Symbol symbol(int n) {
    auto encoder = std::make_unique<qr::CQrEncoder>();
    // The n '#' marks make the text of each number different.
    const std::u16string text = u"symbol " + std::u16string(static_cast<std::size_t>(n), u'#');
    EXPECT_TRUE(encoder->EncodeWideText(text.c_str()));
    Symbol s;
    s.rows.assign(encoder->ModuleRows().begin(), encoder->ModuleRows().end());
    // Sized to the largest bitmap, then cut to the byte count that RenderBitmap returns.
    std::vector<std::uint8_t> bytes(qr::kMaxBitmapBytes);
    bytes.resize(encoder->RenderBitmap(bytes));
    s.file.assign(bytes.begin(), bytes.end());
    return s;
}

// 140 hand-overs in a row must still end with the last one on disk and exactly one entry in the
// folder, so no other file is left behind.
TEST(PreviewWriter, TheFileEndsUpHoldingTheLastSymbolHandedOver) {
    TempFolder folder;
    PreviewWriter writer;
    writer.SetFile(folder.path() / "QRCode.bmp");
    for (int n = 1; n <= 140; ++n) {
        writer.Write(symbol(n).rows);
    }
    ASSERT_TRUE(writer.Flush(10s));
    EXPECT_EQ(platform::testing::readText(folder.path() / "QRCode.bmp"), symbol(140).file);
    EXPECT_EQ(writer.LastError(), "");
    // Nothing is left behind but the file.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 1);
}

TEST(PreviewWriter, WhatIsStillWaitingIsWrittenBeforeTheWriterGoes) {
    TempFolder folder;
    {
        // The writer goes out of scope without Flush, so its destructor must still write symbol 3.
        PreviewWriter writer;
        writer.SetFile(folder.path() / "QRCode.bmp");
        for (int n = 1; n <= 3; ++n) {
            writer.Write(symbol(n).rows);
        }
    }
    EXPECT_EQ(platform::testing::readText(folder.path() / "QRCode.bmp"), symbol(3).file);
}

// A program that reads the file while symbols keep coming sees whole bitmaps only, each one of
// a symbol handed over.
TEST(PreviewWriter, AReaderNeverSeesAPartialBitmap) {
    TempFolder folder;
    const fs::path file = folder.path() / "QRCode.bmp";
    // Maps each expected bitmap to its number, so the reader can spot any read that is not a
    // handed-over bitmap.
    std::map<std::string, int> handedOver;
    std::vector<Symbol> symbols;
    for (int n = 1; n <= 60; ++n) {
        symbols.push_back(symbol(n));
        handedOver[symbols.back().file] = n;
    }
    PreviewWriter writer;
    writer.SetFile(file);
    writer.Write(symbols[0].rows);
    // Flushed once so that the file exists and holds a whole bitmap before the reader starts.
    ASSERT_TRUE(writer.Flush(10s));

    std::atomic<bool> typing{true};
    auto reader = std::async(std::launch::async, [&] {
        int reads = 0;
        int unknown = 0;
        while (typing) {
            // Every read is checked, and unknown counts the reads that match no bitmap.
            unknown += handedOver.count(platform::testing::readText(file)) == 0 ? 1 : 0;
            ++reads;
        }
        return std::make_pair(reads, unknown);
    });
    for (std::size_t i = 1; i < symbols.size(); ++i) {
        writer.Write(symbols[i].rows);
        if (i % 10 == 0) {
            ASSERT_TRUE(writer.Flush(10s)); // some reach the disk while it reads
        }
    }
    ASSERT_TRUE(writer.Flush(10s));
    // The reader is stopped only after the last symbol is on disk, and wait_for bounds how long
    // the test waits for it.
    typing = false;
    ASSERT_EQ(reader.wait_for(30s), std::future_status::ready);
    const auto [reads, unknown] = reader.get();
    EXPECT_GT(reads, 0);
    EXPECT_EQ(unknown, 0);
    EXPECT_EQ(platform::testing::readText(file), symbols.back().file);
}

// A write into a folder that does not exist leaves an error naming the path, yet Flush still
// returns true.
TEST(PreviewWriter, AFailedWriteIsReportedAndFlushStillReturns) {
    TempFolder folder;
    PreviewWriter writer;
    writer.SetFile(folder.path() / "missing" / "QRCode.bmp");
    writer.Write(symbol(1).rows);
    ASSERT_TRUE(writer.Flush(10s));
    EXPECT_NE(writer.LastError().find("missing"), std::string::npos) << writer.LastError();

    // A folder that appears later takes the next symbol.
    fs::create_directories(folder.path() / "missing");
    writer.Write(symbol(2).rows);
    ASSERT_TRUE(writer.Flush(10s));
    // A successful write clears the earlier error.
    EXPECT_EQ(writer.LastError(), "");
    EXPECT_EQ(platform::testing::readText(folder.path() / "missing" / "QRCode.bmp"),
              symbol(2).file);
}

} // namespace
} // namespace glyphor::share
