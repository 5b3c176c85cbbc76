/*
 * Implements the base skin control. Parsers turn attribute strings into numbers, booleans, colours
 * and rectangles, and SetAttribute routes each recognised attribute to a setter, logging values
 * that fail to parse. Each control owns a Qt widget, Host, made on demand by GetWidget under its
 * parent control's widget or the manager's window widget. Host passes focus, key, paint and mouse
 * events back to the control. Init must set the manager and parent before the widget is made,
 * since GetWidget walks parent_ and manager_. EnsureInner builds a subclass's inner widgets once,
 * and DoPaint draws the layers back to front.
 */
#include "glyphor/skin/control.h"

#include "control_p.h"
#include "glyphor/platform/text.h"
#include "glyphor/skin/container.h"
#include "glyphor/skin/paint_manager.h"
#include "glyphor/skin/window_wnd.h"
#include "glyphor/stats/log.h"

#include <QAccessible>
#include <QEnterEvent>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <vector>

namespace glyphor::skin {

namespace detail {

// Copies the UTF-16 text to ASCII so the platform parser can read it. Any code unit above 0x7F
// fails at once, and value is written only on success.
bool parseInt(std::u16string_view text, int& value) {
    std::string ascii;
    for (char16_t c : text) {
        if (c > 0x7F) {
            return false;
        }
        ascii.push_back(static_cast<char>(c));
    }
    const std::optional<int> parsed = platform::parseNumber<int>(ascii);
    if (!parsed) {
        return false;
    }
    value = *parsed;
    return true;
}

// Accepts true or false in any ASCII letter case, or exactly 1 or 0. Any other text, including
// empty text, returns false and leaves value untouched.
bool parseBool(std::u16string_view text, bool& value) {
    if (equalsNoCase(text, u"true") || text == u"1") {
        value = true;
        return true;
    }
    if (equalsNoCase(text, u"false") || text == u"0") {
        value = false;
        return true;
    }
    return false;
}

namespace {

// Splits at every comma and trims spaces (not tabs) from both ends of each piece, keeping empty
// pieces: "1, 2,,3" gives four parts, the third empty. Text with no comma yields one part.
std::vector<std::u16string_view> splitCommas(std::u16string_view text) {
    std::vector<std::u16string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = text.find(u',', start);
        // When no comma is left, comma is npos and substr clamps the count, so the last piece runs
        // to the end of the text.
        std::u16string_view part = text.substr(start, comma - start);
        while (!part.empty() && part.front() == u' ') {
            part.remove_prefix(1);
        }
        while (!part.empty() && part.back() == u' ') {
            part.remove_suffix(1);
        }
        parts.push_back(part);
        if (comma == std::u16string_view::npos) {
            return parts;
        }
        start = comma + 1;
    }
}

} // namespace

// Needs exactly four integers. On any failure none of l, t, r, b changes, since they are assigned
// only after all four parse.
bool parseMargins(std::u16string_view text, int& l, int& t, int& r, int& b) {
    const auto parts = splitCommas(text);
    int v[4];
    if (parts.size() != 4) {
        return false;
    }
    for (int i = 0; i < 4; ++i) {
        if (!parseInt(parts[static_cast<std::size_t>(i)], v[i])) {
            return false;
        }
    }
    l = v[0];
    t = v[1];
    r = v[2];
    b = v[3];
    return true;
}

// Logs at failure level under the skin category: the control's name, the rejected value and the
// attribute name, each converted to UTF-8.
void logBadAttribute(const CControlUI& control, std::u16string_view name,
                     std::u16string_view value) {
    stats::Log(stats::kLogFailure, "skin", "control '%s': bad value '%s' for attribute '%s'",
               control.GetName().toUtf8().c_str(), CDuiString(value).toUtf8().c_str(),
               CDuiString(name).toUtf8().c_str());
}

} // namespace detail

// Takes # or 0x/0X followed by exactly six or eight hex digits. Six digits get full alpha added,
// so "#336699" becomes 0xFF336699, while eight are read as given with alpha first. color is
// written only on success.
bool ParseColor(std::u16string_view text, QRgb& color) {
    if (!text.empty() && text.front() == u'#') {
        text.remove_prefix(1);
    } else if (text.size() > 2 && text[0] == u'0' && (text[1] == u'x' || text[1] == u'X')) {
        text.remove_prefix(2);
    } else {
        return false;
    }
    if (text.size() != 6 && text.size() != 8) {
        return false;
    }
    // Hex digits only: a sign, a blank or a character beyond ASCII is refused.
    std::string digits;
    for (char16_t c : text) {
        if (c > 0x7F) {
            return false;
        }
        digits += static_cast<char>(c);
    }
    const std::optional<QRgb> parsed = platform::parseNumber<QRgb>(digits, 16);
    if (!parsed) {
        return false;
    }
    const QRgb value = *parsed;
    color = text.size() == 6 ? (0xFF000000u | value) : value;
    return true;
}

// Reads "l,t,r,b" as corners, not as a size: "10,20,110,70" gives a rect at (10,20) sized 100x50.
// A right edge left of left, or a bottom above top, is refused; equal edges give an empty rect.
bool ParseRect(std::u16string_view text, QRect& rect) {
    int l = 0, t = 0, r = 0, b = 0;
    if (!detail::parseMargins(text, l, t, r, b) || r < l || b < t) {
        return false;
    }
    rect = QRect(QPoint(l, t), QSize(r - l, b - t));
    return true;
}

// The Qt widget of one control: turns Qt's events into the control's and paints through it.
class CControlUI::Host : public QWidget {
public:
    Host(CControlUI* owner, QWidget* parent)
        : QWidget(parent)
        , owner_(owner) {}

    // Null once the control is being destroyed: assistive technology may still ask about the
    // widget then, and must not reach the half-destroyed control.
    CControlUI* owner() const { return owner_; }
    void detach() { owner_ = nullptr; }

    // The focus of a widget inside the control (an edit's text box) marks the control.
    void watchFocusOf(QWidget* inner) {
        // Filtering the inner widget lets eventFilter see its focus changes. The host itself is
        // skipped because its own focusIn/focusOut handlers already report them.
        if (inner != nullptr && inner != this) {
            inner->installEventFilter(this);
        }
    }

protected:
    // Only focus events from the control's current focus widget are reported. Returning false lets
    // every event reach the watched widget unchanged.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (owner_ != nullptr &&
            (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)) {
            if (watched == owner_->GetFocusWidget()) {
                owner_->OnFocusChanged(event->type() == QEvent::FocusIn);
            }
        }
        return false;
    }
    void focusInEvent(QFocusEvent* event) override {
        if (owner_ != nullptr) {
            owner_->OnFocusChanged(true);
        }
        QWidget::focusInEvent(event);
    }
    void focusOutEvent(QFocusEvent* event) override {
        if (owner_ != nullptr) {
            owner_->OnFocusChanged(false);
        }
        QWidget::focusOutEvent(event);
    }
    // Auto-repeated presses are never offered to the control, so holding Space or Enter activates
    // it only once.
    void keyPressEvent(QKeyEvent* event) override {
        if (owner_ != nullptr && !event->isAutoRepeat() &&
            owner_->OnKeyPress(event->key(), event->modifiers())) {
            event->accept();
            return;
        }
        event->ignore(); // on to the container, and at last the window
    }
    // Qt gives the exposed region. The control clips to it and does all the drawing.
    void paintEvent(QPaintEvent* event) override {
        QPainter painter(this);
        owner_->DoPaint(painter, event->rect());
    }
    // Showing the host is one of the points where inner widgets get built; after the first time,
    // EnsureInner returns at once.
    void showEvent(QShowEvent*) override { owner_->EnsureInner(); }
    void enterEvent(QEnterEvent* event) override {
        send(EventType::MouseEnter, event->position().toPoint());
    }
    // A leave event carries no position, so the cursor's global position is mapped into host
    // coordinates.
    void leaveEvent(QEvent*) override {
        send(EventType::MouseLeave, mapFromGlobal(QCursor::pos()));
    }
    // Only left-button presses become control events, and only while the control captures the
    // mouse. Ignored presses go on to the parent widget.
    void mousePressEvent(QMouseEvent* event) override {
        if (event->button() != Qt::LeftButton || !owner_->CapturesMouse()) {
            event->ignore();
            return;
        }
        send(EventType::ButtonDown, event->position().toPoint());
    }
    void mouseReleaseEvent(QMouseEvent* event) override {
        if (event->button() != Qt::LeftButton || !owner_->CapturesMouse()) {
            event->ignore();
            return;
        }
        send(EventType::ButtonUp, event->position().toPoint());
    }
    // Moves are forwarded whether or not a button is held, limited only by mouse capture.
    void mouseMoveEvent(QMouseEvent* event) override {
        if (!owner_->CapturesMouse()) {
            event->ignore();
            return;
        }
        send(EventType::MouseMove, event->position().toPoint());
    }

private:
    // Builds a control event with this control as sender and the point in host coordinates. It
    // enters through Event, so the subclass's DoEvent sees it.
    void send(EventType type, QPoint point) {
        TEventUI event;
        event.Type = type;
        event.pSender = owner_;
        event.ptMouse = point;
        owner_->Event(event);
    }

    CControlUI* owner_;
};

CControlUI::CControlUI() = default;

// Timers and the name registration are dropped first, so the manager keeps no pointer to this
// control. Detaching Host before deleting it keeps accessibility queries made during widget
// destruction away from this object.
CControlUI::~CControlUI() {
    if (manager_ != nullptr) {
        manager_->KillTimer(this);
        manager_->ForgetControl(this);
    }
    if (host_) {
        static_cast<Host*>(host_.data())->detach();
    }
    delete host_.data();
}

// Only "Control", in any ASCII letter case, yields this object; any other name gives null.
void* CControlUI::GetInterface(std::u16string_view name) {
    return detail::equalsNoCase(name, u"Control") ? this : nullptr;
}

// The manager forgets the old name before the new one is set and registered, so lookups by the old
// name stop finding this control.
void CControlUI::SetName(const CDuiString& name) {
    if (manager_ != nullptr) {
        manager_->ForgetControl(this);
    }
    name_ = name;
    if (manager_ != nullptr) {
        manager_->NameControl(this);
    }
}

// An unchanged text returns early, so it raises neither a repaint nor an accessible name event.
void CControlUI::SetText(const CDuiString& text) {
    if (text_ == text) {
        return;
    }
    text_ = text;
    Invalidate();
    NotifyAccessibleNameChanged();
}

void CControlUI::SetVisible(bool visible) {
    // Handlers set visibility on every keystroke; only a change may relayout the parent.
    if (visible == visible_ && host_ && host_->parentWidget() != nullptr &&
        host_->isVisibleTo(host_->parentWidget()) == visible) {
        return;
    }
    // visible_ is kept even while the host has no parent widget; GetWidget applies it once the
    // host gets one.
    visible_ = visible;
    // A widget without a parent would become a window of its own when shown.
    if (host_ && host_->parentWidget() != nullptr) {
        host_->setVisible(visible);
    }
    // Only a parent that answers the Container interface is asked to lay out again.
    if (parent_ != nullptr) {
        if (auto* container = static_cast<CContainerUI*>(parent_->GetInterface(u"Container"))) {
            container->NeedUpdate();
        }
    }
}

// Disabling may move focus away through UpdateFocusPolicy. The accessibility event marks only the
// disabled flag as changed, and clients read the new value themselves.
void CControlUI::SetEnabled(bool enabled) {
    if (enabled_ == enabled) {
        return;
    }
    enabled_ = enabled;
    Invalidate();
    UpdateFocusPolicy();
    if (host_ && QAccessible::isActive()) {
        QAccessible::State changed;
        changed.disabled = true;
        QAccessibleStateChangeEvent event(host_.data(), changed);
        QAccessible::updateAccessibility(&event);
    }
}

void CControlUI::SetBkImage(const CDuiString& image) {
    bkImage_ = image;
    Invalidate();
}

void CControlUI::SetBkColor(QRgb color) {
    bkColor_ = color;
    if (host_) {
        // An opaque background covers every pixel, so nothing beneath is painted first.
        host_->setAttribute(Qt::WA_OpaquePaintEvent, qAlpha(bkColor_) == 0xFF);
    }
    Invalidate();
}

void CControlUI::SetBorderColor(QRgb color) {
    borderColor_ = color;
    Invalidate();
}

// Negative sizes clamp to 0. The inner rect shrinks by the border, so subclasses relayout through
// OnGeometryChanged before the repaint.
void CControlUI::SetBorderSize(int size) {
    borderSize_ = std::max(0, size);
    OnGeometryChanged();
    Invalidate();
}

// The tooltip also feeds the accessible name and wins over a label and the shown name, unless a
// name provider is set.
void CControlUI::SetToolTip(const CDuiString& text) {
    toolTip_ = text;
    if (host_) {
        host_->setToolTip(text.toQString());
    }
    UpdateAccessibleName();
}

// pos is in the parent widget's coordinates and is kept even before the host exists; GetWidget
// applies it when the host is made.
void CControlUI::SetPos(const QRect& pos) {
    pos_ = pos;
    if (host_) {
        host_->setGeometry(pos);
    }
    OnGeometryChanged();
}

// Attribute names match ignoring ASCII case. Unknown names are ignored without a log, while known
// ones whose values fail to parse are logged and leave the control unchanged.
void CControlUI::SetAttribute(std::u16string_view name, std::u16string_view value) {
    using detail::equalsNoCase;
    bool flag = false;
    int number = 0;
    QRgb color = 0;
    QRect rect;
    if (equalsNoCase(name, u"name")) {
        SetName(CDuiString(value));
    } else if (equalsNoCase(name, u"text")) {
        SetText(CDuiString(value));
    } else if (equalsNoCase(name, u"tooltip")) {
        SetToolTip(CDuiString(value));
    } else if (equalsNoCase(name, u"bkimage")) {
        SetBkImage(CDuiString(value));
    } else if (equalsNoCase(name, u"pos")) {
        if (ParseRect(value, rect)) {
            // pos also sets the fixed width and height from the rect, so a later width or height
            // attribute overrides just that one side.
            fixedPos_ = true;
            SetPos(rect);
            fixedWidth_ = rect.width();
            fixedHeight_ = rect.height();
        } else {
            detail::logBadAttribute(*this, name, value);
        }
    } else if (equalsNoCase(name, u"width") || equalsNoCase(name, u"height")) {
        // A negative width or height counts as a bad value.
        if (detail::parseInt(value, number) && number >= 0) {
            (equalsNoCase(name, u"width") ? fixedWidth_ : fixedHeight_) = number;
        } else {
            detail::logBadAttribute(*this, name, value);
        }
    } else if (equalsNoCase(name, u"tabstop")) {
        if (detail::parseBool(value, flag)) {
            SetTabStop(flag);
        } else {
            detail::logBadAttribute(*this, name, value);
        }
    } else if (equalsNoCase(name, u"float")) {
        if (detail::parseBool(value, flag)) {
            float_ = flag;
        } else {
            detail::logBadAttribute(*this, name, value);
        }
    } else if (equalsNoCase(name, u"visible") || equalsNoCase(name, u"enabled")) {
        if (!detail::parseBool(value, flag)) {
            detail::logBadAttribute(*this, name, value);
        } else if (equalsNoCase(name, u"visible")) {
            SetVisible(flag);
        } else {
            SetEnabled(flag);
        }
    } else if (equalsNoCase(name, u"bkcolor") || equalsNoCase(name, u"bordercolor")) {
        if (!ParseColor(value, color)) {
            detail::logBadAttribute(*this, name, value);
        } else if (equalsNoCase(name, u"bkcolor")) {
            SetBkColor(color);
        } else {
            SetBorderColor(color);
        }
    } else if (equalsNoCase(name, u"bordersize")) {
        if (detail::parseInt(value, number) && number >= 0) {
            SetBorderSize(number);
        } else {
            detail::logBadAttribute(*this, name, value);
        }
    }
}

// Without a host nothing is scheduled. Qt merges repeated update calls into one paint.
void CControlUI::Invalidate() {
    if (host_) {
        host_->update();
    }
}

// Single entry point for control events; the base DoEvent ignores all of them.
void CControlUI::Event(TEventUI& event) {
    DoEvent(event);
}

void CControlUI::DoEvent(TEventUI&) {}

// Layers go back to front, so the border covers the edges of images and text and the focus ring
// lands on top. save/restore keeps the clip from leaking into the host's later painting.
void CControlUI::DoPaint(QPainter& painter, const QRect& paint) {
    painter.save();
    painter.setClipRect(paint);
    PaintBkColor(painter);
    PaintBkImage(painter);
    PaintStatusImage(painter);
    PaintText(painter);
    PaintBorder(painter);
    if (focused_) {
        PaintFocus(painter);
    }
    painter.restore();
}

// A manager-less control or a zero focus colour draws no ring. So does an item rect narrower or
// shorter than 4 pixels, which leaves no room for the 2-pixel ring and its inner line.
void CControlUI::PaintFocus(QPainter& painter) {
    const QRgb color = manager_ != nullptr ? manager_->GetFocusColor() : 0;
    const QRect r = GetItemRect();
    if (color == 0 || r.width() < 4 || r.height() < 4) {
        return;
    }
    // A ring in the focus colour with a white line inside it, so it shows on light controls and
    // on ones filled with a dark colour alike.
    auto ring = [&painter](const QRect& outer, int width, const QColor& c) {
        painter.fillRect(QRect(outer.left(), outer.top(), outer.width(), width), c);
        painter.fillRect(QRect(outer.left(), outer.bottom() - width + 1, outer.width(), width), c);
        painter.fillRect(
            QRect(outer.left(), outer.top() + width, width, outer.height() - 2 * width), c);
        painter.fillRect(QRect(outer.right() - width + 1, outer.top() + width, width,
                               outer.height() - 2 * width),
                         c);
    };
    constexpr int kRing = 2;
    ring(r, kRing, QColor::fromRgba(color));
    ring(r.adjusted(kRing, kRing, -kRing, -kRing), 1, Qt::white);
}

// A colour of zero, fully transparent black, means no background.
void CControlUI::PaintBkColor(QPainter& painter) {
    if (const QRgb color = currentBkColor(); color != 0) {
        painter.fillRect(GetItemRect(), QColor::fromRgba(color));
    }
}

void CControlUI::PaintBkImage(QPainter& painter) {
    if (!bkImage_.IsEmpty()) {
        DrawNamedImage(painter, bkImage_, GetItemRect());
    }
}

void CControlUI::PaintStatusImage(QPainter&) {}
void CControlUI::PaintText(QPainter&) {}

// The border width is capped at half the smaller side: a 10-pixel border on a 12x30 control draws
// 6 pixels and fills it. The sides are four strips, like the focus ring.
void CControlUI::PaintBorder(QPainter& painter) {
    const QRgb color = currentBorderColor();
    if (borderSize_ <= 0 || color == 0) {
        return;
    }
    const QRect r = GetItemRect();
    const QColor c = QColor::fromRgba(color);
    const int s = std::min({borderSize_, r.width() / 2, r.height() / 2});
    painter.fillRect(QRect(r.left(), r.top(), r.width(), s), c);
    painter.fillRect(QRect(r.left(), r.bottom() - s + 1, r.width(), s), c);
    painter.fillRect(QRect(r.left(), r.top() + s, s, r.height() - 2 * s), c);
    painter.fillRect(QRect(r.right() - s + 1, r.top() + s, s, r.height() - 2 * s), c);
}

// Local to the host widget: origin at 0,0 and sized like pos_.
QRect CControlUI::GetItemRect() const {
    return QRect(QPoint(0, 0), pos_.size());
}

// For a 100x40 control with border 2, the result is at (2,2) and sized 96x36.
QRect CControlUI::GetInnerRect() const {
    return GetItemRect().adjusted(borderSize_, borderSize_, -borderSize_, -borderSize_);
}

// The image is looked up by name in the manager. With no manager or an unknown name nothing is
// drawn and false is returned; otherwise the bitmap's full rect is the source, with no margins.
bool CControlUI::DrawNamedImage(QPainter& painter, const CDuiString& image, const QRect& rect) {
    if (manager_ == nullptr) {
        return false;
    }
    const TImageInfo* info = manager_->GetImage(image);
    if (info == nullptr) {
        return false;
    }
    CRenderEngine::DrawImage(painter, info->hBitmap, rect, rect, info->hBitmap.rect(), QMargins(),
                             info->bAlpha);
    return true;
}

// The parent widget is resolved first, recursing up the parent controls to the window's widget, so
// ancestors' hosts exist before this one. The first call gives the host the stored colour,
// geometry and tooltip. Later calls only reparent it once a parent widget has appeared.
QWidget* CControlUI::GetWidget() {
    QWidget* parentWidget = nullptr;
    if (parent_ != nullptr) {
        parentWidget = parent_->GetWidget();
    } else if (manager_ != nullptr && manager_->GetWindow() != nullptr) {
        parentWidget = manager_->GetWindow()->GetWidget();
    }
    if (!host_) {
        host_ = new Host(this, parentWidget);
        host_->setAttribute(Qt::WA_OpaquePaintEvent, qAlpha(bkColor_) == 0xFF);
        host_->setGeometry(pos_);
        host_->setToolTip(toolTip_.toQString());
        bool hiddenAbove = false;
        // Inner widgets are built now only when no ancestor control is hidden. Otherwise the
        // host's showEvent builds them later.
        for (const CControlUI* above = parent_; above != nullptr; above = above->parent_) {
            hiddenAbove = hiddenAbove || !above->IsVisible();
        }
        if (!hiddenAbove) {
            EnsureInner();
        }
        if (parentWidget != nullptr) {
            host_->setVisible(visible_);
        }
    } else if (host_->parentWidget() != parentWidget && parentWidget != nullptr) {
        host_->setParent(parentWidget);
        host_->setGeometry(pos_);
        host_->setVisible(visible_);
    }
    return host_;
}

// Returns the owning control only for a Host widget. Other objects, and a host already detached
// during destruction, give null.
CControlUI* CControlUI::FromWidget(const QObject* widget) {
    const auto* host = dynamic_cast<const Host*>(widget);
    return host != nullptr ? host->owner() : nullptr;
}

void CControlUI::SetTabStop(bool stop) {
    tabStop_ = stop;
    UpdateFocusPolicy();
}

void CControlUI::UpdateFocusPolicy() {
    QWidget* widget = GetFocusWidget();
    if (widget == nullptr || widget != host_.data()) {
        return; // an inner text box keeps its own policy and is disabled with the control
    }
    // A tab stop takes focus only while enabled, unless the subclass takes focus while disabled.
    const bool takes = IsTabStop() && (IsEnabled() || TakesFocusWhileDisabled());
    widget->setFocusPolicy(takes ? Qt::TabFocus : Qt::NoFocus);
    if (!takes && widget->hasFocus()) {
        // On to the next widget that Tab would reach, as when a focused widget is hidden.
        for (QWidget* next = widget->nextInFocusChain(); next != widget;
             next = next->nextInFocusChain()) {
            if ((next->focusPolicy() & Qt::TabFocus) && next->isVisible() && next->isEnabled() &&
                next->window() == widget->window()) {
                next->setFocus(Qt::TabFocusReason);
                break;
            }
        }
    }
}

// Base controls take focus on the host itself, so this is null until GetWidget has run.
QWidget* CControlUI::GetFocusWidget() {
    return host_.data();
}

void CControlUI::SetFocus() {
    if (QWidget* widget = GetFocusWidget()) {
        widget->setFocus(Qt::OtherFocusReason);
    }
}

// Repaints only on a real change, which shows or hides the focus ring.
void CControlUI::OnFocusChanged(bool focused) {
    if (focused_ != focused) {
        focused_ = focused;
        Invalidate();
    }
}

// Space, Return and keypad Enter activate a tab-stop control. The keypad flag is masked out
// because keypad Enter carries it; any other modifier declines, so Ctrl+Space or Shift+Enter
// passes on.
bool CControlUI::OnKeyPress(int key, Qt::KeyboardModifiers modifiers) {
    const bool press = key == Qt::Key_Space || key == Qt::Key_Return || key == Qt::Key_Enter;
    if (!press || (modifiers & ~Qt::KeypadModifier) != Qt::NoModifier || !IsTabStop()) {
        return false;
    }
    return Activate();
}

// Name sources are tried in order: a set provider, the tooltip, the text of a label registered for
// this control's name, then the shown name.
CDuiString CControlUI::GetAccessibleName() {
    if (accessibleName_) {
        return accessibleName_();
    }
    if (!toolTip_.IsEmpty()) {
        return toolTip_;
    }
    if (manager_ != nullptr && !name_.IsEmpty()) {
        if (CControlUI* label = manager_->GetLabelFor(name_)) {
            return label->GetText();
        }
    }
    return GetShownName();
}

// A provider wins over every other name source, and the change is announced at once.
void CControlUI::SetAccessibleNameProvider(std::function<CDuiString()> provider) {
    accessibleName_ = std::move(provider);
    NotifyAccessibleNameChanged();
}

// Events are built only while an accessibility client is active.
void CControlUI::NotifyAccessibleNameChanged() {
    if (host_ && QAccessible::isActive()) {
        QAccessibleEvent event(host_.data(), QAccessible::NameChanged);
        QAccessible::updateAccessibility(&event);
    }
}

// innerMade_ is checked again after GetWidget because making the host can call EnsureInner itself.
// Setting the flag before CreateInner makes any nested call return.
void CControlUI::EnsureInner() {
    if (innerMade_) {
        return;
    }
    QWidget* host = GetWidget();
    if (innerMade_) {
        return; // made while the widget was
    }
    innerMade_ = true;
    CreateInner(host);
    // From here on the host's event filter reports the inner widget's focus changes.
    static_cast<Host*>(host)->watchFocusOf(GetFocusWidget());
    // Inner widgets get their geometry at once, since SetPos may have run before they existed.
    OnGeometryChanged();
    // A text box made after the skin was built takes its place among the tab stops, and its name.
    // Controls that take the focus on their own widget (most of them) are in the order already.
    if (GetFocusWidget() != host && manager_ != nullptr && manager_->HasTabOrder()) {
        manager_->UpdateTabOrder();
    }
}

// Manager and parent must be set before GetWidget, which finds the parent widget through them. A
// name set by attributes before Init is registered here.
void CControlUI::Init(CPaintManagerUI* manager, CControlUI* parent) {
    manager_ = manager;
    parent_ = parent;
    GetWidget();
    if (manager_ != nullptr && !name_.IsEmpty()) {
        manager_->NameControl(this);
    }
}

} // namespace glyphor::skin
