// The window base on a real X server (Xvfb, started by the test command) with a compositing
// manager, judged by what a screenshot taken by another program shows.
#include "ui_test_support.h"

#include <QProcess>
#include <QTest>
#include <cstdlib>
#include <gtest/gtest.h>

namespace glyphor::ui {
namespace {

using testing::ResourceFolder;
using testing::TestWindow;

constexpr QRgb kWindowColour = 0xFF3366CC;
constexpr int kMargin = 20;

constexpr char kSkin[] =
    R"(<Window size="200,120" caption="30" layered="true" layeredimage="shadow.png"
        layeredoffset="20,20,20,20" layeredcorner="0,0,0,0">
  <Container bkcolor="#FF3366CC" />
</Window>)";

// Channels within a few steps of each other (screenshots of blended pixels round).
bool near(QRgb a, QRgb b, int tolerance = 6) {
    return std::abs(qRed(a) - qRed(b)) <= tolerance &&
           std::abs(qGreen(a) - qGreen(b)) <= tolerance &&
           std::abs(qBlue(a) - qBlue(b)) <= tolerance;
}

class WindowOnX : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr) {
            GTEST_FAIL() << "no DISPLAY: run this test through xvfb-run (ctest does)";
        }
        testing::app();
        compositor_.setProcessChannelMode(QProcess::ForwardedChannels);
        compositor_.start(GLYPHOR_XCOMPMGR, {});
        ASSERT_TRUE(compositor_.waitForStarted(10000));
        folder_.write("xvfb.xml", kSkin);
        // The companion's picture: black at half opacity, so the margin shows a darkened
        // desktop if and only if its alpha reaches the screen.
        folder_.solid("shadow.png", "#00000080", 32, 32);
    }
    void TearDown() override {
        compositor_.terminate();
        compositor_.waitForFinished(10000);
    }

    QImage screenshot() {
        const std::string file = (folder_ / "shot.png").string();
        if (!testing::run(GLYPHOR_IMPORT, {"-window", "root", file})) {
            return {};
        }
        return QImage(QString::fromStdString(file)).convertToFormat(QImage::Format_RGB32);
    }
    // Waits, by taking screenshots, until check accepts one; returns the last one taken.
    QImage screenshotWhen(const std::function<bool(const QImage&)>& check) {
        QImage shot;
        // The caller judges the last screenshot itself, so a time-out needs no report here.
        (void)QTest::qWaitFor(
            [&] {
                QCoreApplication::processEvents();
                shot = screenshot();
                return !shot.isNull() && check(shot);
            },
            15000);
        return shot;
    }
    std::string visibleWindows(const std::string& name) {
        return testing::output(GLYPHOR_XDOTOOL, {"search", "--onlyvisible", "--name", name});
    }

    QProcess compositor_;
    ResourceFolder folder_;
};

TEST_F(WindowOnX, TheCompanionShowsATranslucentShadowAroundTheWindow) {
    TestWindow window(u"xvfb.xml");
    ASSERT_TRUE(window.Create(nullptr, u"Glyphor window test"));
    window.CenterWindow();
    window.ShowWindow(true);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.GetWidget()));
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return !visibleWindows("DuiLayeredWindow").empty(); }, 10000));
    EXPECT_FALSE(visibleWindows("Glyphor window test").empty());

    const QRect r = window.GetWindowRect();
    EXPECT_EQ(r.center(), QPoint(400, 300) - QPoint(1, 1)) << "centred on the 800x600 screen";
    const QPoint margin(r.left() - kMargin / 2, r.center().y());
    const QPoint desktop(5, 5);
    ASSERT_FALSE(r.marginsAdded(QMargins(kMargin, kMargin, kMargin, kMargin)).contains(desktop));
    auto shadowed = [](const QImage& shot, QPoint at, QPoint bare) {
        const QRgb background = shot.pixel(bare);
        const QRgb expected =
            qRgb(qRed(background) / 2, qGreen(background) / 2, qBlue(background) / 2);
        return qGray(background) > 40 && near(shot.pixel(at), expected);
    };
    QImage shot = screenshotWhen([&](const QImage& s) {
        return s.pixel(r.center()) == kWindowColour && shadowed(s, margin, desktop);
    });
    ASSERT_FALSE(shot.isNull());
    // The window lies above its companion, and the margin shows the desktop half darkened: the
    // companion's alpha reached the screen.
    EXPECT_EQ(shot.pixel(r.center()), kWindowColour);
    EXPECT_TRUE(shadowed(shot, margin, desktop))
        << std::hex << "margin " << shot.pixel(margin) << " desktop " << shot.pixel(desktop);
    // Just outside the companion the desktop is untouched.
    const QPoint beyond(r.left() - kMargin - 3, r.center().y());
    EXPECT_TRUE(near(shot.pixel(beyond), shot.pixel(desktop)));

    // Moving the window takes the shadow along.
    window.GetWidget()->move(r.topLeft() + QPoint(60, 40));
    const QPoint moved = margin + QPoint(60, 40);
    shot = screenshotWhen([&](const QImage& s) {
        return shadowed(s, moved, desktop) && near(s.pixel(margin), s.pixel(desktop));
    });
    EXPECT_TRUE(shadowed(shot, moved, desktop));
    EXPECT_TRUE(near(shot.pixel(margin), shot.pixel(desktop)));

    // A click on the margin neither activates the companion nor takes the focus.
    const QPoint onScreen = moved;
    testing::run(GLYPHOR_XDOTOOL, {"mousemove", std::to_string(onScreen.x()),
                                   std::to_string(onScreen.y()), "click", "1"});
    QCoreApplication::processEvents();
    EXPECT_NE(QGuiApplication::focusWindow(), window.GetLayeredWindow()->GetWindow());

    // Dragging the caption with the pointer moves the window, and the companion follows.
    const QRect before = window.GetWindowRect();
    const QPoint grip = before.topLeft() + QPoint(100, 15);
    testing::run(GLYPHOR_XDOTOOL, {"mousemove", std::to_string(grip.x()), std::to_string(grip.y()),
                                   "mousedown", "1", "mousemove", std::to_string(grip.x() + 50),
                                   std::to_string(grip.y() + 30), "mouseup", "1"});
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return window.GetWindowRect().topLeft() == before.topLeft() + QPoint(50, 30); },
        10000))
        << "window at " << window.GetWindowRect().x() << "," << window.GetWindowRect().y();
    EXPECT_EQ(window.GetLayeredWindow()->GetWindow()->geometry(),
              window.GetWindowRect().marginsAdded(QMargins(kMargin, kMargin, kMargin, kMargin)));
    const QPoint dragged(window.GetWindowRect().left() - kMargin / 2,
                         window.GetWindowRect().center().y());
    shot = screenshotWhen([&](const QImage& s) { return shadowed(s, dragged, desktop); });
    EXPECT_TRUE(shadowed(shot, dragged, desktop));

    // Growing the window redraws the companion at its new size: the shadow below the new bottom
    // edge is there, and the old one, now under the window, is gone.
    const QRect small = window.GetWindowRect();
    window.GetWidget()->resize(small.size() + QSize(0, 40));
    const QPoint below(small.center().x(), small.bottom() + 40 + kMargin / 2);
    shot = screenshotWhen([&](const QImage& s) {
        return shadowed(s, below, desktop) &&
               s.pixel(small.center().x(), small.bottom() + kMargin / 2) == kWindowColour;
    });
    EXPECT_TRUE(shadowed(shot, below, desktop));
    EXPECT_EQ(window.GetLayeredWindow()->GetWindow()->geometry(),
              window.GetWindowRect().marginsAdded(QMargins(kMargin, kMargin, kMargin, kMargin)));

    // Hiding the window hides the companion.
    window.ShowWindow(false);
    EXPECT_TRUE(QTest::qWaitFor([&] { return visibleWindows("DuiLayeredWindow").empty(); }, 10000));
    shot =
        screenshotWhen([&](const QImage& s) { return near(s.pixel(dragged), s.pixel(desktop)); });
    EXPECT_TRUE(near(shot.pixel(dragged), shot.pixel(desktop)));
}

} // namespace
} // namespace glyphor::ui
