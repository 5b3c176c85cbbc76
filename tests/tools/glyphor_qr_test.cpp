// glyphor-qr driven as a user would: through its command line, with its files read back by
// independent decoders.
#include "bitmap_decoder.h"

#include <array>
#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <qrcodegen/qrcodegen.hpp>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

struct Outcome {
    int status = -1;
    std::string out;
};

// Runs a shell command line and returns its exit status and standard output.
Outcome run(const std::string& command) {
    Outcome result;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return result;
    }
    std::array<char, 4096> buffer;
    std::size_t n;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
        result.out.append(buffer.data(), n);
    }
    const int status = ::pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::string tool() {
    return std::string("'") + GLYPHOR_QR_TOOL + "'";
}

class GlyphorQr : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("glyphor-qr-tool-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

TEST_F(GlyphorQr, WritesAPictureThatZbarReadsBack) {
    const std::string text = "Glyphor 二维码 😀";
    const fs::path file = dir_ / "out.bmp";
    ASSERT_EQ(run(tool() + " -o '" + file.string() + "' '" + text + "'").status, 0);
    const Outcome decoded = run("zbarimg --quiet --raw '" + file.string() + "'");
    ASSERT_EQ(decoded.status, 0);
    EXPECT_EQ(decoded.out, text + "\n");
}

TEST_F(GlyphorQr, DefaultFileIsQRCodeBmpInTheWorkingFolder) {
    ASSERT_EQ(run("cd '" + dir_.string() + "' && " + tool() + " hello").status, 0);
    EXPECT_TRUE(fs::exists(dir_ / "QRCode.bmp"));
}

TEST_F(GlyphorQr, StandardInputIsTakenByteForByte) {
    const fs::path file = dir_ / "stdin.bmp";
    ASSERT_EQ(
        run("printf 'line one\\nline two\\n' | " + tool() + " -o '" + file.string() + "'").status,
        0);
    const auto read = glyphor::qr::testing::decodeBitmapFile(file);
    ASSERT_TRUE(read.decoded);
    EXPECT_EQ(std::string(read.bytes.begin(), read.bytes.end()), "line one\nline two\n");
}

TEST_F(GlyphorQr, MatrixWithAForcedMaskMatchesAnIndependentEncoder) {
    for (int mask = 0; mask < 8; ++mask) {
        SCOPED_TRACE(mask);
        const Outcome got = run(tool() + " --matrix --mask " + std::to_string(mask) +
                                " 'https://example.com/Zenku_obj.html'");
        ASSERT_EQ(got.status, 0);
        const std::string text = "https://example.com/Zenku_obj.html";
        const auto reference = qrcodegen::QrCode::encodeSegments(
            {qrcodegen::QrSegment::makeBytes(std::vector<std::uint8_t>(text.begin(), text.end()))},
            qrcodegen::QrCode::Ecc::LOW, 1, 40, mask, false);
        std::string expected;
        for (int y = 0; y < reference.getSize(); ++y) {
            for (int x = 0; x < reference.getSize(); ++x) {
                expected += reference.getModule(x, y) ? '1' : '0';
            }
            expected += '\n';
        }
        EXPECT_EQ(got.out, expected);
    }
    // Printing alone writes no picture.
    ASSERT_EQ(run("cd '" + dir_.string() + "' && " + tool() + " --matrix --info abc").status, 0);
    EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(GlyphorQr, AnswersAndExitStatuses) {
    const std::string longText(2954, 'x');
    struct Case {
        std::string arguments;
        int status;
        std::string out; // how standard output starts, or empty to skip
    };
    const Case cases[] = {
        {"--info abc", 0, "version 1 mask 2\n"},
        {"--info ''", 0, "version 1 mask 3\n"},
        {"--info --mask 5 abc", 0, "version 1 mask 5\n"},
        {"--info -- -o", 0, "version 1 mask "},
        {"--help", 0, ""},
        {"--info " + std::string(2953, 'x'), 0, "version 40 mask "},
        {"--info " + longText, 1, ""},
        {"-o '" + (dir_ / "missing" / "x.bmp").string() + "' abc", 1, ""},
        {"--mask 8 abc", 2, ""},
        {"--frobnicate abc", 2, ""},
        {"one two", 2, ""},
        {"-o", 2, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.substr(0, 60));
        const Outcome got = run(tool() + " " + c.arguments + " 2>/dev/null");
        EXPECT_EQ(got.status, c.status);
        EXPECT_EQ(got.out.substr(0, c.out.size()), c.out);
    }
    EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

} // namespace
