// A long Chinese text shared for real: the symbol on the preview decodes (ZXing) to a signed
// address on the local storage service, and headless Chromium renders that page on a
// phone-sized screen with the text complete and wrapped.
#include "glyphor/platform/text.h"
#include "glyphor/skin/edit.h"
#include "longtext_environment.h"

#include <QImage>
#include <QPlainTextEdit>
#include <QProcess>
#include <QTest>
#include <gtest/gtest.h>
#include <regex>

namespace glyphor::ui {
namespace {

namespace fs = std::filesystem;
using testing::LongTextEnvironment;

[[maybe_unused]] ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new LongTextEnvironment);

constexpr int kPhoneWidth = 390;
constexpr int kPhoneHeight = 844;

// Chromium with everything that would reach out to the network switched off, in a fresh
// profile; returns what it printed (empty when it failed).
std::string chromium(const std::vector<std::string>& extra, const std::string& url) {
    testing::TempFolder profile("chromium");
    QStringList arguments = {"--headless",
                             "--no-sandbox",
                             "--disable-gpu",
                             "--disable-quic",
                             "--no-first-run",
                             "--disable-background-networking",
                             "--disable-component-update",
                             "--disable-sync",
                             "--hide-scrollbars",
                             QString::fromStdString("--user-data-dir=" + profile.path().string())};
    for (const std::string& e : extra) {
        arguments << QString::fromStdString(e);
    }
    arguments << QString::fromStdString(url);
    QProcess process;
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.start(GLYPHOR_CHROMIUM, arguments);
    if (!process.waitForFinished(120000) || process.exitCode() != 0) {
        ADD_FAILURE() << "chromium failed: " << process.readAllStandardError().toStdString();
        return {};
    }
    return process.readAllStandardOutput().toStdString();
}

// The text of the page's pre element as the browser parsed it, with character references
// resolved.
std::string renderedText(const std::string& dom) {
    const std::size_t open = dom.find("<pre>");
    const std::size_t close = dom.rfind("</pre>");
    if (open == std::string::npos || close == std::string::npos) {
        return {};
    }
    std::string text = dom.substr(open + 5, close - open - 5);
    // --dump-dom serialises the parsed tree: only these three are written as references.
    for (const auto& [from, to] :
         {std::pair<std::string, std::string>{"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}}) {
        std::size_t at = 0;
        while ((at = text.find(from, at)) != std::string::npos) {
            text.replace(at, from.size(), to);
            at += to.size();
        }
    }
    return text;
}

class PageOnAPhone : public testing::DialogTest {};

TEST_F(PageOnAPhone, ThePageShowsTheWholeTextWrappedOnAPhoneSizedScreen) {
    // A long Chinese text with markup and ampersands in it, as a user would paste it, beginning
    // with an empty line.
    QString text = QStringLiteral("\n");
    for (int i = 0; i < 60; ++i) {
        text += QStringLiteral("第%1段：长文本二维码把文字放进网页，手机扫一扫就能阅读。"
                               "<b>不是粗体</b> & <i>也不是斜体</i> &amp; 5 > 3 < 4\n")
                    .arg(i + 1);
    }
    click(u"btnLText");
    setLongText(text);
    click(u"btnBuild");
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return dlg_->GetShareState() == ShareState::Shared; }, 30000));
    const std::optional<std::string> url = preview();
    ASSERT_TRUE(url.has_value());
    ASSERT_EQ(*url, dlg_->GetShareUrl());
    EXPECT_TRUE(std::regex_search(*url, std::regex(R"(\?sign=MBOT:[^:]+:.+&time=\d+)"))) << *url;

    // The page as served holds the text escaped and complete.
    const testing::HttpAnswer served = testing::HttpGet(*url);
    ASSERT_EQ(served.status, 200);
    EXPECT_EQ(served.body.find("<b>"), std::string::npos);
    EXPECT_NE(served.body.find("&lt;b&gt;不是粗体&lt;/b&gt; &amp; &lt;i&gt;"), std::string::npos);

    // The browser shows exactly the characters typed.
    const std::string dom = chromium({"--dump-dom"}, *url);
    EXPECT_EQ(renderedText(dom), text.toStdString());

    // On a phone-sized screen the text wraps inside the page: many lines of text, nothing
    // running off the right edge.
    const fs::path shot = folder_ / "phone.png";
    chromium({"--window-size=" + std::to_string(kPhoneWidth) + "," + std::to_string(kPhoneHeight),
              "--screenshot=" + shot.string()},
             *url);
    const QImage image =
        QImage(QString::fromStdString(shot.string())).convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(image.width(), kPhoneWidth);
    int rowsWithText = 0;
    int inkAtTheEdge = 0;
    for (int y = 0; y < image.height(); ++y) {
        bool ink = false;
        for (int x = 0; x < image.width(); ++x) {
            const bool dark = qGray(image.pixel(x, y)) < 100;
            ink = ink || dark;
            inkAtTheEdge += (dark && x >= image.width() - 12) ? 1 : 0;
        }
        rowsWithText += ink ? 1 : 0;
    }
    EXPECT_GT(rowsWithText, kPhoneHeight / 3) << "the text fills the screen";
    EXPECT_EQ(inkAtTheEdge, 0) << "the text runs off the right edge";
    // Kept for a person to look at, and for the README's picture.
    if (const char* keep = std::getenv("GLYPHOR_KEEP_PHONE_SHOT")) {
        fs::copy_file(shot, keep, fs::copy_options::overwrite_existing);
    }
}

} // namespace
} // namespace glyphor::ui
