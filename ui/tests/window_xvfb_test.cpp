// The window base on a real X server (Xvfb, started by the test command) with a compositing
// manager that the tests start and stop, judged by what a screenshot taken by another program
// shows and by what xprop reads off the server.
#include "ui_test_support.h"

#include <QProcess>
#include <QTest>
#include <QWindow>
#include <cstdlib>
#include <gtest/gtest.h>
#include <sstream>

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
        // A desktop of one colour that is neither black nor the window's, so that a black frame
        // or a shadow shows against it.
        ASSERT_TRUE(testing::run(GLYPHOR_XSETROOT, {"-solid", "#6688AA"}));
        startCompositor();
        folder_.write("xvfb.xml", kSkin);
        // The companion's picture: black at half opacity, so the margin shows a darkened
        // desktop if and only if its alpha reaches the screen.
        folder_.solid("shadow.png", "#00000080", 32, 32);
    }
    void TearDown() override { stopCompositor(); }

    // The compositor takes its selection a moment after it starts; until then nothing blends.
    void startCompositor() {
        compositor_.setProcessChannelMode(QProcess::ForwardedChannels);
        compositor_.start(GLYPHOR_XCOMPMGR, {});
        ASSERT_TRUE(compositor_.waitForStarted(10000));
    }
    void stopCompositor() {
        if (compositor_.state() != QProcess::NotRunning) {
            compositor_.terminate();
            compositor_.waitForFinished(10000);
        }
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
    // One property of a window as xprop prints it ("NAME(TYPE) = value"), or "" without it.
    static std::string property(WId window, const std::string& name) {
        std::ostringstream id;
        id << "0x" << std::hex << window;
        return testing::output(GLYPHOR_XPROP, {"-id", id.str(), name});
    }

    QProcess compositor_;
    ResourceFolder folder_;
};

// Every pixel of the ring kMargin wide round r has the desktop's colour: no frame, black or
// shadow, is there.
bool bareAround(const QImage& shot, const QRect& r, QRgb desktop) {
    const QRect outer = r.marginsAdded(QMargins(kMargin, kMargin, kMargin, kMargin));
    for (int y = outer.top(); y <= outer.bottom(); ++y) {
        for (int x = outer.left(); x <= outer.right(); ++x) {
            if (!r.contains(x, y) && shot.rect().contains(x, y) &&
                !near(shot.pixel(x, y), desktop)) {
                return false;
            }
        }
    }
    return true;
}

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

// What a panel or pager sees: the companion asks to be left out of taskbars and pagers, names the
// window as the one it belongs to, and shares its class, so the window is the program's one entry.
TEST_F(WindowOnX, TheCompanionStaysOutOfTaskbarsAndBelongsToTheWindow) {
    TestWindow window(u"xvfb.xml");
    ASSERT_TRUE(window.Create(nullptr, u"Glyphor taskbar test"));
    window.ShowWindow(true);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.GetWidget()));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            QWindow* companion = window.GetLayeredWindow()->GetWindow();
            return companion != nullptr && companion->isVisible();
        },
        15000));
    const WId main = window.GetWidget()->winId();
    const WId companion = window.GetLayeredWindow()->GetWindow()->winId();

    const std::string states = property(companion, "_NET_WM_STATE");
    EXPECT_NE(states.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << states;
    EXPECT_NE(states.find("_NET_WM_STATE_SKIP_PAGER"), std::string::npos) << states;
    std::ostringstream mainId;
    mainId << "window id # 0x" << std::hex << main;
    const std::string owner = property(companion, "WM_TRANSIENT_FOR");
    EXPECT_NE(owner.find(mainId.str()), std::string::npos) << owner << " is not " << mainId.str();
    const std::string mainClass = property(main, "WM_CLASS");
    EXPECT_NE(mainClass.find("WM_CLASS(STRING) = "), std::string::npos) << mainClass;
    EXPECT_EQ(property(companion, "WM_CLASS"), mainClass);
    // The window itself is listed as usual.
    EXPECT_EQ(property(main, "_NET_WM_STATE").find("SKIP_TASKBAR"), std::string::npos);
    EXPECT_EQ(property(main, "WM_TRANSIENT_FOR").find("window id"), std::string::npos);

    // Shown again after a hide (a window manager forgets a withdrawn window's states), it asks
    // again.
    window.ShowWindow(false);
    window.ShowWindow(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.GetLayeredWindow()->GetWindow()->isVisible(); },
                                15000));
    EXPECT_NE(property(companion, "_NET_WM_STATE").find("_NET_WM_STATE_SKIP_TASKBAR"),
              std::string::npos);
}

// Without a compositor the companion's translucent pixels would reach the screen opaque: black
// round the window. The window follows the compositor: no companion while none runs, the shadow
// again once one starts.
TEST_F(WindowOnX, WithoutACompositorNoFrameIsDrawnAndTheShadowFollowsTheCompositor) {
    stopCompositor();
    TestWindow window(u"xvfb.xml");
    ASSERT_TRUE(window.Create(nullptr, u"Glyphor compositor test"));
    window.CenterWindow();
    window.ShowWindow(true);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.GetWidget()));
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.GetLayeredWindow() != nullptr; }, 5000));
    const QRect r = window.GetWindowRect();
    const QPoint far(5, 5);
    ASSERT_FALSE(r.marginsAdded(QMargins(kMargin, kMargin, kMargin, kMargin)).contains(far));
    auto settled = [&](const QImage& s) { return s.pixel(r.center()) == kWindowColour; };
    QImage shot = screenshotWhen(settled);
    ASSERT_TRUE(settled(shot));
    const QRgb desktop = shot.pixel(far);
    EXPECT_TRUE(near(desktop, qRgb(0x66, 0x88, 0xAA))) << std::hex << desktop;
    EXPECT_FALSE(window.IsCompositing());
    EXPECT_TRUE(visibleWindows("DuiLayeredWindow").empty());
    EXPECT_TRUE(bareAround(shot, r, desktop)) << "something is drawn round the window";

    // A compositor starts: the shadow comes, the desktop half darkened in the margin.
    const QPoint margin(r.left() - kMargin / 2, r.center().y());
    auto shadowed = [&](const QImage& s) {
        const QRgb p = s.pixel(margin);
        const QRgb bare = s.pixel(far);
        return near(p, qRgb(qRed(bare) / 2, qGreen(bare) / 2, qBlue(bare) / 2));
    };
    startCompositor();
    shot = screenshotWhen(shadowed);
    EXPECT_TRUE(shadowed(shot)) << std::hex << shot.pixel(margin);
    EXPECT_TRUE(window.IsCompositing());

    // It stops: the companion goes with it, and no black frame is left.
    stopCompositor();
    EXPECT_TRUE(QTest::qWaitFor([&] { return visibleWindows("DuiLayeredWindow").empty(); }, 10000));
    shot = screenshotWhen([&](const QImage& s) { return bareAround(s, r, s.pixel(far)); });
    EXPECT_TRUE(bareAround(shot, r, shot.pixel(far))) << "a frame is left round the window";
    EXPECT_FALSE(window.IsCompositing());
}

} // namespace
} // namespace glyphor::ui
