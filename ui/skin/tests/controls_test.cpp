/*
 * GoogleTest cases that build real skin windows from XML written into a ResourceFolder, then drive
 * them through QTest with mouse clicks, key presses, input-method commits and the clipboard.
 * SkinWindow shows a 400x300 window built from kSkin before each test. RichEditLimit extends it
 * with a rich edit that reports EN_CHANGE under ID 1000, and clears the messages recorded so far.
 * RecordingWindow collects notifications, window messages and the class names offered to
 * CreateControl, and the assertions count those. commit, placeholderRows and lines feed text as an
 * input method would and measure the placeholder's pixels.
 */
#include "glyphor/skin/container.h"
#include "glyphor/skin/edit.h"
#include "glyphor/skin/label.h"
#include "skin_test_support.h"

#include <QClipboard>
#include <QInputMethodEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QStyleOptionSlider>
#include <QTest>
#include <QWindow>
#include <functional>
#include <gtest/gtest.h>
#include <vector>

namespace glyphor::skin {
namespace {

using testing::RecordingWindow;
using testing::ResourceFolder;

// Caption 30 and inset 10 drive the layout tests; Custom and Mystery are classes the builder does
// not know and offers to the window, which accepts the first and refuses the second.
constexpr char kSkin[] = R"(<?xml version="1.0" encoding="utf-8"?>
<Window size="400,300" caption="30">
  <VerticalLayout name="column" bkcolor="#FFFFFFFF" inset="10,10,10,10">
    <Label name="title" height="30" text="Glyphor" textcolor="#FF9099AB" />
    <Container name="body">
      <Button name="btnGo" pos="10,10,90,40" text="Go" />
      <Button name="btnOff" pos="100,10,180,40" enabled="false" />
      <Edit name="editName" pos="10,50,200,74" maxchar="5" />
      <RichEdit name="redText" pos="10,80,200,160" maxchar="10" />
      <Text name="txtLink" pos="210,10,390,40" showhtml="true" align="left"
            text="&lt;a href='a'&gt;first&lt;/a&gt; and &lt;a href='b'&gt;second&lt;/a&gt;" />
      <Custom name="custom" pos="210,50,300,100" />
      <Mystery name="mystery" pos="0,0,5,5" />
      <Text name="hidden" visible="false" pos="0,0,10,10" bordercolor="#FF228EE6" />
    </Container>
    <Label name="footer" height="20" />
  </VerticalLayout>
</Window>
)";

class SkinWindow : public ::testing::Test {
protected:
    // The skin is written before Create because WM_CREATE reads it; waiting for the expose makes
    // the later mouse events land.
    void SetUp() override {
        testing::app();
        folder_.write("test.xml", kSkin);
        ASSERT_TRUE(window_.Create(nullptr, u"Skin test"));
        window_.ShowWindow(true);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.GetWidget()));
    }

    QWindow* qwindow() { return window_.GetWidget()->windowHandle(); }
    // A point of a control in window coordinates.
    QPoint at(CControlUI* control, QPoint local) {
        return control->GetWidget()->mapTo(window_.GetWidget(), local);
    }
    // The centre of the control's item rect, used as the click and hover target.
    QPoint centre(CControlUI* control) { return at(control, control->GetItemRect().center()); }

    ResourceFolder folder_;
    RecordingWindow window_{u"test.xml"};
};

TEST_F(SkinWindow, BuildsTheControlsTheSkinNames) {
    EXPECT_TRUE(window_.initWindowRan);
    struct Expected {
        const char16_t* name;
        const char16_t* kind;
    };
    // custom is expected as a Container, the kind the window returns for the Custom class.
    const Expected expected[] = {{u"column", u"VerticalLayout"}, {u"title", u"Label"},
                                 {u"body", u"Container"},        {u"btnGo", u"Button"},
                                 {u"editName", u"Edit"},         {u"redText", u"RichEdit"},
                                 {u"txtLink", u"Text"},          {u"custom", u"Container"}};
    for (const auto& e : expected) {
        SCOPED_TRACE(CDuiString(e.name).toUtf8());
        CControlUI* control = window_.GetPaintManager().FindControl(e.name);
        ASSERT_NE(control, nullptr);
        EXPECT_EQ(control->GetInterface(e.kind), control);
        EXPECT_EQ(control->GetName(), CDuiString(e.name));
    }
    EXPECT_EQ(window_.GetPaintManager().FindControl(u"nosuch"), nullptr);
    // Only unknown classes are offered; one the callback refuses is left out.
    EXPECT_EQ(window_.offeredClasses, (std::vector<std::u16string>{u"Custom", u"Mystery"}));
    EXPECT_EQ(window_.GetPaintManager().FindControl(u"mystery"), nullptr);
    // The size comes from the Window element's size attribute.
    EXPECT_EQ(window_.GetWidget()->size(), QSize(400, 300));

    CControlUI* title = window_.GetPaintManager().FindControl(u"title");
    // Renaming updates the lookup: the new name finds the control and the old one no longer does.
    title->SetName(u"heading");
    EXPECT_EQ(window_.GetPaintManager().FindControl(u"heading"), title);
    EXPECT_EQ(window_.GetPaintManager().FindControl(u"title"), nullptr);
}

TEST_F(SkinWindow, AppliesAttributes) {
    auto* title = window_.find<CLabelUI>(u"title");
    EXPECT_EQ(title->GetText(), CDuiString(u"Glyphor"));
    EXPECT_EQ(title->GetTextColor(), 0xFF9099ABu);
    EXPECT_FALSE(window_.find<CButtonUI>(u"btnOff")->IsEnabled());
    auto* hidden = window_.find<CTextUI>(u"hidden");
    EXPECT_FALSE(hidden->IsVisible());
    EXPECT_FALSE(hidden->GetWidget()->isVisible());
    EXPECT_EQ(hidden->GetBorderColor(), 0xFF228EE6u);
    EXPECT_EQ(window_.find<CEditUI>(u"editName")->GetMaxChar(), 5);
    EXPECT_EQ(window_.find<CRichEditUI>(u"redText")->GetLimitText(), 10);
    // Fixed heights are stacked inside the inset, the middle takes the rest.
    EXPECT_EQ(title->GetPos(), QRect(10, 10, 380, 30));
    // The column is 280 high inside the inset; with 30 for the title and 20 for the footer, the
    // body gets 230 starting at y 40, and the footer starts at 40 + 230 = 270. btnGo's pos
    // 10,10,90,40 is relative to the body.
    EXPECT_EQ(window_.find<CContainerUI>(u"body")->GetPos(), QRect(10, 40, 380, 230));
    EXPECT_EQ(window_.find<CLabelUI>(u"footer")->GetPos(), QRect(10, 270, 380, 20));
    EXPECT_EQ(window_.find<CButtonUI>(u"btnGo")->GetPos(), QRect(10, 10, 80, 30));
}

TEST_F(SkinWindow, HidingAStackedControlGivesItsRoomToTheOthers) {
    window_.find<CLabelUI>(u"title")->SetVisible(false);
    // With the title gone, the body starts at the inset and gets 280 - 20 = 260.
    EXPECT_EQ(window_.find<CContainerUI>(u"body")->GetPos(), QRect(10, 10, 380, 260));
    window_.find<CLabelUI>(u"title")->SetVisible(true);
    EXPECT_EQ(window_.find<CContainerUI>(u"body")->GetPos(), QRect(10, 40, 380, 230));
}

TEST_F(SkinWindow, ClickNotifiesOnlyForAPressAndReleaseOnAnEnabledButton) {
    auto* go = window_.find<CButtonUI>(u"btnGo");
    auto* off = window_.find<CButtonUI>(u"btnOff");

    QTest::mouseClick(qwindow(), Qt::LeftButton, {}, centre(go));
    ASSERT_EQ(window_.count(kNotifyClick), 1);
    EXPECT_EQ(window_.notifications.back().sender, go);

    // None of these three should click: a disabled button, a release far outside the pressed
    // button ((200,100) lies beyond its 80x30 rect), and a button disabled after the first click;
    // the count stays 1.
    QTest::mouseClick(qwindow(), Qt::LeftButton, {}, centre(off));
    QTest::mousePress(qwindow(), Qt::LeftButton, {}, centre(go));
    QTest::mouseRelease(qwindow(), Qt::LeftButton, {}, at(go, QPoint(200, 100)));
    go->SetEnabled(false);
    QTest::mouseClick(qwindow(), Qt::LeftButton, {}, centre(go));
    EXPECT_EQ(window_.count(kNotifyClick), 1);
}

TEST_F(SkinWindow, ButtonsReportPointerEnterAndLeave) {
    auto* go = window_.find<CButtonUI>(u"btnGo");
    // The pointer may start anywhere (tests before this one leave it where they moved it), and
    // Qt drops a move to where it already is: two moves make sure the window sees one.
    QTest::mouseMove(qwindow(), QPoint(301, 251));
    // (300,250) lies in the body's empty lower area, clear of every control.
    QTest::mouseMove(qwindow(), QPoint(300, 250));
    window_.notifications.clear();
    QTest::mouseMove(qwindow(), centre(go));
    ASSERT_EQ(window_.count(kNotifyMouseEnter), 1);
    EXPECT_EQ(window_.notifications.back().sender, go);
    EXPECT_TRUE(go->IsHot());
    QTest::mouseMove(qwindow(), QPoint(300, 250));
    EXPECT_EQ(window_.count(kNotifyMouseLeave), 1);
    EXPECT_FALSE(go->IsHot());

    // Labels and plain containers stay quiet.
    QTest::mouseMove(qwindow(), centre(window_.find<CLabelUI>(u"title")));
    QTest::mouseMove(qwindow(), QPoint(300, 250));
    EXPECT_EQ(window_.count(kNotifyMouseEnter), 1);
    EXPECT_EQ(window_.count(kNotifyMouseLeave), 1);
}

TEST_F(SkinWindow, TypingInAnEditNotifiesTextChangedAndStopsAtMaxChar) {
    auto* edit = window_.find<CEditUI>(u"editName");
    // Eight keys are sent but only five fit; each accepted character notifies once and the
    // rejected keys notify nothing.
    QTest::keyClicks(edit->GetLineEdit(), "abcdefgh");
    EXPECT_EQ(edit->GetText(), CDuiString(u"abcde"));
    EXPECT_EQ(window_.count(kNotifyTextChanged), 5);
    EXPECT_EQ(window_.notifications.back().sender, edit);

    // Setting the text from code is not a user's change.
    edit->SetText(u"xy");
    EXPECT_EQ(edit->GetText(), CDuiString(u"xy"));
    EXPECT_EQ(window_.count(kNotifyTextChanged), 5);
    // Lowering the limit cuts the existing text.
    edit->SetMaxChar(1);
    EXPECT_EQ(edit->GetText(), CDuiString(u"x"));
}

// Characters committed one at a time, as an input method delivers them.
void commit(QWidget* box, const QString& text) {
    // A high surrogate and its low half go in one event, and the loop skips the low half: "ab"
    // plus an emoji gives the commits "a", "b" and the emoji.
    for (int i = 0; i < text.size(); ++i) {
        const int units = text[i].isHighSurrogate() ? 2 : 1;
        QInputMethodEvent event;
        event.setCommitString(text.mid(i, units));
        QCoreApplication::sendEvent(box, &event);
        i += units - 1;
    }
}

// A surrogate pair that does not fit is dropped whole, however it arrives.
TEST_F(SkinWindow, AnEditCutsAtItsLimitOnlyBetweenCharacters) {
    // "abcd" plus the face is 6 units against 5, so the face goes; "abc" plus it is exactly 5.
    // Pasting two faces into "abc" leaves room for 2 units, so one fits. Lowering to 3 on "ab"
    // plus a face drops the whole pair.
    auto* edit = window_.find<CEditUI>(u"editName"); // five code units
    const QString face = QString::fromUtf16(u"\U0001F600");
    struct Case {
        const char* how;
        std::function<void()> act;
        const char16_t* after;
    };
    const Case cases[] = {
        {"typed at the limit", [&] { commit(edit->GetLineEdit(), "abcd" + face); }, u"abcd"},
        {"typed to fill it", [&] { commit(edit->GetLineEdit(), "abc" + face); }, u"abc\U0001F600"},
        {"pasted into the middle",
         [&] {
             edit->SetText(u"abc");
             edit->GetLineEdit()->setCursorPosition(1);
             QGuiApplication::clipboard()->setText(face + face);
             edit->GetLineEdit()->paste();
         },
         u"a\U0001F600bc"},
        {"set from code", [&] { edit->SetText(u"abcd\U0001F600"); }, u"abcd"},
        {"limit lowered",
         [&] {
             edit->SetText(u"ab\U0001F600");
             edit->SetMaxChar(3);
         },
         u"ab"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        // The limit is reset each time because the last case lowers it.
        edit->SetMaxChar(5);
        edit->SetText(u"");
        c.act();
        EXPECT_EQ(edit->GetText().toUtf8(), CDuiString(c.after).toUtf8());
    }
}

// Input widgets of a pane that starts hidden are made when it is first shown: they cost the
// start nothing, and once shown they behave as any other.
TEST(HiddenPane, MakesItsInputWidgetsWhenFirstShown) {
    // Builds its own window from a different skin, so it does not use the fixture.
    testing::app();
    ResourceFolder folder;
    folder.write("pane.xml", R"(<Window size="300,200">
      <Container name="pane" visible="false">
        <Edit name="edit" pos="10,10,200,40" maxchar="8" />
        <RichEdit name="rich" pos="10,50,200,150" maxchar="5" />
      </Container>
    </Window>)");
    RecordingWindow window{u"pane.xml"};
    ASSERT_TRUE(window.Create(nullptr, u"Pane"));
    window.ShowWindow(true);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.GetWidget()));
    auto* edit = window.find<CEditUI>(u"edit");
    auto* rich = window.find<CRichEditUI>(u"rich");
    QWidget* editHost = edit->GetWidget();
    // No QLineEdit or QPlainTextEdit exists yet inside the hidden pane.
    EXPECT_TRUE(editHost->findChildren<QLineEdit*>().isEmpty());
    EXPECT_TRUE(rich->GetWidget()->findChildren<QPlainTextEdit*>().isEmpty());

    // Text given while hidden is kept (and cut to the limit), and setting a rich edit's text is
    // still a change the window hears of.
    edit->SetText(u"kept");
    rich->SetEventMask(ENM_CHANGE);
    rich->SetID(7);
    rich->SetText(u"abcdefgh");
    EXPECT_EQ(rich->GetText().toUtf8(), "abcde");
    int changes = 0;
    // Counts notifications carrying ID 7; at least one is required.
    for (const auto& m : window.messages) {
        changes += m.message == WM_NOTIFY && m.notifyId == 7 ? 1 : 0;
    }
    EXPECT_GE(changes, 1);

    // Showing the pane creates the input widgets, which must carry the text given earlier.
    window.GetPaintManager().FindControl(u"pane")->SetVisible(true);
    QLineEdit* line = editHost->findChild<QLineEdit*>();
    ASSERT_NE(line, nullptr);
    EXPECT_TRUE(line->isVisible());
    EXPECT_EQ(line->text().toStdString(), "kept");
    QTest::keyClicks(line, "!!");
    EXPECT_EQ(edit->GetText().toUtf8(), "kept!!");
    EXPECT_TRUE(rich->GetTextEdit()->isVisible());
}

class RichEditLimit : public SkinWindow {
protected:
    void SetUp() override {
        SkinWindow::SetUp();
        edit_ = window_.find<CRichEditUI>(u"redText");
        edit_->SetEventMask(ENM_CHANGE);
        edit_->SetID(1000);
        window_.messages.clear();
    }
    // Counts only EN_CHANGE notifications from the control with ID 1000.
    int changes() const {
        int n = 0;
        for (const auto& m : window_.messages) {
            if (m.message == WM_NOTIFY && m.notifyCode == EN_CHANGE && m.notifyId == 1000) {
                ++n;
            }
        }
        return n;
    }
    CRichEditUI* edit_ = nullptr;
};

TEST_F(RichEditLimit, EveryChangeReachesTheWindowAsEnChange) {
    QTest::keyClicks(edit_->GetTextEdit(), "abc");
    // Three keys give three changes; unlike the plain edit's SetText, the rich edit's makes a
    // fourth, and an event mask of 0 stops them.
    EXPECT_EQ(changes(), 3);
    edit_->SetText(u"set");
    EXPECT_EQ(changes(), 4);
    EXPECT_EQ(edit_->GetText(), CDuiString(u"set"));
    edit_->SetEventMask(0);
    QTest::keyClicks(edit_->GetTextEdit(), "d");
    EXPECT_EQ(changes(), 4);
}

TEST_F(RichEditLimit, CutsWhatGoesOverTheLimit) {
    struct Case {
        const char16_t* before;
        int cursor;
        const char16_t* pasted;
        const char16_t* after;
    };
    // The limit is 10 code units; a surrogate pair (U+1F600) is two and is never split.
    const Case cases[] = {
        {u"", 0, u"0123456789ABC", u"0123456789"},
        {u"abcdef", 3, u"XYZUVW", u"abcXYZUdef"},
        {u"abcdefgh", 8, u"x\U0001F600", u"abcdefghx"},
        {u"abcdefghij", 5, u"Q", u"abcdefghij"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(CDuiString(c.pasted).toUtf8());
        edit_->SetText(c.before);
        QTextCursor cursor = edit_->GetTextEdit()->textCursor();
        // The cursor is placed explicitly, so each paste goes where the case says.
        cursor.setPosition(c.cursor);
        edit_->GetTextEdit()->setTextCursor(cursor);
        QGuiApplication::clipboard()->setText(CDuiString(c.pasted).toQString());
        edit_->GetTextEdit()->paste();
        EXPECT_EQ(edit_->GetText(), CDuiString(c.after));
    }
    // Text set from code is cut the same way, and typing at the limit adds nothing.
    edit_->SetText(u"abcdefghijklmn");
    EXPECT_EQ(edit_->GetText(), CDuiString(u"abcdefghij"));
    QTest::keyClicks(edit_->GetTextEdit(), "z");
    EXPECT_EQ(edit_->GetText().GetLength(), 10);
}

// The text handed back holds the characters as typed; only a paragraph break becomes a line feed.
TEST_F(RichEditLimit, HandsBackTheCharactersAsTyped) {
    edit_->SetLimitText(100);
    struct Case {
        const char16_t* typed;
        const char16_t* text;
    };
    // U+2029 is how a Qt text document separates paragraphs, so only that one comes back as a line
    // feed; the rest, including the emoji pair, round-trip unchanged.
    const Case cases[] = {
        {u"a\u00A0b", u"a\u00A0b"}, // no-break space
        {u"a\u2028b", u"a\u2028b"}, // line separator
        {u"a\nb", u"a\nb"},         // line feed
        {u"a\u2029b", u"a\nb"},     // paragraph separator
        {u"\U0001F600\u3000\u200B", u"\U0001F600\u3000\u200B"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(CDuiString(c.typed).toUtf8());
        edit_->SetText(u"");
        commit(edit_->GetTextEdit(), CDuiString(c.typed).toQString());
        EXPECT_EQ(edit_->GetText().toUtf8(), CDuiString(c.text).toUtf8());
        // What is set comes back the same way.
        edit_->SetText(c.typed);
        EXPECT_EQ(edit_->GetText().toUtf8(), CDuiString(c.text).toUtf8());
    }
}

// Pixels of the placeholder's colour in each row of the text box's viewport.
std::vector<int> placeholderRows(QPlainTextEdit* edit, QRgb colour) {
    // Grabs the viewport as rendered and counts, per row, pixels whose summed red, green and blue
    // distance from colour is under 24, which lets anti-aliased edges count: a pixel off by 10, 5
    // and 5 (20) counts.
    const QImage image = edit->viewport()->grab().toImage();
    std::vector<int> rows;
    for (int y = 0; y < image.height(); ++y) {
        int n = 0;
        for (int x = 0; x < image.width(); ++x) {
            const QRgb p = image.pixel(x, y);
            n += std::abs(qRed(p) - qRed(colour)) + std::abs(qGreen(p) - qGreen(colour)) +
                             std::abs(qBlue(p) - qBlue(colour)) <
                         24
                     ? 1
                     : 0;
        }
        rows.push_back(n);
    }
    return rows;
}

// Counts runs of rows that hold any match: {0, 3, 4, 0, 2} gives 2.
int lines(const std::vector<int>& rows) {
    int count = 0;
    bool inLine = false;
    for (int n : rows) {
        count += n > 0 && !inLine ? 1 : 0;
        inLine = n > 0;
    }
    return count;
}

TEST_F(RichEditLimit, ThePlaceholderShowsWrappedWhileTheBoxIsEmpty) {
    // Thirty wide characters, expected to wrap to two lines in the 190-pixel box; typing hides the
    // placeholder, and erasing back to empty shows it again.
    edit_->SetPlaceholder(u"一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十");
    QPlainTextEdit* box = edit_->GetTextEdit();
    const QRgb colour = edit_->GetPlaceholderColor();
    EXPECT_EQ(lines(placeholderRows(box, colour)), 2) << "wrapped within the box's width";
    QTest::keyClicks(box, "a");
    EXPECT_EQ(lines(placeholderRows(box, colour)), 0);
    QTest::keyClick(box, Qt::Key_Backspace);
    EXPECT_EQ(lines(placeholderRows(box, colour)), 2);
    edit_->SetPlaceholder(u"");
    EXPECT_EQ(lines(placeholderRows(box, colour)), 0);
}

TEST_F(RichEditLimit, ScrollBarArrowsCanBeHidden) {
    // Nine lines overflow the 80-pixel box, so the scroll bar has a range and its arrows are laid
    // out.
    edit_->SetText(u"1\n2\n3\n4\n5\n6\n7\n8\n9");
    QScrollBar* bar = edit_->GetTextEdit()->verticalScrollBar();
    // Measures the style's rect for one arrow on a fixed 12x120 bar, so the result does not depend
    // on the live bar's size.
    auto arrowHeight = [bar](QStyle::SubControl part) {
        QStyleOptionSlider option;
        option.initFrom(bar);
        option.orientation = Qt::Vertical;
        option.minimum = bar->minimum();
        option.maximum = bar->maximum();
        option.rect = QRect(0, 0, 12, 120);
        return bar->style()->subControlRect(QStyle::CC_ScrollBar, &option, part, bar).height();
    };
    ASSERT_GT(arrowHeight(QStyle::SC_ScrollBarSubLine), 0);
    edit_->GetVerticalScrollBar()->SetShowButton1(false);
    edit_->GetVerticalScrollBar()->SetShowButton2(false);
    EXPECT_EQ(arrowHeight(QStyle::SC_ScrollBarSubLine), 0);
    EXPECT_EQ(arrowHeight(QStyle::SC_ScrollBarAddLine), 0);
}

TEST_F(SkinWindow, ClickingALinkNotifiesWithItsIndex) {
    auto* text = window_.find<CTextUI>(u"txtLink");
    QWidget* widget = text->GetWidget();
    // Probe along the text's middle line rather than guess font metrics: -1 where a click sends
    // nothing, else the link's index; runs of the same answer are folded.
    std::vector<int> answers;
    // Clicks every 3 pixels, reading the link index from wParam, and expects first link, gap,
    // second link and then trailing empty space.
    for (int x = 1; x < widget->width(); x += 3) {
        const std::size_t before = window_.notifications.size();
        QTest::mouseClick(qwindow(), Qt::LeftButton, {}, at(text, QPoint(x, widget->height() / 2)));
        int answer = -1;
        if (window_.notifications.size() > before) {
            EXPECT_EQ(window_.notifications.back().type, kNotifyLink);
            EXPECT_EQ(window_.notifications.back().sender, text);
            answer = static_cast<int>(window_.notifications.back().wParam);
        }
        if (answers.empty() || answers.back() != answer) {
            answers.push_back(answer);
        }
    }
    EXPECT_EQ(answers, (std::vector<int>{0, -1, 1, -1}));
}

} // namespace
} // namespace glyphor::skin
