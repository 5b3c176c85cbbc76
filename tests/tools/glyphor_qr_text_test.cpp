// glyphor-qr's levels, its terminal output and its Chinese, checked from outside: symbols read
// by zbar and ZXing-C++ in their default modes, terminal text parsed back into modules.
#include "bitmap_decoder.h"
#include "picture_checks.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

using glyphor::qr_export::testing::decodeWithZbar;
using glyphor::qr_export::testing::makeText;
using glyphor::qr_export::testing::MatrixRows;
using glyphor::qr_export::testing::matrixRowsFromText;
using glyphor::qr_export::testing::Outcome;

Outcome run(const std::string& command) {
    return glyphor::qr_export::testing::runCommand(command);
}

std::string tool() {
    return std::string("'") + GLYPHOR_QR_TOOL + "'";
}

// Single quotes for the shell, whatever the text holds.
std::string quoted(const std::string& text) {
    std::string out = "'";
    for (const char c : text) {
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

class GlyphorQrText : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("glyphor-qr-text-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

struct Format {
    char level = '?';
    int mask = -1;
};

// The format information as a reader finds it: both copies, unmasked and checked against each
// other; the level from its two bits (01 L, 00 M, 11 Q, 10 H).
std::optional<Format> readFormat(const MatrixRows& m) {
    const int n = static_cast<int>(m.size());
    auto at = [&](int r, int c) {
        return m[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)] == '1' ? 1 : 0;
    };
    int first = 0;
    int second = 0;
    // Bit i of the first copy runs down column 8 then along row 8; of the second, along row 8
    // from the right then up column 8 from the bottom.
    const int firstPlaces[15][2] = {{0, 8}, {1, 8}, {2, 8}, {3, 8}, {4, 8}, {5, 8}, {7, 8}, {8, 8},
                                    {8, 7}, {8, 5}, {8, 4}, {8, 3}, {8, 2}, {8, 1}, {8, 0}};
    for (int i = 0; i < 15; ++i) {
        first |= at(firstPlaces[i][0], firstPlaces[i][1]) << i;
        second |= (i < 8 ? at(8, n - 1 - i) : at(n - 15 + i, 8)) << i;
    }
    if (first != second) {
        return std::nullopt;
    }
    const int data = (first ^ 0x5412) >> 10;
    constexpr char kLevels[] = {'M', 'L', 'H', 'Q'};
    return Format{kLevels[data >> 3], data & 7};
}

// Full texts of Chinese and Latin (the UTF-8 designator in front) per level and version.
struct LevelCase {
    char level;
    int version;
    std::size_t bytes;
};
constexpr LevelCase kLevelCases[] = {
    {'L', 1, 16},    {'M', 1, 13},    {'Q', 1, 10},    {'H', 1, 6},
    {'L', 10, 270},  {'M', 10, 212},  {'Q', 10, 150},  {'H', 10, 118},
    {'L', 25, 1272}, {'M', 25, 996},  {'Q', 25, 714},  {'H', 25, 534},
    {'L', 40, 2952}, {'M', 40, 2330}, {'Q', 40, 1662}, {'H', 40, 1272},
};

TEST_F(GlyphorQrText, EveryLevelReadsBackInBothDecoders) {
    const fs::path png = dir_ / "level.png";
    for (const LevelCase& c : kLevelCases) {
        SCOPED_TRACE(std::string(1, c.level) + " version " + std::to_string(c.version));
        // Chinese from the first character, so that every text has the designator.
        const std::string text = "码" + makeText(c.bytes - 3);
        const std::string level = std::string(" -l ") + c.level + " ";
        const Outcome info = run(tool() + level + "--info " + quoted(text));
        const std::string expected = "version " + std::to_string(c.version) + " mask ";
        ASSERT_EQ(info.out.substr(0, expected.size()), expected);
        // One byte more needs the next version; at version 40 the designator gives way for it
        // (the bytes alone still fit), and a second byte more is too long.
        const Outcome more = run(tool() + level + "--info " + quoted(text + "."));
        const Outcome twoMore = run(tool() + level + "--info " + quoted(text + "..") + " 2>&1");
        if (c.version < 40) {
            EXPECT_EQ(more.out.substr(0, 8 + std::to_string(c.version + 1).size()),
                      "version " + std::to_string(c.version + 1))
                << more.out;
        } else {
            EXPECT_EQ(more.out.substr(0, expected.size()), expected) << more.out;
            EXPECT_EQ(twoMore.status, 1) << twoMore.out;
            EXPECT_EQ(
                run(tool() + level + "--eci --info " + quoted(text + ".") + " 2>/dev/null").status,
                1);
        }

        const Outcome matrix = run(tool() + level + "--matrix " + quoted(text));
        const auto format = readFormat(matrixRowsFromText(matrix.out));
        ASSERT_TRUE(format) << "the two copies of the format information differ";
        EXPECT_EQ(format->level, c.level);
        EXPECT_EQ(format->mask, std::stoi(info.out.substr(expected.size())));

        ASSERT_EQ(run(tool() + level + "-t png --scale 3 -o '" + png.string() + "' " + quoted(text))
                      .status,
                  0);
        EXPECT_EQ(decodeWithZbar(png), text);
        const auto zxing = glyphor::qr::testing::decodeBitmapFile(png);
        ASSERT_TRUE(zxing.decoded);
        EXPECT_EQ(zxing.text, text);
        EXPECT_EQ(zxing.ecLevel, std::string(1, c.level));
    }
    for (const char* wrong : {"-l X", "-l LL", "-l ''", "-l"}) {
        SCOPED_TRACE(wrong);
        EXPECT_EQ(run(tool() + " " + wrong + " abc 2>/dev/null").status, 2);
    }
    // What fits at H: 1273 bytes; more is too long there though it fits at L.
    EXPECT_EQ(run(tool() + " -l H --info " + std::string(1273, 'x')).status, 0);
    const Outcome tooLong = run(tool() + " -l h --info " + std::string(1274, 'x') + " 2>&1");
    EXPECT_EQ(tooLong.status, 1);
    EXPECT_NE(tooLong.out.find("at most 1273"), std::string::npos) << tooLong.out;
}

// Terminal text back into modules. UTF-8: two rows a line from half blocks; drawn halves are
// dark, or light when inverted. ANSI: one row a line, two spaces a module on a background
// colour (40 black, 47 white), reset at the end of every line.
MatrixRows parseUtf8(const std::string& text, bool invert) {
    MatrixRows rows;
    std::size_t lineStart = 0;
    while (lineStart < text.size()) {
        const std::size_t end = text.find('\n', lineStart);
        if (end == std::string::npos) {
            return {}; // every line ends with a line feed
        }
        std::string top;
        std::string bottom;
        for (std::size_t i = lineStart; i < end;) {
            int upper = 0;
            int lower = 0;
            if (text[i] == ' ') {
                i += 1;
            } else if (text.compare(i, 3, "\u2580") == 0) {
                upper = 1;
                i += 3;
            } else if (text.compare(i, 3, "\u2584") == 0) {
                lower = 1;
                i += 3;
            } else if (text.compare(i, 3, "\u2588") == 0) {
                upper = lower = 1;
                i += 3;
            } else {
                return {};
            }
            top += (upper != static_cast<int>(invert)) ? '1' : '0';
            bottom += (lower != static_cast<int>(invert)) ? '1' : '0';
        }
        rows.push_back(top);
        rows.push_back(bottom);
        lineStart = end + 1;
    }
    return rows;
}

MatrixRows parseAnsi(const std::string& text) {
    MatrixRows rows;
    std::string row;
    char colour = '?';
    for (std::size_t i = 0; i < text.size();) {
        if (text.compare(i, 5, "\x1b[40m") == 0 || text.compare(i, 5, "\x1b[47m") == 0) {
            colour = text[i + 3] == '0' ? '1' : '0';
            i += 5;
        } else if (text.compare(i, 2, "  ") == 0 && colour != '?') {
            row += colour;
            i += 2;
        } else if (text.compare(i, 5, "\x1b[0m\n") == 0) {
            rows.push_back(row);
            row.clear();
            colour = '?';
            i += 5;
        } else {
            return {};
        }
    }
    return row.empty() ? rows : MatrixRows{};
}

// The symbol with `quiet` light modules around it, as rows of '1' and '0'.
MatrixRows withQuietZone(const MatrixRows& symbol, int quiet) {
    const std::size_t side = symbol.size() + 2 * static_cast<std::size_t>(quiet);
    MatrixRows out(side, std::string(side, '0'));
    for (std::size_t r = 0; r < symbol.size(); ++r) {
        out[r + static_cast<std::size_t>(quiet)].replace(static_cast<std::size_t>(quiet),
                                                         symbol[r].size(), symbol[r]);
    }
    return out;
}

TEST_F(GlyphorQrText, TerminalTextParsesBackToTheSymbol) {
    struct Case {
        std::string options;
        int quiet;
    };
    const Case cases[] = {
        {"-t utf8", 4},
        {"-t utf8 --quiet-zone 0", 0},
        {"-t utf8 --quiet-zone 3 --invert", 3},
        {"--invert -t utf8", 4},
        {"-t ansi", 4},
        {"-t ansi --quiet-zone 1", 1},
        {"-t ansi -l H --quiet-zone 2", 2},
    };
    for (const std::string& text : {makeText(16), makeText(270)}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(text.size()) + " bytes: " + c.options);
            const std::string level = c.options.find("-l H") != std::string::npos ? "-l H " : "";
            const MatrixRows symbol =
                matrixRowsFromText(run(tool() + " " + level + "--matrix " + quoted(text)).out);
            const Outcome got = run(tool() + " " + c.options + " " + quoted(text));
            ASSERT_EQ(got.status, 0);
            const bool utf8 = c.options.find("utf8") != std::string::npos;
            MatrixRows parsed =
                utf8 ? parseUtf8(got.out, c.options.find("--invert") != std::string::npos)
                     : parseAnsi(got.out);
            MatrixRows expected = withQuietZone(symbol, c.quiet);
            if (utf8) {
                // An odd number of rows: the last line's lower half is margin, light.
                ASSERT_EQ(parsed.size(), expected.size() + 1);
                EXPECT_EQ(parsed.back(), std::string(expected.size(), '0'));
                parsed.pop_back();
            }
            EXPECT_EQ(parsed, expected);
        }
    }
    // Into a file with -o, byte for byte what standard output gets.
    const fs::path file = dir_ / "symbol.txt";
    ASSERT_EQ(run(tool() + " -t utf8 -o '" + file.string() + "' hello").status, 0);
    EXPECT_EQ(run("cat '" + file.string() + "'").out, run(tool() + " -t utf8 hello").out);
    // Options that do not apply to text, or to the type chosen, are wrong usage.
    for (const char* wrong : {"-t utf8 --scale 2", "-t ansi --invert", "-t png --invert",
                              "--invert", "-t utf8 --quiet-zone 65"}) {
        SCOPED_TRACE(wrong);
        EXPECT_EQ(run(tool() + " " + wrong + " abc 2>/dev/null").status, 2);
    }
}

// Texts typed with a Chinese input method, 5 to 140 characters, mixed with Latin letters and
// digits. Each is written without and with the UTF-8 designator (and by default, which must
// be "with" for all of them) and read by zbarimg and ZXing-C++ in their default modes. The
// table printed is the measurement behind the default; the test holds the default to "every
// reader right".
TEST_F(GlyphorQrText, ChineseTextsReadRightByDefault) {
    std::string repeated;
    for (int i = 0; i < 14; ++i) {
        repeated += "二维码测试ABCDE";
    }
    const std::string texts[] = {
        "你好，世界",
        "二维码测试ABCDE",
        "明天下午3点开会",
        "我的微信号是zenku2024",
        "今天天气很好，我们去公园散步吧。",
        "快递单号SF1234567890已签收",
        "请把文件发到我的邮箱abc@example.com",
        "会议改到3月15日上午10:30，地点在5楼会议室A",
        "订单号：20240315-8842，请在24小时内付款，谢谢！",
        "这个周末有空吗？一起去看电影《流浪地球2》吧",
        "Wi-Fi名称：Zenku_5G，密码：zk88886666",
        "输入法的候选词排序可以根据用户的使用习惯自动调整",
        "王小明 13800138000 北京市海淀区中关村大街1号",
        "我们的新版本v2.3."
        "1已经发布，修复了在Linux上无法切换皮肤的问题，欢迎大家下载试用并反馈意见。",
        "第一步打开设置，第二步选择“语言和输入法”，第三步把ZenkuPinyin设为默认输入法，最后重启电脑"
        "让设置生效。"
        "如果还有问题，请联系客服400-800-1234。",
        repeated,
    };
    struct Mode {
        const char* name;
        const char* option;
    };
    const Mode modes[] = {{"no ECI", "--no-eci"}, {"ECI", "--eci"}, {"default", ""}};
    const fs::path png = dir_ / "chinese.png";
    std::array<std::array<int, 2>, 3> wrong{}; // per mode: zbar, ZXing
    std::printf("%-8s %5s %6s  %-8s %-8s  text\n", "mode", "chars", "bytes", "zbar", "ZXing");
    for (const std::string& text : texts) {
        std::size_t characters = 0;
        for (const char c : text) {
            characters += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
        }
        ASSERT_GE(characters, 5U);
        ASSERT_LE(characters, 140U);
        for (std::size_t m = 0; m < std::size(modes); ++m) {
            SCOPED_TRACE(std::string(modes[m].name) + ": " + text);
            ASSERT_EQ(run(tool() + " " + modes[m].option + " -t png -o '" + png.string() + "' " +
                          quoted(text))
                          .status,
                      0);
            const bool zbarRight = decodeWithZbar(png) == text;
            const auto zxing = glyphor::qr::testing::decodeBitmapFile(png);
            ASSERT_TRUE(zxing.decoded);
            // The payload is the same bytes whatever the mode; only the reading may differ.
            EXPECT_EQ(std::string(zxing.bytes.begin(), zxing.bytes.end()), text);
            const bool zxingRight = zxing.text == text;
            wrong[m][0] += zbarRight ? 0 : 1;
            wrong[m][1] += zxingRight ? 0 : 1;
            std::size_t shown = std::min<std::size_t>(text.size(), 60);
            while (shown < text.size() &&
                   (static_cast<unsigned char>(text[shown]) & 0xC0) == 0x80) {
                --shown; // whole characters only
            }
            std::printf("%-8s %5zu %6zu  %-8s %-8s  %s%s\n", modes[m].name, characters, text.size(),
                        zbarRight ? "right" : "WRONG", zxingRight ? "right" : "WRONG",
                        text.substr(0, shown).c_str(), shown < text.size() ? "..." : "");
            if (m > 0) {
                EXPECT_TRUE(zbarRight);
                EXPECT_TRUE(zxingRight);
            }
        }
    }
    for (std::size_t m = 0; m < std::size(modes); ++m) {
        std::printf("%-8s wrong: zbar %d of %zu, ZXing %d of %zu\n", modes[m].name, wrong[m][0],
                    std::size(texts), wrong[m][1], std::size(texts));
    }
}

} // namespace
