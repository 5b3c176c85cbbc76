/*
 * Tests the companion window that a layered skin gives the window base. Each test's SetUp writes
 * two skins and a 60×60 shadow picture into a fresh resource folder. With the layered skin, the
 * companion appears only after the first frame. It then tracks the window's rectangle grown by the
 * layeredoffset margins, hides and shows with the window, and never takes input or focus. The
 * plain skin makes no companion. Return and Escape leave the window open.
 */
#include "ui_test_support.h"

#include <QTest>
#include <gtest/gtest.h>

namespace glyphor::ui {
namespace {

using testing::ResourceFolder;
using testing::TestWindow;

// The layeredoffset values match QMargins(12, 10, 14, 16) in the tests. A 200×120 window at (150,
// 90) therefore gives a companion at (138, 80), sized 226×146.
constexpr char kLayeredSkin[] = R"(<Window size="200,120" layered="true" layeredimage="shadow.png"
        layeredoffset="12,10,14,16" layeredcorner="20,20,20,20">
  <Container bkcolor="#FF3366CC" />
</Window>)";

constexpr char kPlainSkin[] =
    R"(<Window size="200,120"><Container bkcolor="#FF3366CC" /></Window>)";

class WindowBase : public ::testing::Test {
protected:
    void SetUp() override {
        testing::app();
        folder_.write("layered.xml", kLayeredSkin);
        folder_.write("plain.xml", kPlainSkin);
        folder_.solid("shadow.png", "#00000080", 60, 60);
    }
    ResourceFolder folder_;
};

TEST_F(WindowBase, TheCompanionFollowsTheWindowAndHidesWithIt) {
    TestWindow window(u"layered.xml");
    ASSERT_TRUE(window.Create(nullptr, u"Layered"));
    CLayeredWindow* layered = window.GetLayeredWindow();
    ASSERT_NE(layered, nullptr);
    // Nothing of it is made before the window shows its first frame; then it is shown.
    EXPECT_EQ(layered->GetWindow(), nullptr);
    window.GetWidget()->move(100, 80);
    window.ShowWindow(true);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.GetWidget()));
    // qWaitFor processes events while polling, for up to 5 s.
    ASSERT_TRUE(QTest::qWaitFor([&] { return layered->GetWindow() != nullptr; }, 5000));
    QWindow* companion = layered->GetWindow();
    EXPECT_TRUE(QTest::qWaitFor([&] { return companion->isVisible(); }, 5000));

    const QMargins margins(12, 10, 14, 16);
    EXPECT_EQ(companion->geometry(), window.GetWindowRect().marginsAdded(margins));
    window.GetWidget()->move(150, 90);
    // Checked straight after the move, with no wait, so the companion must follow the move at
    // once.
    EXPECT_EQ(companion->geometry(), QRect(150, 90, 200, 120).marginsAdded(margins));

    window.ShowWindow(false);
    EXPECT_FALSE(companion->isVisible());
    window.ShowWindow(true);
    EXPECT_TRUE(companion->isVisible());
    window.ShowWindowCmd(skin::SW_MINIMIZE);
    // Minimising hides the companion asynchronously, hence the wait.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !companion->isVisible(); }, 5000));
}

TEST_F(WindowBase, TheCompanionNeverTakesInputOrFocus) {
    TestWindow window(u"layered.xml");
    ASSERT_TRUE(window.Create(nullptr, u"Layered"));
    window.ShowWindow(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.GetLayeredWindow()->GetWindow(); }, 5000));
    QWindow* companion = window.GetLayeredWindow()->GetWindow();
    EXPECT_EQ(companion->title(), QStringLiteral("DuiLayeredWindow"));
    EXPECT_TRUE(companion->flags().testFlag(Qt::WindowTransparentForInput));
    EXPECT_TRUE(companion->flags().testFlag(Qt::WindowDoesNotAcceptFocus));
    EXPECT_TRUE(companion->requestedFormat().hasAlpha());
}

TEST_F(WindowBase, WithoutALayeredSkinThereIsNoCompanion) {
    TestWindow window(u"plain.xml");
    ASSERT_TRUE(window.Create(nullptr, u"Plain"));
    window.ShowWindow(true);
    EXPECT_EQ(window.GetLayeredWindow(), nullptr);
    // Moving a window without a companion must still work.
    window.GetWidget()->move(10, 10); // the position hook has nothing to do
}

TEST_F(WindowBase, ReturnAndEscapeDoNotCloseTheWindow) {
    TestWindow window(u"plain.xml");
    ASSERT_TRUE(window.Create(nullptr, u"Plain"));
    window.ShowWindow(true);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.GetWidget()));
    QTest::keyClick(window.GetWidget(), Qt::Key_Escape);
    QTest::keyClick(window.GetWidget(), Qt::Key_Return);
    // Processing events lets any queued close take effect before visibility is checked.
    QCoreApplication::processEvents();
    EXPECT_TRUE(window.GetWidget()->isVisible());
}

} // namespace
} // namespace glyphor::ui
