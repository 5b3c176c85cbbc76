// What assistive technology (screen readers, through AT-SPI on Linux) learns about skin windows:
// each control's role, name, state and actions, read from the control when a reader asks.
#include "accessible_p.h"
#include "glyphor/skin/edit.h"
#include "glyphor/skin/label.h"
#include "glyphor/skin/window_wnd.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QWidget>

namespace glyphor::skin::detail {
namespace {

bool isKind(CControlUI& control, std::u16string_view kind) {
    return control.GetInterface(kind) != nullptr;
}

class ControlAccessible : public QAccessibleWidget {
public:
    explicit ControlAccessible(QWidget* widget)
        : QAccessibleWidget(widget) {}

    QAccessible::Role role() const override {
        CControlUI* c = control();
        if (c == nullptr) {
            return QAccessibleWidget::role();
        }
        if (auto* button = static_cast<CButtonUI*>(c->GetInterface(u"Button"))) {
            return button->IsTab() ? QAccessible::PageTab : QAccessible::Button;
        }
        if (auto* text = static_cast<CTextUI*>(c->GetInterface(u"Text"));
            text != nullptr && text->GetLinkCount() > 0) {
            return QAccessible::Link;
        }
        if (isKind(*c, u"Edit") || isKind(*c, u"RichEdit")) {
            // The text box inside is what readers talk about; this is only its frame.
            return QAccessible::Client;
        }
        if (isKind(*c, u"Label")) {
            return QAccessible::StaticText;
        }
        // A control that is named but holds no text shows a picture (the symbol, a state).
        if (c->HasAccessibleNameProvider() || !c->GetToolTip().IsEmpty()) {
            return QAccessible::Graphic;
        }
        return QAccessible::Client;
    }

    QString text(QAccessible::Text t) const override {
        CControlUI* c = control();
        if (c == nullptr) {
            return QAccessibleWidget::text(t);
        }
        switch (t) {
        case QAccessible::Name:
            if (role() == QAccessible::Client) {
                return QString();
            }
            return c->GetAccessibleName().toQString();
        case QAccessible::Description:
            // The tooltip already served as the name where there is one.
            return QString();
        default:
            return QAccessibleWidget::text(t);
        }
    }

    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        CControlUI* c = control();
        if (c == nullptr) {
            return s;
        }
        auto* button = static_cast<CButtonUI*>(c->GetInterface(u"Button"));
        s.disabled = !c->IsEnabled();
        if (button != nullptr && button->IsTab()) {
            s.selectable = true;
            s.selected = button->IsSelectedTab();
            s.disabled = false; // the selected tab is no less usable for being selected
        }
        if (button != nullptr) {
            s.pressed = button->IsPushed();
        }
        return s;
    }

    QStringList actionNames() const override {
        QStringList names;
        if (hasPress()) {
            names << pressAction();
        }
        return names + QAccessibleWidget::actionNames();
    }

    void doAction(const QString& actionName) override {
        if (actionName == pressAction() && hasPress()) {
            if (CControlUI* c = control()) {
                (void)c->Activate();
            }
            return;
        }
        QAccessibleWidget::doAction(actionName);
    }

    QStringList keyBindingsForAction(const QString& actionName) const override {
        if (actionName == pressAction() && hasPress()) {
            return {QStringLiteral("Space")};
        }
        return QAccessibleWidget::keyBindingsForAction(actionName);
    }

private:
    CControlUI* control() const { return CControlUI::FromWidget(object()); }

    bool hasPress() const {
        const QAccessible::Role r = role();
        return r == QAccessible::Button || r == QAccessible::PageTab || r == QAccessible::Link;
    }
};

// A top-level window of ours: a frame named by its title. A window that takes no input (the
// translucent companion behind the main window) is decoration and goes unnamed.
class WindowAccessible : public QAccessibleWidget {
public:
    explicit WindowAccessible(QWidget* widget)
        : QAccessibleWidget(widget,
                            decoration(widget) ? QAccessible::Client : QAccessible::Window) {}

    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name && decoration(widget())) {
            return QString();
        }
        return QAccessibleWidget::text(t);
    }

private:
    static bool decoration(const QWidget* widget) {
        return widget->windowFlags().testFlag(Qt::WindowTransparentForInput);
    }
};

QAccessibleInterface* makeInterface(const QString&, QObject* object) {
    if (object == nullptr || !object->isWidgetType()) {
        return nullptr;
    }
    auto* widget = static_cast<QWidget*>(object);
    if (CControlUI::FromWidget(object) != nullptr) {
        return new ControlAccessible(widget);
    }
    if (widget->isWindow() && (CWindowWnd::FromWidget(object) != nullptr ||
                               widget->windowFlags().testFlag(Qt::WindowTransparentForInput))) {
        return new WindowAccessible(widget);
    }
    return nullptr;
}

} // namespace

void installAccessibility() {
    static const bool installed = [] {
        QAccessible::installFactory(makeInterface);
        return true;
    }();
    (void)installed;
}

} // namespace glyphor::skin::detail
