/*
 * Implements three skin controls. A plain label paints its text using the colour, pixel size,
 * alignment, padding and wrapping set from skin attributes. A text control can instead render its
 * text as HTML through a QTextDocument it creates on demand, number the links inside it and report
 * clicks or keyboard activation on them. A button tracks hover and press states to choose images,
 * colours and click notifications. Each SetAttribute handles its own names and hands every other
 * name to its base, and notifications go through manager_ only after checking that it is non-null.
 */
#include "glyphor/skin/label.h"

#include "control_p.h"
#include "glyphor/skin/container.h"
#include "glyphor/skin/paint_manager.h"

#include <QAbstractTextDocumentLayout>
#include <QPainter>
#include <QTextBlock>
#include <QTextDocument>
#include <algorithm>
#include <vector>

namespace glyphor::skin {

using detail::equalsNoCase;

CLabelUI::CLabelUI() = default;

// Removes every "for" mapping that points at this label, so GetLabelFor cannot hand out a pointer
// to a destroyed label.
CLabelUI::~CLabelUI() {
    if (manager_ != nullptr) {
        manager_->ForgetLabel(this);
    }
}

// The name match ignores case. Each subclass checks its own name first and then chains to its
// base, so a CButtonUI answers to "Button" and "Label" as well as to whatever CControlUI accepts.
void* CLabelUI::GetInterface(std::u16string_view name) {
    if (equalsNoCase(name, u"Label")) {
        return this;
    }
    return CControlUI::GetInterface(name);
}

void CLabelUI::SetTextColor(QRgb color) {
    // Repaints only when the colour actually changes.
    if (color != textColor_) {
        textColor_ = color;
        Invalidate();
    }
}

void CLabelUI::SetDisabledTextColor(QRgb color) {
    disabledTextColor_ = color;
    Invalidate();
}

void CLabelUI::SetFontSize(int pixels) {
    // Any value is forced into the range 1..200, so 500 becomes 200 and 0 becomes 1. SetAttribute
    // already refuses values that are not positive.
    fontSize_ = std::clamp(pixels, 1, 200);
    Invalidate();
}

void CLabelUI::SetTextAlign(Qt::Alignment align) {
    align_ = align;
    Invalidate();
}

QRgb CLabelUI::currentTextColor() const {
    // A disabledTextColor_ of 0 means unset. A disabled label with no disabled colour keeps
    // textColor_, so a fully transparent black cannot be chosen as the disabled colour.
    if (!IsEnabled() && disabledTextColor_ != 0) {
        return disabledTextColor_;
    }
    return textColor_;
}

void CLabelUI::SetAttribute(std::u16string_view name, std::u16string_view value) {
    QRgb color = 0;
    int number = 0;
    bool flag = false;
    // Both colour names share one parse step. A value that fails to parse is logged and leaves
    // both colours unchanged.
    if (equalsNoCase(name, u"textcolor") || equalsNoCase(name, u"disabledtextcolor")) {
        if (!ParseColor(value, color)) {
            detail::logBadAttribute(*this, name, value);
        } else if (equalsNoCase(name, u"textcolor")) {
            SetTextColor(color);
        } else {
            SetDisabledTextColor(color);
        }
    } else if (equalsNoCase(name, u"fontsize")) {
        if (detail::parseInt(value, number) && number > 0) {
            SetFontSize(number);
        } else {
            detail::logBadAttribute(*this, name, value);
        }
    } else if (equalsNoCase(name, u"align")) {
        // The vertical bits of the current alignment are kept, so "align" and "valign" can come in
        // either order. For example, align_ = AlignLeft|AlignBottom followed by align="center"
        // gives AlignHCenter|AlignBottom.
        const Qt::Alignment vertical = align_ & Qt::AlignVertical_Mask;
        if (equalsNoCase(value, u"left")) {
            SetTextAlign(Qt::AlignLeft | vertical);
        } else if (equalsNoCase(value, u"center")) {
            SetTextAlign(Qt::AlignHCenter | vertical);
        } else if (equalsNoCase(value, u"right")) {
            SetTextAlign(Qt::AlignRight | vertical);
        } else {
            detail::logBadAttribute(*this, name, value);
        }
    } else if (equalsNoCase(name, u"valign")) {
        // This mirrors "align": the horizontal bits are kept while the vertical part is replaced.
        const Qt::Alignment horizontal = align_ & Qt::AlignHorizontal_Mask;
        if (equalsNoCase(value, u"top")) {
            SetTextAlign(Qt::AlignTop | horizontal);
        } else if (equalsNoCase(value, u"center")) {
            SetTextAlign(Qt::AlignVCenter | horizontal);
        } else if (equalsNoCase(value, u"bottom")) {
            SetTextAlign(Qt::AlignBottom | horizontal);
        } else {
            detail::logBadAttribute(*this, name, value);
        }
    } else if (equalsNoCase(name, u"textpadding")) {
        int l = 0, t = 0, r = 0, b = 0;
        if (detail::parseMargins(value, l, t, r, b)) {
            // The QRect holds four margins rather than a rectangle: x is left, y is top, width is
            // right and height is bottom. PaintText and documentOrigin undo this packing with
            // adjusted().
            textPadding_ = QRect(l, t, r, b);
            Invalidate();
        } else {
            detail::logBadAttribute(*this, name, value);
        }
    } else if (equalsNoCase(name, u"wordwrap")) {
        if (detail::parseBool(value, flag)) {
            wordWrap_ = flag;
            Invalidate();
        } else {
            detail::logBadAttribute(*this, name, value);
        }
    } else if (equalsNoCase(name, u"for")) {
        // The manager maps the target name to this label, and a later label for the same target
        // replaces an earlier one. The attribute is silently ignored when there is no manager or
        // the value is empty.
        if (manager_ != nullptr && !value.empty()) {
            manager_->SetLabelFor(CDuiString(value), this);
        }
    } else {
        CControlUI::SetAttribute(name, value);
    }
}

void CLabelUI::PaintText(QPainter& painter) {
    const CDuiString text = GetText();
    // Returns before touching the painter's font or pen, so empty text leaves the painter state as
    // it was.
    if (text.IsEmpty()) {
        return;
    }
    QFont font = painter.font();
    font.setPixelSize(fontSize_);
    painter.setFont(font);
    painter.setPen(QColor::fromRgba(currentTextColor()));
    // For example, an item rect at (0,0) of 100x30 with padding 4,2,4,2 gives an area at (4,2) of
    // 92x26.
    const QRect area = GetItemRect().adjusted(textPadding_.x(), textPadding_.y(),
                                              -textPadding_.width(), -textPadding_.height());
    // Alignment and word wrap are combined into the single flag word that QPainter::drawText
    // expects.
    const int flags = static_cast<int>(align_) | (wordWrap_ ? Qt::TextWordWrap : 0);
    painter.drawText(area, flags, text.toQString());
}

CTextUI::CTextUI() = default;
CTextUI::~CTextUI() = default;

void* CTextUI::GetInterface(std::u16string_view name) {
    if (equalsNoCase(name, u"Text")) {
        return this;
    }
    return CLabelUI::GetInterface(name);
}

// The document is created on first use, even outside HTML mode. A zero margin makes its top-left
// corner coincide with the padded text area.
QTextDocument& CTextUI::document() {
    if (!document_) {
        document_ = std::make_unique<QTextDocument>();
        document_->setDocumentMargin(0);
    }
    return *document_;
}

void CTextUI::SetText(const CDuiString& text) {
    CLabelUI::SetText(text);
    // In HTML mode the new text is reparsed and the links are counted again, because the link
    // count decides whether the control is a tab stop.
    if (html_) {
        document().setHtml(text.toQString());
        linkCount_ = countLinks();
        UpdateFocusPolicy(); // a text with links is a tab stop, one without is not
    }
}

// Switching HTML on reparses the current text. It also turns on mouse tracking, so MouseMove
// arrives without a button held and DoEvent can switch the cursor over links. Switching it off
// leaves the document alone, but countLinks then returns 0.
void CTextUI::SetShowHtml(bool html) {
    html_ = html;
    if (html_) {
        document().setHtml(GetText().toQString());
        if (QWidget* widget = GetWidget()) {
            widget->setMouseTracking(true);
        }
    }
    linkCount_ = countLinks();
    UpdateFocusPolicy();
    Invalidate();
}

void CTextUI::SetAttribute(std::u16string_view name, std::u16string_view value) {
    if (equalsNoCase(name, u"showhtml")) {
        bool flag = false;
        if (detail::parseBool(value, flag)) {
            SetShowHtml(flag);
        } else {
            detail::logBadAttribute(*this, name, value);
        }
        return;
    }
    if (equalsNoCase(name, u"linkcolor")) {
        QRgb color = 0;
        if (ParseColor(value, color)) {
            SetLinkColor(color);
        } else {
            detail::logBadAttribute(*this, name, value);
        }
        return;
    }
    CLabelUI::SetAttribute(name, value);
}

void CTextUI::SetLinkColor(QRgb color) {
    linkColor_ = color;
    // The style sheet applies to HTML set after it.
    document().setDefaultStyleSheet(
        QStringLiteral("a { color: %1; }").arg(QColor::fromRgba(color).name(QColor::HexRgb)));
    // Reparses the current text so links already shown take the new colour. The hex name carries
    // no alpha, so the colour is always opaque.
    if (html_) {
        document().setHtml(GetText().toQString());
    }
    Invalidate();
}

// Only HTML mode needs mouse events, because only then are there links to hover and click.
bool CTextUI::CapturesMouse() const {
    return html_;
}

namespace {

// Walks the document's links in reading order, numbering them from 0; neighbouring fragments of
// one link share a number. visit(index, start, end) gets each fragment and ends the walk by
// returning true. Returns how many links were numbered.
template <typename Visit> int visitLinks(const QTextDocument& document, Visit visit) {
    // Starts at -1 so the first link gets number 0, and the closing index + 1 equals the number of
    // links seen.
    int index = -1;
    QString previousHref;
    int previousEnd = -1;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            const QTextCharFormat format = fragment.charFormat();
            if (!format.isAnchor()) {
                // Plain text between two anchors breaks the chain, so the same href appearing
                // again after it counts as a new link.
                previousHref.clear();
                continue;
            }
            // A new number starts when the href changes or when a fragment does not begin where
            // the previous one ended. For example, "ab" at 0..2 and a bold "cd" at 2..4 with the
            // same href share a number. A link split across paragraphs counts twice, because the
            // block separator sits between its parts.
            if (format.anchorHref() != previousHref || fragment.position() != previousEnd) {
                ++index;
            }
            previousHref = format.anchorHref();
            previousEnd = fragment.position() + fragment.length();
            if (visit(index, fragment.position(), previousEnd)) {
                // An early stop returns the count up to and including the visited link, not the
                // whole document's count.
                return index + 1;
            }
        }
    }
    return index + 1;
}

} // namespace

int CTextUI::countLinks() {
    if (!html_) {
        return 0;
    }
    // The visitor never stops the walk, so the result is the full link count.
    return visitLinks(document(), [](int, int, int) { return false; });
}

bool CTextUI::IsTabStop() const {
    return CControlUI::IsTabStop() || linkCount_ > 0;
}

bool CTextUI::Activate() {
    // Keyboard activation reports link 0, the first link in reading order, since the keyboard has
    // no way to pick another.
    if (!IsEnabled() || GetLinkCount() == 0 || manager_ == nullptr) {
        return false;
    }
    manager_->SendNotify(this, kNotifyLink, 0);
    return true;
}

// In HTML mode the shown name is the document's plain text, so markup is not read out.
CDuiString CTextUI::GetShownName() {
    return html_ ? CDuiString(document().toPlainText()) : GetText();
}

// Where the document's top-left corner goes inside the control.
QPoint CTextUI::documentOrigin() {
    const QRect area = GetItemRect().adjusted(textPadding_.x(), textPadding_.y(),
                                              -textPadding_.width(), -textPadding_.height());
    // As a side effect, applies the label's pixel size, the area width and the horizontal
    // alignment to the document. This happens before every paint and hit test, so layout and hit
    // testing always use the same geometry.
    QTextDocument& doc = document();
    QFont font = doc.defaultFont();
    font.setPixelSize(GetFontSize());
    doc.setDefaultFont(font);
    doc.setTextWidth(area.width());
    QTextOption option = doc.defaultTextOption();
    // QTextOption only places text horizontally, so vertical placement is done through y below.
    option.setAlignment(align_ & Qt::AlignHorizontal_Mask);
    doc.setDefaultTextOption(option);
    int y = area.top();
    const int height = static_cast<int>(doc.size().height());
    // For example, an area 30 high holding a document 20 high moves down 5 when centred and 10
    // when bottom-aligned. A document taller than the area gets a negative offset and overflows
    // above the top.
    if (align_ & Qt::AlignVCenter) {
        y += (area.height() - height) / 2;
    } else if (align_ & Qt::AlignBottom) {
        y += area.height() - height;
    }
    return QPoint(area.left(), y);
}

void CTextUI::PaintText(QPainter& painter) {
    if (!html_) {
        CLabelUI::PaintText(painter);
        return;
    }
    const QPoint origin = documentOrigin();
    // save and restore keep the translation from reaching anything painted after the text.
    painter.save();
    painter.translate(origin);
    QAbstractTextDocumentLayout::PaintContext context;
    // Sets the colour of text that has no colour of its own, so plain HTML text follows the
    // enabled or disabled text colour.
    context.palette.setColor(QPalette::Text, QColor::fromRgba(currentTextColor()));
    document().documentLayout()->draw(&painter, context);
    painter.restore();
}

int CTextUI::linkIndexAt(const QPoint& point) {
    if (!html_) {
        return -1;
    }
    const QPoint local = point - documentOrigin();
    QAbstractTextDocumentLayout* layout = document().documentLayout();
    // Checks for an anchor first, so a fuzzy hit beside a link does not count as being on it.
    if (layout->anchorAt(local).isEmpty()) {
        return -1;
    }
    // FuzzyHit returns the nearest cursor position, which can lie just past a link's last
    // character. That is why the test below includes end: for a link at 10..12, a click on the
    // right half of its last letter gives 12 and still matches.
    const int position = layout->hitTest(local, Qt::FuzzyHit);
    int found = -1;
    visitLinks(document(), [&](int index, int start, int end) {
        if (position >= start && position <= end) {
            found = index;
            return true;
        }
        return false;
    });
    return found;
}

void CTextUI::DoEvent(TEventUI& event) {
    // A link click counts only when press and release land on the same link. Every release clears
    // pressedLink_, and only a completed link click is kept from the label's handling.
    if (html_ && IsEnabled()) {
        if (event.Type == EventType::MouseMove) {
            GetWidget()->setCursor(linkIndexAt(event.ptMouse) >= 0 ? Qt::PointingHandCursor
                                                                   : Qt::ArrowCursor);
        } else if (event.Type == EventType::ButtonDown) {
            pressedLink_ = linkIndexAt(event.ptMouse);
        } else if (event.Type == EventType::ButtonUp) {
            const int link = linkIndexAt(event.ptMouse);
            const bool clicked = link >= 0 && link == pressedLink_;
            pressedLink_ = -1;
            if (clicked && manager_ != nullptr) {
                manager_->SendNotify(this, kNotifyLink, static_cast<WPARAM>(link));
                return;
            }
        }
    }
    CLabelUI::DoEvent(event);
}

void* CButtonUI::GetInterface(std::u16string_view name) {
    if (equalsNoCase(name, u"Button")) {
        return this;
    }
    return CLabelUI::GetInterface(name);
}

// The image names are stored without checking. Invalidate runs after every attribute, including
// those passed down to the label.
void CButtonUI::SetAttribute(std::u16string_view name, std::u16string_view value) {
    if (equalsNoCase(name, u"normalimage")) {
        SetNormalImage(CDuiString(value));
    } else if (equalsNoCase(name, u"hotimage")) {
        SetHotImage(CDuiString(value));
    } else if (equalsNoCase(name, u"pushedimage")) {
        SetPushedImage(CDuiString(value));
    } else if (equalsNoCase(name, u"disabledimage")) {
        SetDisabledImage(CDuiString(value));
    } else if (equalsNoCase(name, u"hottextcolor") || equalsNoCase(name, u"hotbkcolor") ||
               equalsNoCase(name, u"pushedbkcolor") || equalsNoCase(name, u"disabledbkcolor") ||
               equalsNoCase(name, u"disabledbordercolor")) {
        QRgb color = 0;
        if (!ParseColor(value, color)) {
            detail::logBadAttribute(*this, name, value);
        } else if (equalsNoCase(name, u"hottextcolor")) {
            SetHotTextColor(color);
        } else if (equalsNoCase(name, u"hotbkcolor")) {
            // These background and border colours are stored directly, and 0 means unset, as
            // currentBkColor and currentBorderColor rely on.
            hotBkColor_ = color;
        } else if (equalsNoCase(name, u"pushedbkcolor")) {
            pushedBkColor_ = color;
        } else if (equalsNoCase(name, u"disabledbkcolor")) {
            disabledBkColor_ = color;
        } else {
            disabledBorderColor_ = color;
        }
    } else if (equalsNoCase(name, u"tab")) {
        bool flag = false;
        if (detail::parseBool(value, flag)) {
            // Changing whether the button is a tab changes its focus policy.
            tab_ = flag;
            UpdateFocusPolicy();
        } else {
            detail::logBadAttribute(*this, name, value);
        }
    } else {
        CLabelUI::SetAttribute(name, value);
    }
    Invalidate();
}

void CButtonUI::SetEnabled(bool enabled) {
    // Clears hover and press on disable, so re-enabling does not bring back a stale pressed or hot
    // look.
    if (!enabled) {
        hot_ = false;
        pushed_ = false;
    }
    CLabelUI::SetEnabled(enabled);
}

void CButtonUI::DoEvent(TEventUI& event) {
    // A disabled button tracks no hover or press, and every event goes to the label.
    if (!IsEnabled()) {
        CLabelUI::DoEvent(event);
        return;
    }
    switch (event.Type) {
    case EventType::MouseEnter:
        hot_ = true;
        Invalidate();
        if (manager_ != nullptr) {
            manager_->SendNotify(this, kNotifyMouseEnter, event.wParam, event.lParam);
        }
        return;
    case EventType::MouseLeave:
        hot_ = false;
        Invalidate();
        if (manager_ != nullptr) {
            manager_->SendNotify(this, kNotifyMouseLeave, event.wParam, event.lParam);
        }
        return;
    case EventType::ButtonDown:
        pushed_ = true;
        Invalidate();
        return;
    case EventType::ButtonUp: {
        // A press that ends outside the button is a change of mind, not a click.
        const bool clicked = pushed_ && GetItemRect().contains(event.ptMouse);
        pushed_ = false;
        Invalidate();
        if (clicked && manager_ != nullptr) {
            manager_->SendNotify(this, kNotifyClick);
        }
        return;
    }
    default:
        CLabelUI::DoEvent(event);
    }
}

// Each state falls back to a simpler image when its own is empty or cannot be drawn. Pushed tries
// pushed, then hot, then normal; hot tries hot, then normal; disabled tries disabled, then normal.
void CButtonUI::PaintStatusImage(QPainter& painter) {
    const QRect rect = GetItemRect();
    auto draw = [&](const CDuiString& image) {
        return !image.IsEmpty() && DrawNamedImage(painter, image, rect);
    };
    if (!IsEnabled()) {
        if (!draw(disabledImage_)) {
            draw(normalImage_);
        }
    } else if (pushed_) {
        if (!draw(pushedImage_) && !draw(hotImage_)) {
            draw(normalImage_);
        }
    } else if (hot_) {
        if (!draw(hotImage_)) {
            draw(normalImage_);
        }
    } else {
        draw(normalImage_);
    }
}

// Keyboard activation sends a click directly, without passing through the pushed state.
bool CButtonUI::Activate() {
    if (!IsEnabled() || manager_ == nullptr) {
        return false;
    }
    manager_->SendNotify(this, kNotifyClick);
    return true;
}

bool CButtonUI::OnKeyPress(int key, Qt::KeyboardModifiers modifiers) {
    // With no modifier, Left and Right move focus among the visible tab buttons that share this
    // button's parent container. Other keys, or a row with fewer than two tabs, go to the label.
    if (tab_ && modifiers == Qt::NoModifier && (key == Qt::Key_Left || key == Qt::Key_Right)) {
        // The neighbouring tab of the same row, wrapping round at either end.
        auto* row = parent_ != nullptr
                        ? static_cast<CContainerUI*>(parent_->GetInterface(u"Container"))
                        : nullptr;
        std::vector<CButtonUI*> tabs;
        for (int i = 0; row != nullptr && i < row->GetCount(); ++i) {
            // GetInterface gives null for children that are not buttons, so they are skipped.
            auto* button = static_cast<CButtonUI*>(row->GetItemAt(i)->GetInterface(u"Button"));
            if (button != nullptr && button->IsTab() && button->IsVisible()) {
                tabs.push_back(button);
            }
        }
        const auto self = std::find(tabs.begin(), tabs.end(), this);
        if (self != tabs.end() && tabs.size() > 1) {
            const std::size_t at = static_cast<std::size_t>(self - tabs.begin());
            // Adding the size before subtracting keeps the unsigned index from going below zero.
            // For example, with 3 tabs at index 0, Left gives (0+3-1)%3 = 2 and Right from 2 gives
            // 0.
            const std::size_t next = key == Qt::Key_Right ? (at + 1) % tabs.size()
                                                          : (at + tabs.size() - 1) % tabs.size();
            tabs[next]->SetFocus();
            return true;
        }
    }
    return CLabelUI::OnKeyPress(key, modifiers);
}

// The order is disabled colour, then pushed colour, then hot colour, then the label's, and a 0 in
// any slot means unset. A pushed button with no pushed colour but a hot colour shows the hot
// colour.
QRgb CButtonUI::currentBkColor() const {
    if (!IsEnabled() && disabledBkColor_ != 0) {
        return disabledBkColor_;
    }
    if (IsEnabled() && pushed_ && pushedBkColor_ != 0) {
        return pushedBkColor_;
    }
    if (IsEnabled() && (hot_ || pushed_) && hotBkColor_ != 0) {
        return hotBkColor_;
    }
    return CLabelUI::currentBkColor();
}

QRgb CButtonUI::currentBorderColor() const {
    if (!IsEnabled() && disabledBorderColor_ != 0) {
        return disabledBorderColor_;
    }
    return CLabelUI::currentBorderColor();
}

QRgb CButtonUI::currentTextColor() const {
    // The hot text colour applies only while enabled. Otherwise the label's choice, which includes
    // the disabled colour, applies.
    if (hot_ && hotTextColor_ != 0 && IsEnabled()) {
        return hotTextColor_;
    }
    return CLabelUI::currentTextColor();
}

} // namespace glyphor::skin
