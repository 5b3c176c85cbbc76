// The skin without a pointer: Tab order, Space and Enter, the focus mark, and what assistive
// technology is told about each control.
#include "glyphor/skin/container.h"
#include "glyphor/skin/edit.h"
#include "glyphor/skin/label.h"
#include "skin_test_support.h"

#include <QAccessible>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTest>
#include <gtest/gtest.h>

namespace glyphor::skin {
namespace {

using testing::RecordingWindow;
using testing::ResourceFolder;

constexpr QRgb kFocus = 0xFF123456;

constexpr char kSkin[] = R"(<?xml version="1.0" encoding="utf-8"?>
<Window size="400,300" focuscolor="#FF123456">
  <Container name="root" bkcolor="#FFFFFFFF">
    <Label name="title" pos="0,0,200,20" text="标题" />
    <Container name="tabs" pos="0,20,400,50">
      <Button name="tabA" pos="0,0,60,30" text="甲" tab="true" enabled="false" />
      <Button name="tabB" pos="60,0,120,30" text="乙" tab="true" />
      <Button name="tabC" pos="120,0,180,30" text="丙" tab="true" />
    </Container>
    <Label name="nameLabel" pos="0,60,60,80" text="姓名" for="editName" />
    <Edit name="editName" pos="60,60,200,80" />
    <RichEdit name="redText" pos="0,90,200,190" placeholder="在这里输入文字" />
    <Container name="pane" pos="0,200,200,230" visible="false">
      <Label pos="0,0,60,30" text="晚到" for="late" />
      <Edit name="late" pos="60,0,200,30" />
    </Container>
    <Text name="plain" pos="210,60,390,80" text="no links" />
    <Text name="txtLink" pos="210,90,390,110" showhtml="true"
          text="看看 &lt;a href='x'&gt;这里&lt;/a&gt;" />
    <Button name="btnOff" pos="210,120,300,150" text="关" enabled="false" />
    <Button name="btnHidden" pos="300,120,390,150" text="隐" visible="false" />
    <Container name="picture" pos="210,160,300,250" tooltip="一张图" tabstop="true" />
    <Button name="btnIcon" pos="310,160,340,190" text="×" tooltip="关闭" />
  </Container>
</Window>
)";

class KeyboardAccess : public ::testing::Test {
protected:
    void SetUp() override {
        testing::app();
        folder_.write("keys.xml", kSkin);
        ASSERT_TRUE(window_.Create(nullptr, u"Keyboard test"));
        window_.ShowWindow(true);
        ASSERT_TRUE(QTest::qWaitForWindowActive(window_.GetWidget()));
    }

    CControlUI* control(const char16_t* name) {
        CControlUI* c = window_.GetPaintManager().FindControl(name);
        EXPECT_NE(c, nullptr) << CDuiString(name).toUtf8();
        return c;
    }
    // The control whose focus widget has the keyboard focus ("" for none of ours).
    std::string focused() {
        QWidget* focus = QApplication::focusWidget();
        for (QWidget* w = focus; w != nullptr; w = w->parentWidget()) {
            if (CControlUI* c = CControlUI::FromWidget(w);
                c != nullptr && c->GetFocusWidget() == focus) {
                return c->GetName().toUtf8();
            }
        }
        return "";
    }
    void press(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QTest::keyClick(QApplication::focusWidget(), static_cast<Qt::Key>(key), modifiers);
    }
    QAccessibleInterface* accessible(const char16_t* name) {
        return QAccessible::queryAccessibleInterface(control(name)->GetWidget());
    }

    ResourceFolder folder_;
    RecordingWindow window_{u"keys.xml"};
};

TEST_F(KeyboardAccess, TabAndShiftTabVisitEveryStopInSkinOrder) {
    control(u"tabA")->SetFocus();
    std::vector<std::string> forward{focused()};
    for (int i = 0; i < 7; ++i) {
        press(Qt::Key_Tab);
        forward.push_back(focused());
    }
    // The selected tab is a stop, a disabled button and a hidden one are not, a text without
    // links is not; the rich edit passes Tab on instead of typing it; the order wraps round.
    const std::vector<std::string> expected{"tabA",    "tabB",    "tabC",    "editName",
                                            "redText", "txtLink", "picture", "btnIcon"};
    EXPECT_EQ(forward, expected);
    EXPECT_TRUE(static_cast<CRichEditUI*>(control(u"redText"))->GetText().IsEmpty());
    press(Qt::Key_Tab);
    EXPECT_EQ(focused(), "tabA");

    std::vector<std::string> backward;
    for (int i = 0; i < 8; ++i) {
        press(Qt::Key_Backtab, Qt::ShiftModifier);
        backward.push_back(focused());
    }
    EXPECT_EQ(backward, (std::vector<std::string>(expected.rbegin(), expected.rend())));

    // A button enabled later joins the order where the skin has it.
    control(u"btnOff")->SetEnabled(true);
    control(u"txtLink")->SetFocus();
    press(Qt::Key_Tab);
    EXPECT_EQ(focused(), "btnOff");
    // Disabling the focused button moves the focus on rather than stranding it.
    control(u"btnOff")->SetEnabled(false);
    EXPECT_EQ(focused(), "picture");

    // A pane shown for the first time makes its text box then, in its place in the order and
    // named by its label.
    control(u"pane")->SetVisible(true);
    control(u"redText")->SetFocus();
    press(Qt::Key_Tab);
    EXPECT_EQ(focused(), "late");
    press(Qt::Key_Tab);
    EXPECT_EQ(focused(), "txtLink");
    QAccessibleInterface* late = QAccessible::queryAccessibleInterface(
        static_cast<CEditUI*>(control(u"late"))->GetLineEdit());
    EXPECT_EQ(late->text(QAccessible::Name).toStdString(), "晚到");

    // A text that loses its links leaves the order, and joins it again when they come back.
    control(u"txtLink")->SetText(u"没有链接");
    control(u"late")->SetFocus();
    press(Qt::Key_Tab);
    EXPECT_EQ(focused(), "picture");
    control(u"txtLink")->SetText(u"看看 <a href='x'>这里</a>");
    control(u"late")->SetFocus();
    press(Qt::Key_Tab);
    EXPECT_EQ(focused(), "txtLink");
}

TEST_F(KeyboardAccess, SpaceAndEnterPressButtonsTabsAndLinks) {
    struct Case {
        const char16_t* name;
        int key;
        const char16_t* notification; // nullptr: nothing happens
    };
    const Case cases[] = {
        {u"tabB", Qt::Key_Space, kNotifyClick},    {u"tabC", Qt::Key_Return, kNotifyClick},
        {u"btnIcon", Qt::Key_Enter, kNotifyClick}, {u"txtLink", Qt::Key_Space, kNotifyLink},
        {u"tabA", Qt::Key_Space, nullptr}, // the selected tab
        {u"picture", Qt::Key_Space, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(CDuiString(c.name).toUtf8());
        window_.notifications.clear();
        control(c.name)->SetFocus();
        ASSERT_EQ(focused(), CDuiString(c.name).toUtf8());
        press(c.key);
        if (c.notification == nullptr) {
            EXPECT_TRUE(window_.notifications.empty());
            continue;
        }
        ASSERT_EQ(window_.notifications.size(), 1u);
        EXPECT_EQ(window_.notifications[0].type, c.notification);
        EXPECT_EQ(window_.notifications[0].sender, control(c.name));
        EXPECT_EQ(window_.notifications[0].wParam, 0u); // the first link
    }

    // Left and Right walk the row of tabs, round at either end, without pressing them.
    window_.notifications.clear();
    control(u"tabA")->SetFocus();
    std::vector<std::string> walked;
    for (int key : {Qt::Key_Right, Qt::Key_Right, Qt::Key_Right, Qt::Key_Left}) {
        press(key);
        walked.push_back(focused());
    }
    EXPECT_EQ(walked, (std::vector<std::string>{"tabB", "tabC", "tabA", "tabC"}));
    EXPECT_TRUE(window_.notifications.empty());
}

TEST_F(KeyboardAccess, TheFocusedControlIsMarkedInTheFocusColour) {
    for (const char16_t* name : {u"tabB", u"editName", u"redText", u"picture"}) {
        SCOPED_TRACE(CDuiString(name).toUtf8());
        CControlUI* c = control(name);
        auto ringShown = [&] {
            const QImage image = c->GetWidget()->grab().toImage();
            // The middle of the left edge, inside the ring, away from any text.
            const QPoint edge(1, image.height() / 2);
            return image.pixel(edge) == kFocus;
        };
        control(u"btnIcon")->SetFocus();
        EXPECT_FALSE(ringShown());
        c->SetFocus();
        EXPECT_TRUE(c->IsFocused());
        EXPECT_TRUE(ringShown());
    }
}

TEST_F(KeyboardAccess, AssistiveTechnologyLearnsRolesNamesStatesAndActions) {
    struct Case {
        const char16_t* name;
        QAccessible::Role role;
        std::string accessibleName;
        bool press; // has a press action
    };
    const Case cases[] = {
        {u"title", QAccessible::StaticText, "标题", false},
        {u"tabA", QAccessible::PageTab, "甲", true},
        {u"tabB", QAccessible::PageTab, "乙", true},
        {u"txtLink", QAccessible::Link, "看看 这里", true},
        {u"plain", QAccessible::StaticText, "no links", false},
        {u"btnOff", QAccessible::Button, "关", true},
        {u"btnIcon", QAccessible::Button, "关闭", true}, // the tooltip names a symbol's button
        {u"picture", QAccessible::Graphic, "一张图", false},
        {u"tabs", QAccessible::Client, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(CDuiString(c.name).toUtf8());
        QAccessibleInterface* a = accessible(c.name);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->role(), c.role);
        EXPECT_EQ(a->text(QAccessible::Name).toStdString(), c.accessibleName);
        QAccessibleActionInterface* actions = a->actionInterface();
        ASSERT_NE(actions, nullptr);
        EXPECT_EQ(actions->actionNames().contains(QAccessibleActionInterface::pressAction()),
                  c.press);
    }

    // The text boxes themselves carry the names: from the label that names them, or from
    // their placeholder.
    QAccessibleInterface* name = QAccessible::queryAccessibleInterface(
        static_cast<CEditUI*>(control(u"editName"))->GetLineEdit());
    EXPECT_EQ(name->role(), QAccessible::EditableText);
    EXPECT_EQ(name->text(QAccessible::Name).toStdString(), "姓名");
    QAccessibleInterface* text = QAccessible::queryAccessibleInterface(
        static_cast<CRichEditUI*>(control(u"redText"))->GetTextEdit());
    EXPECT_EQ(text->text(QAccessible::Name).toStdString(), "在这里输入文字");

    // Text a reader inserts is the user's change, as typed text is.
    window_.notifications.clear();
    ASSERT_NE(name->editableTextInterface(), nullptr);
    name->editableTextInterface()->insertText(0, QStringLiteral("李雷"));
    EXPECT_EQ(static_cast<CEditUI*>(control(u"editName"))->GetText().toUtf8(), "李雷");
    EXPECT_EQ(window_.count(kNotifyTextChanged), 1);
    static_cast<CEditUI*>(control(u"editName"))->SetText(u"set by the program");
    EXPECT_EQ(window_.count(kNotifyTextChanged), 1);

    // States: the selected tab is selected, not disabled; a disabled button is disabled; a
    // hidden one is invisible; focus is reported where it is.
    EXPECT_TRUE(accessible(u"tabA")->state().selected);
    EXPECT_FALSE(accessible(u"tabA")->state().disabled);
    EXPECT_FALSE(accessible(u"tabB")->state().selected);
    EXPECT_TRUE(accessible(u"tabB")->state().selectable);
    EXPECT_TRUE(accessible(u"btnOff")->state().disabled);
    EXPECT_TRUE(accessible(u"btnHidden")->state().invisible);
    control(u"tabB")->SetFocus();
    EXPECT_TRUE(accessible(u"tabB")->state().focused);
    EXPECT_TRUE(accessible(u"tabB")->state().focusable);
    EXPECT_FALSE(accessible(u"title")->state().focusable);

    // The press action clicks, as Space does; a disabled button ignores it.
    window_.notifications.clear();
    accessible(u"tabC")->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    accessible(u"btnOff")->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    ASSERT_EQ(window_.notifications.size(), 1u);
    EXPECT_EQ(window_.notifications[0].sender, control(u"tabC"));

    // A name computed when asked, for controls whose content changes.
    int asked = 0;
    control(u"picture")->SetAccessibleNameProvider([&asked] {
        ++asked;
        return CDuiString(u"computed");
    });
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(accessible(u"picture")->text(QAccessible::Name).toStdString(), "computed");
    EXPECT_EQ(asked, 1);

    // The window is a frame named by its title.
    QAccessibleInterface* frame = QAccessible::queryAccessibleInterface(window_.GetWidget());
    EXPECT_EQ(frame->role(), QAccessible::Window);
    EXPECT_EQ(frame->text(QAccessible::Name).toStdString(), "Keyboard test");
}

} // namespace
} // namespace glyphor::skin
