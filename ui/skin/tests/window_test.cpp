/*
 * Tests for skin windows and the skin builder. A fixture writes a small skin and a red picture
 * into a fresh resource folder, shows a 200x120 window from it, and checks pixels, control timers,
 * posted messages, keys and caption dragging. Free-standing tests feed the builder broken,
 * non-regular, too deep, too large or oversized skins and expect a refused build that says why.
 * The fixture declares its folder before its window, so the folder is made first and removed last.
 * The last test checks CDuiString as a UTF-16 string.
 */
#include "builder_p.h"
#include "glyphor/skin/container.h"
#include "glyphor/skin/label.h"
#include "skin_test_support.h"

#include <QTest>
#include <QWindow>
#include <chrono>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <thread>

namespace glyphor::skin {
namespace {

namespace fs = std::filesystem;
using testing::FifoTrap;
using testing::RecordingWindow;
using testing::ResourceFolder;

// The picture covers (20,40) to (70,90), so (45,65) lies inside it, and the root's #FFEEEEEE
// background shows there when the picture paints nothing; the 24-pixel caption is the band the
// drag test presses in.
constexpr char kSkin[] = R"(<Window size="200,120" caption="24">
  <Container name="root" bkcolor="#FFEEEEEE">
    <Control name="picture" pos="20,40,70,90" bkimage="pic.png" />
    <Button name="btn" pos="100,40,180,90" />
  </Container>
</Window>)";

class Window : public ::testing::Test {
protected:
    void SetUp() override {
        // The QApplication must exist before any widget, and the skin and picture must be on disk
        // before Create reads them.
        testing::app();
        folder_.write("w.xml", kSkin);
        folder_.writePicture("pic.png", 10, 10, 0xFFFF0000);
        ASSERT_TRUE(window_.Create(nullptr, u"Window test"));
        window_.ShowWindow(true);
        // Waiting for exposure makes later grabs return painted content.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.GetWidget()));
    }

    // Grabs the widget as an image and reads one pixel in widget coordinates as 0xAARRGGBB.
    QRgb pixelAt(QPoint point) { return window_.GetWidget()->grab().toImage().pixel(point); }

    ResourceFolder folder_;
    RecordingWindow window_{u"w.xml"};
};

TEST_F(Window, ReloadSkinShowsAPictureChangedOnDisk) {
    const QPoint inside(45, 65);
    EXPECT_EQ(pixelAt(inside), 0xFFFF0000u);
    folder_.writePicture("pic.png", 10, 10, 0xFF0000FF);
    // Until the reload the window keeps what it read.
    EXPECT_EQ(pixelAt(inside), 0xFFFF0000u);
    // ReloadSkin rereads the picture from disk, so the new blue shows.
    window_.GetPaintManager().ReloadSkin();
    EXPECT_EQ(pixelAt(inside), 0xFF0000FFu);

    // A picture that cannot be read paints nothing and the window carries on.
    folder_.write("pic.png", "not a picture");
    window_.GetPaintManager().ReloadSkin();
    // The root's grey background shows at the same point; a missing file gives the same result.
    EXPECT_EQ(pixelAt(inside), 0xFFEEEEEEu);
    window_.GetPaintManager().FindControl(u"picture")->SetBkImage(u"missing.png");
    EXPECT_EQ(pixelAt(inside), 0xFFEEEEEEu);
}

// Counts the timer events it gets; kills its timer at the third.
class TimerControl : public CControlUI {
public:
    void DoEvent(TEventUI& event) override {
        // Only timer events are recorded, and nothing is passed on to the base class.
        if (event.Type == EventType::Timer) {
            ids.push_back(event.wParam);
            if (ids.size() == 3) {
                // The kill happens inside the handler for the third event, so later timeouts show
                // up as extra ids.
                GetManager()->KillTimer(this, 185);
            }
        }
    }
    std::vector<WPARAM> ids;
};

TEST_F(Window, ControlTimersArriveAsTimerEventsUntilKilled) {
    auto* root = static_cast<CContainerUI*>(window_.GetPaintManager().FindControl(u"root"));
    auto* control = new TimerControl;
    root->Add(control);
    // A 5 ms period with up to 5 s of waiting leaves room for slow machines.
    ASSERT_TRUE(window_.GetPaintManager().SetTimer(control, 185, 5));
    EXPECT_TRUE(QTest::qWaitFor([&] { return control->ids.size() >= 3; }, 5000));
    // HasTimer being false shows that the kill from inside DoEvent removed the timer.
    EXPECT_FALSE(window_.GetPaintManager().HasTimer(control, 185));
    // Give a stray timeout the chance to show up: it must not.
    QTest::qWait(30);
    // Exactly three events, each carrying the timer id 185.
    EXPECT_EQ(control->ids, (std::vector<WPARAM>{185, 185, 185}));
}

TEST_F(Window, PostedMessagesReachTheWindowThreadAndWmQuitEndsTheLoop) {
    constexpr UINT kHello = WM_USER + 7;
    // Both posts come from another thread; WM_QUIT is posted last and its wParam, 3, becomes
    // MessageLoop's return value.
    std::thread poster([this] {
        window_.PostMessageW(kHello, 42);
        window_.PostMessageW(WM_QUIT, 3);
    });
    const int code = CPaintManagerUI::MessageLoop();
    // The loop can only end after WM_QUIT, so by then the poster has finished posting.
    poster.join();
    EXPECT_EQ(code, 3);
    bool seen = false;
    // Order is not checked, only that kHello with wParam 42 was recorded.
    for (const auto& m : window_.messages) {
        seen = seen || (m.message == kHello && m.wParam == 42);
    }
    EXPECT_TRUE(seen);
}

TEST_F(Window, EscapeClosesByDefaultAndMovesAreReported) {
    // Cleared first so only messages caused by the move are looked at; the list is read without
    // waiting, so the move must report WM_WINDOWPOSCHANGED at once.
    window_.messages.clear();
    window_.GetWidget()->move(30, 40);
    bool moved = false;
    for (const auto& m : window_.messages) {
        moved = moved || m.message == WM_WINDOWPOSCHANGED;
    }
    EXPECT_TRUE(moved);

    QTest::keyClick(window_.GetWidget(), Qt::Key_Escape);
    // The wait allows for the window being hidden after the key event returns.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !window_.GetWidget()->isVisible(); }, 5000));
}

TEST_F(Window, DraggingTheCaptionMovesTheWindow) {
    window_.GetWidget()->move(50, 50);
    const QPoint start = window_.GetWidget()->pos();
    QWindow* handle = window_.GetWidget()->windowHandle();
    // (60,10) lies inside the 24-pixel caption band.
    QTest::mousePress(handle, Qt::LeftButton, {}, QPoint(60, 10));
    QTest::mouseMove(handle, QPoint(90, 30));
    // The window has moved under the pointer: the same screen point is back at (60, 10).
    QTest::mouseRelease(handle, Qt::LeftButton, {}, QPoint(60, 10));
    // Moving the pointer by (30,20) during the press moves the window by the same amount.
    EXPECT_EQ(window_.GetWidget()->pos(), start + QPoint(30, 20));

    // Below the caption a press does not drag.
    const QPoint settled = window_.GetWidget()->pos();
    // (60,100) is below the caption and outside the button, so nothing should move.
    QTest::mousePress(handle, Qt::LeftButton, {}, QPoint(60, 100));
    QTest::mouseMove(handle, QPoint(90, 110));
    QTest::mouseRelease(handle, Qt::LeftButton, {}, QPoint(90, 110));
    EXPECT_EQ(window_.GetWidget()->pos(), settled);
}

TEST(WindowCreate, FailsWithoutAReadableSkin) {
    testing::app();
    ResourceFolder folder;
    folder.write("broken.xml", "<Window><Container></Window>");
    folder.write("nowindow.xml", "<Dialog/>");
    // In turn: a file that does not exist, an unclosed Container, and a root element that is not
    // Window.
    for (const char16_t* file : {u"missing.xml", u"broken.xml", u"nowindow.xml"}) {
        // Labels any failure with the file under test.
        SCOPED_TRACE(CDuiString(file).toUtf8());
        RecordingWindow window{file};
        EXPECT_FALSE(window.Create(nullptr, u"x"));
        EXPECT_FALSE(window.IsWindow());
        // A failed Create never reaches InitWindow.
        EXPECT_FALSE(window.initWindowRan);
    }
}

TEST(WindowCreate, SaysWhyAndWhereTheSkinIsBroken) {
    testing::app();
    ResourceFolder folder;
    folder.write("broken.xml", "<Window>\n  <Container>\n</Window>");
    RecordingWindow window{u"broken.xml"};
    EXPECT_FALSE(window.Create(nullptr, u"x"));
    const std::string& error = window.GetSkinError();
    // The error names the full path of the skin file, not just its name.
    EXPECT_NE(error.find((folder / "broken.xml").string()), std::string::npos) << error;
    // "<Window>\n  <Container>\n" is 23 bytes, so "</Window>" starts at offset 23 and offset 25 is
    // its name, just after "</".
    EXPECT_NE(error.find("Start-end tags mismatch at byte 25"), std::string::npos) << error;
}

// A skin file that is a FIFO, a folder or a huge file is refused at once, with the reason; a
// link is followed to what it names.
TEST(WindowCreate, ReadsOnlyRegularSkinFilesOfSkinSize) {
    testing::app();
    ResourceFolder folder;
    folder.write("good.xml", kSkin);
    folder.writePicture("pic.png", 10, 10, 0xFFFF0000);
    FifoTrap fifo(folder / "fifo.xml");
    fs::create_directory(folder / "folder.xml");
    // Sparse: refused by its size without being read.
    folder.write("huge.xml", "<Window>");
    // One byte over 4 MiB, the 4194304 limit named in the reason.
    fs::resize_file(folder / "huge.xml", 4 * 1024 * 1024 + 1);
    fs::create_symlink(folder / "fifo.xml", folder / "to-fifo.xml");
    fs::create_symlink(folder / "good.xml", folder / "to-good.xml");
    // gone.xml is never made, so this link dangles.
    fs::create_symlink(folder / "gone.xml", folder / "dangling.xml");
    struct Case {
        const char16_t* file;
        const char* reason; // nullptr: the window is made
    };
    // to-fifo.xml gets the FIFO reason, showing links are followed; only to-good.xml builds a
    // window.
    const Case cases[] = {
        {u"fifo.xml", "it is a FIFO"},     {u"to-fifo.xml", "it is a FIFO"},
        {u"folder.xml", "it is a folder"}, {u"huge.xml", "is larger than 4194304 bytes"},
        {u"dangling.xml", "No such file"}, {u"to-good.xml", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(CDuiString(c.file).toUtf8());
        RecordingWindow window{c.file};
        EXPECT_EQ(window.Create(nullptr, u"x"), c.reason == nullptr);
        if (c.reason != nullptr) {
            EXPECT_NE(window.GetSkinError().find(c.reason), std::string::npos)
                << window.GetSkinError();
        } else {
            // Finding the picture control shows the linked skin was built in full.
            EXPECT_NE(window.find<CControlUI>(u"picture"), nullptr);
        }
    }
    // A reader that had opened the FIFO would have blocked waiting for a writer.
    EXPECT_FALSE(fifo.released()) << "the skin reader waited for a writer on the FIFO";
}

// "<Container>" nested depth levels below the window, with siblings controls beside the
// innermost one.
std::string nestedSkin(int depth, int siblings = 0) {
    // For example, nestedSkin(2, 1) gives <Window
    // size="200,100"><Container><Container><Control/></Container></Container></Window>.
    std::string xml = R"(<Window size="200,100">)";
    for (int i = 0; i < depth; ++i) {
        xml += "<Container>";
    }
    for (int i = 0; i < siblings; ++i) {
        xml += "<Control/>";
    }
    for (int i = 0; i < depth; ++i) {
        xml += "</Container>";
    }
    return xml + "</Window>";
}

TEST(SkinBuilder, RefusesTreesTooDeepOrTooLargeBeforeMakingAControl) {
    testing::app();
    struct Case {
        const char* name;
        std::string xml;
        const char* reason; // nullptr: built
    };
    const Case cases[] = {
        {"64 levels", nestedSkin(64), nullptr},
        {"65 levels", nestedSkin(65),
         "nests controls more than 64 levels deep (<Container> at byte 728)"},
        // Deep enough to overflow the stack of a recursive builder.
        {"100,000 levels", nestedSkin(100000), "more than 64 levels deep"},
        {"10,000 controls", nestedSkin(1, 9999), nullptr},
        {"10,001 controls", nestedSkin(1, 10000), "holds more than 10000 controls"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CPaintManagerUI manager;
        const auto root = detail::buildSkinFromText(c.xml, manager, nullptr, nullptr);
        ASSERT_EQ(root.has_value(), c.reason == nullptr);
        if (c.reason != nullptr) {
            EXPECT_NE(root.error().message.find(c.reason), std::string::npos)
                << root.error().message;
            // A refused build sets no root on the manager.
            EXPECT_EQ(manager.GetRoot(), nullptr);
        }
    }
}

TEST(SkinBuilder, RefusesWindowsLargerThanAScreen) {
    testing::app();
    const std::string layered = R"( layered="true" layeredimage="s.png" )";
    struct Case {
        std::string window; // attributes of <Window>
        const char* reason; // nullptr: built
    };
    const Case cases[] = {
        {R"(size="16384,16384")", nullptr},
        {R"(size="100000,100000")", "window of 100000x100000 pixels (at most 16384"},
        {R"(size="200,16385")", "window of 200x16385 pixels"},
        {R"(size="1000,800")" + layered + R"(layeredoffset="7692,0,7692,0")", nullptr},
        {R"(size="1000,800")" + layered + R"(layeredoffset="7692,0,7693,0")",
         "layered offsets make a window of 16385x800 pixels"},
        {R"(size="1000,800")" + layered + R"(layeredoffset="60000,60000,60000,60000")",
         "layered offsets make a window of 121000x120800 pixels"},
        {R"(size="1000,800")" + layered + R"(layeredoffset="2147483647,0,2147483647,0")",
         "layered offsets make a window of 4294968294x800 pixels"},
        {R"(size="1000,800")" + layered + R"(layeredcorner="20,20,20,70000")",
         "layered corners are larger"},
        // Without a companion window the offsets take no memory.
        {R"(size="1000,800" layeredoffset="60000,60000,60000,60000")", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.window);
        CPaintManagerUI manager;
        const auto root = detail::buildSkinFromText("<Window " + c.window + "><Control/></Window>",
                                                    manager, nullptr, nullptr);
        ASSERT_EQ(root.has_value(), c.reason == nullptr);
        if (c.reason != nullptr) {
            EXPECT_NE(root.error().message.find(c.reason), std::string::npos)
                << root.error().message;
        }
    }
}

// Counts how often it is placed.
class PlacedControl : public CControlUI {
public:
    explicit PlacedControl(int& placements)
        : placements_(placements) {}
    void SetPos(const QRect& pos) override {
        // Each placement is counted before the base class places the control.
        ++placements_;
        CControlUI::SetPos(pos);
    }

private:
    int& placements_;
};

class PlacedFactory : public IDialogBuilderCallback {
public:
    CControlUI* CreateControl(const CDuiString& className) override {
        // Any case of "Placed" is built through the factory; other names get nullptr.
        return className.EqualsNoCase(u"Placed") ? new PlacedControl(placements) : nullptr;
    }
    int placements = 0;
};

TEST(SkinBuilder, PlacesEveryControlOnceWhileBuilding) {
    testing::app();
    // Stacked rows in a column whose share depends on every row, inside nested containers:
    // laying out at every addition would place each row once per later sibling.
    constexpr int kRows = 3000;
    std::string xml = R"(<Window size="300,9000"><Container><VerticalLayout childpadding="1">)";
    for (int i = 0; i < kRows; ++i) {
        // Even rows are fixed at 2 pixels, and odd rows share what is left.
        xml += i % 2 == 0 ? R"(<Placed height="2"/>)" : "<Placed/>";
    }
    xml += "</VerticalLayout></Container></Window>";
    PlacedFactory factory;
    CPaintManagerUI manager;
    const auto root = detail::buildSkinFromText(xml, manager, nullptr, &factory);
    ASSERT_TRUE(root);
    // Exactly one placement per row.
    EXPECT_EQ(factory.placements, kRows);
    // And the one layout is the right one: fixed rows keep their height, the others share.
    auto* column =
        static_cast<CContainerUI*>(static_cast<CContainerUI*>((*root)->GetItemAt(0))->GetItemAt(0));
    // (9000 - 1500 * 2 - 2999) / 1500 = 3001 / 1500 = 2 pixels per shared row, in integer
    // division.
    const int share = (9000 - (kRows / 2) * 2 - (kRows - 1)) / (kRows / 2);
    EXPECT_EQ(column->GetItemAt(0)->GetPos(), QRect(0, 0, 300, 2));
    // Row 1 starts at 3: row 0's 2 pixels plus 1 pixel of childpadding.
    EXPECT_EQ(column->GetItemAt(1)->GetPos(), QRect(0, 3, 300, share));
    // 3000 + 3000 + 2999 - 1 = 8998, since a QRect's bottom is its last row.
    EXPECT_EQ(column->GetItemAt(kRows - 1)->GetPos().bottom(),
              (kRows / 2) * 2 + (kRows / 2) * share + (kRows - 1) - 1);
}

TEST(SkinBuilder, BadAttributeValuesLeaveDefaults) {
    testing::app();
    CPaintManagerUI manager;
    auto root = detail::buildSkinFromText(
        R"(<Window size="wide" layered="maybe" layeredoffset="1,2,3">
             <Label name="l" pos="1,2" textcolor="#12" fontsize="-3" visible="perhaps" />
           </Window>)",
        manager, nullptr, nullptr);
    ASSERT_TRUE(root);
    // An unreadable size keeps the 400x300 default, and a three-number layeredoffset is ignored.
    EXPECT_EQ(manager.GetInitSize(), QSize(400, 300));
    EXPECT_FALSE(manager.GetLayeredWindow());
    EXPECT_TRUE(manager.GetLayeredWindowOffset().isNull());
    auto* label = dynamic_cast<CLabelUI*>(manager.FindControl(u"l"));
    ASSERT_NE(label, nullptr);
    // A two-number pos gives no fixed position; "#12", -3 and "perhaps" leave black, 12 and
    // visible.
    EXPECT_FALSE(label->HasFixedPos());
    EXPECT_EQ(label->GetTextColor(), 0xFF000000u);
    EXPECT_EQ(label->GetFontSize(), 12);
    EXPECT_TRUE(label->IsVisible());
}

TEST(SkinBuilder, ReadsTheLayeredBackgroundSettings) {
    testing::app();
    CPaintManagerUI manager;
    auto root = detail::buildSkinFromText(
        R"(<Window size="300,200" caption="40" layered="true" layeredimage="shadow.png"
                   layeredoffset="12,10,14,16" layeredcorner="20,20,20,20" />)",
        manager, nullptr, nullptr);
    ASSERT_TRUE(root);
    EXPECT_EQ(manager.GetInitSize(), QSize(300, 200));
    EXPECT_EQ(manager.GetCaptionHeight(), 40);
    EXPECT_TRUE(manager.GetLayeredWindow());
    // Each layered setting is stored as written: image name, offsets and corners as left, top,
    // right, bottom margins.
    EXPECT_EQ(manager.GetLayeredWindowBkImage(), CDuiString(u"shadow.png"));
    EXPECT_EQ(manager.GetLayeredWindowOffset(), QMargins(12, 10, 14, 16));
    EXPECT_EQ(manager.GetLayeredWindowBkImageCorner(), QMargins(20, 20, 20, 20));
}

TEST(DuiString, BehavesAsAUtf16String) {
    CDuiString s(u"ab");
    s += u"c";
    EXPECT_EQ(s + CDuiString(u"d"), CDuiString(u"abcd"));
    EXPECT_EQ(s.GetLength(), 3);
    EXPECT_EQ(s.Left(2), CDuiString(u"ab"));
    EXPECT_EQ(s.Left(10), s);
    // A count beyond the length gives the whole string; a negative count gives an empty one.
    EXPECT_EQ(s.Left(-1), CDuiString());
    // Format replaces the contents and returns the number of characters written, 5 for "02:59".
    EXPECT_EQ(s.Format("%02d:%02d", 2, 59), 5);
    EXPECT_EQ(s, CDuiString(u"02:59"));
    // "%s" takes UTF-8 bytes, which end up as UTF-16 in the string.
    s.Format("%s=%d", "长", 7);
    EXPECT_EQ(s, CDuiString(u"长=7"));
    // A character outside the Basic Multilingual Plane counts as two UTF-16 units.
    EXPECT_EQ(CDuiString(u"\U0001F600").GetLength(), 2);
    EXPECT_TRUE(CDuiString(u"AniCtrl").EqualsNoCase(u"aNICTRL"));
}

} // namespace
} // namespace glyphor::skin
