#include "glyphor/skin/edit.h"

#include "control_p.h"
#include "glyphor/platform/text.h"
#include "glyphor/skin/paint_manager.h"
#include "glyphor/skin/window_wnd.h"

#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QStaticText>
#include <QTextBlock>
#include <QTextCursor>
#include <QValidator>

namespace glyphor::skin {

using detail::equalsNoCase;

namespace {

// A plain-text box that draws its placeholder from a layout kept between paints. Qt's own lays
// the whole wrapped placeholder out again in every paint, and the cursor's blinking repaints the
// empty box twice a second: with a Chinese placeholder (font fallback, line breaking) that made
// the idle window cost a third more than a bare Qt window.
class PlainTextBox : public QPlainTextEdit {
public:
    using QPlainTextEdit::QPlainTextEdit;

    void SetPlaceholder(const QString& text) {
        placeholder_.setText(text);
        placeholder_.setTextFormat(Qt::PlainText);
        viewport()->update();
    }

protected:
    void paintEvent(QPaintEvent* event) override {
        QPlainTextEdit::paintEvent(event);
        const QTextBlock first = document()->firstBlock();
        if (placeholder_.text().isEmpty() || !document()->isEmpty() ||
            (first.layout() != nullptr && !first.layout()->preeditAreaText().isEmpty())) {
            return;
        }
        // Where and how Qt's own placeholder goes: inside the document's top and left margin,
        // wrapped at words at the viewport's right edge.
        const int margin = static_cast<int>(document()->documentMargin());
        const qreal width = viewport()->width() - margin;
        if (placeholder_.textWidth() != width) {
            placeholder_.setTextWidth(width);
        }
        QPainter painter(viewport());
        painter.setFont(font());
        painter.setPen(palette().placeholderText().color());
        painter.drawStaticText(QPointF(margin, margin) + contentOffset(), placeholder_);
    }

private:
    QStaticText placeholder_;
};

void setPlaceholder(QPlainTextEdit* edit, const QString& text) {
    static_cast<PlainTextBox*>(edit)->SetPlaceholder(text);
}

// A placeholder readable on the white of a text box (6.0:1).
constexpr QRgb kDefaultPlaceholderColor = 0xFF5C6370;

// Inner Qt widgets draw only their text: the control paints background, picture and border.
void makeTransparent(QWidget* widget, QRgb textColor, int fontPixels, QRgb placeholderColor) {
    QPalette palette = widget->palette();
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        palette.setColor(group, QPalette::Base, Qt::transparent);
        palette.setColor(group, QPalette::Window, Qt::transparent);
        palette.setColor(group, QPalette::Text, QColor::fromRgba(textColor));
        palette.setColor(group, QPalette::PlaceholderText, QColor::fromRgba(placeholderColor));
    }
    widget->setPalette(palette);
    widget->setAutoFillBackground(false);
    QFont font = widget->font();
    font.setPixelSize(fontPixels);
    widget->setFont(font);
}

// The line edit cuts what goes over its length limit by code units, which can keep the first
// half of a surrogate pair (a phone then shows U+FFFD). The cut always ends at the cursor, so a
// high surrogate left alone just before it is the half to drop: the whole character goes.
class WholeCharacters : public QValidator {
public:
    using QValidator::QValidator;
    State validate(QString& input, int& pos) const override {
        if (pos > 0 && pos <= input.size() && input[pos - 1].isHighSurrogate() &&
            (pos == input.size() || !input[pos].isLowSurrogate())) {
            input.remove(pos - 1, 1);
            --pos;
        }
        return Acceptable;
    }
};

// Both edits take "maxchar" as their limit, "placeholder" and "placeholdercolor", and restyle or
// relayout their inner widget after the label has taken a text attribute.
template <typename Edit, typename SetLimit, typename Restyle, typename Relayout>
void setEditAttribute(Edit& edit, std::u16string_view name, std::u16string_view value,
                      QRgb& placeholderColor, SetLimit setLimit, Restyle restyle,
                      Relayout relayout) {
    if (equalsNoCase(name, u"placeholder")) {
        edit.SetPlaceholder(CDuiString(value));
        return;
    }
    if (equalsNoCase(name, u"placeholdercolor")) {
        if (ParseColor(value, placeholderColor)) {
            restyle();
        } else {
            detail::logBadAttribute(edit, name, value);
        }
        return;
    }
    if (equalsNoCase(name, u"maxchar")) {
        int number = 0;
        if (detail::parseInt(value, number) && number >= 0) {
            setLimit(number);
        } else {
            detail::logBadAttribute(edit, name, value);
        }
        return;
    }
    edit.CLabelUI::SetAttribute(name, value);
    if (equalsNoCase(name, u"textcolor") || equalsNoCase(name, u"fontsize")) {
        restyle();
    } else if (equalsNoCase(name, u"textpadding")) {
        relayout();
    }
}

} // namespace

void* CEditUI::GetInterface(std::u16string_view name) {
    if (equalsNoCase(name, u"Edit")) {
        return this;
    }
    return CLabelUI::GetInterface(name);
}

void CEditUI::CreateInner(QWidget* host) {
    edit_ = new QLineEdit(host);
    edit_->setFrame(false);
    edit_->setValidator(new WholeCharacters(edit_));
    edit_->setMaxLength(maxChar_);
    edit_->setText(CLabelUI::GetText().toQString());
    edit_->setEnabled(IsEnabled());
    edit_->setPlaceholderText(placeholder_.toQString());
    UpdateAccessibleName();
    applyColors();
    // Every change but our own SetText is the user's: typed, pasted, undone, or inserted by
    // assistive technology (which sets the line edit's text and so raises no textEdited).
    QObject::connect(edit_, &QLineEdit::textChanged, edit_, [this](const QString&) {
        if (!settingText_ && manager_ != nullptr) {
            manager_->SendNotify(this, kNotifyTextChanged);
        }
    });
    edit_->show(); // shown with its control, also when that is on screen already
}

QLineEdit* CEditUI::GetLineEdit() {
    EnsureInner();
    return edit_;
}

void CEditUI::OnGeometryChanged() {
    if (edit_ != nullptr) {
        edit_->setGeometry(GetInnerRect().adjusted(textPadding_.x(), textPadding_.y(),
                                                   -textPadding_.width(), -textPadding_.height()));
    }
}

void CEditUI::applyColors() {
    if (edit_ != nullptr) {
        makeTransparent(edit_, currentTextColor(), GetFontSize(), GetPlaceholderColor());
    }
}

QRgb CEditUI::GetPlaceholderColor() const {
    return placeholderColor_ != 0 ? placeholderColor_ : kDefaultPlaceholderColor;
}

QWidget* CEditUI::GetFocusWidget() {
    return edit_;
}

void CEditUI::UpdateAccessibleName() {
    if (edit_ != nullptr) {
        edit_->setAccessibleName(GetAccessibleName().toQString());
    }
}

void CEditUI::SetPlaceholder(const CDuiString& text) {
    placeholder_ = text;
    if (edit_ != nullptr) {
        edit_->setPlaceholderText(text.toQString());
    }
    UpdateAccessibleName();
}

CDuiString CEditUI::GetText() const {
    return edit_ != nullptr ? CDuiString(edit_->text()) : CLabelUI::GetText();
}

void CEditUI::SetText(const CDuiString& text) {
    if (edit_ != nullptr) {
        settingText_ = true;
        edit_->setText(text.toQString());
        settingText_ = false;
    } else {
        CLabelUI::SetText(CDuiString(
            platform::leftWholeCharacters(text.str(), static_cast<std::size_t>(maxChar_))));
    }
}

void CEditUI::SetMaxChar(int count) {
    maxChar_ = std::max(0, count);
    if (edit_ != nullptr) {
        edit_->setMaxLength(maxChar_);
    }
}

void CEditUI::SetEnabled(bool enabled) {
    CLabelUI::SetEnabled(enabled);
    if (edit_ != nullptr) {
        edit_->setEnabled(enabled);
        applyColors();
    }
}

void CEditUI::SetAttribute(std::u16string_view name, std::u16string_view value) {
    setEditAttribute(
        *this, name, value, placeholderColor_, [this](int count) { SetMaxChar(count); },
        [this] { applyColors(); }, [this] { OnGeometryChanged(); });
}

void CEditUI::PaintText(QPainter&) {}

void CScrollBarUI::SetShowButton1(bool show) {
    showButton1_ = show;
    applyStyle();
}

void CScrollBarUI::SetShowButton2(bool show) {
    showButton2_ = show;
    applyStyle();
}

void CScrollBarUI::Attach(QScrollBar* bar) {
    bar_ = bar;
    if (!showButton1_ || !showButton2_) {
        applyStyle();
    }
}

void CScrollBarUI::applyStyle() {
    if (bar_ == nullptr) {
        return; // applied when the bar is attached
    }
    // Qt styles a scroll bar's parts only once the bar itself is styled, so the whole bar is
    // described here: a slim track with a rounded handle, arrows as asked.
    QString style = QStringLiteral(
        "QScrollBar:vertical { background: transparent; width: 8px; margin: 0; border: none; }\n"
        "QScrollBar::handle:vertical { background: #C9CED8; min-height: 24px; border-radius: 4px; "
        "}\n"
        "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }\n");
    style += showButton1_
                 ? QStringLiteral("QScrollBar::sub-line:vertical { height: 8px; "
                                  "subcontrol-position: top; subcontrol-origin: margin; }\n")
                 : QStringLiteral("QScrollBar::sub-line:vertical { height: 0px; "
                                  "border: none; background: none; }\n");
    style += showButton2_
                 ? QStringLiteral("QScrollBar::add-line:vertical { height: 8px; "
                                  "subcontrol-position: bottom; subcontrol-origin: margin; }\n")
                 : QStringLiteral("QScrollBar::add-line:vertical { height: 0px; "
                                  "border: none; background: none; }\n");
    bar_->setStyleSheet(style);
}

CRichEditUI::CRichEditUI() = default;
CRichEditUI::~CRichEditUI() = default;

void* CRichEditUI::GetInterface(std::u16string_view name) {
    if (equalsNoCase(name, u"RichEdit")) {
        return this;
    }
    return CLabelUI::GetInterface(name);
}

void CRichEditUI::CreateInner(QWidget* host) {
    edit_ = new PlainTextBox(host);
    edit_->setFrameShape(QFrame::NoFrame);
    edit_->setTabChangesFocus(true);
    edit_->viewport()->setAutoFillBackground(false);
    edit_->setEnabled(IsEnabled());
    setPlaceholder(edit_, placeholder_.toQString());
    UpdateAccessibleName();
    applyColors();
    // The text the control held so far is not a change: it is in place, cut to the limit,
    // before changes are listened to.
    const CDuiString initial = CLabelUI::GetText();
    if (!initial.IsEmpty()) {
        edit_->setPlainText(initial.toQString());
        lastChangeStart_ = lastChangeEnd_ = 0;
        trimExcess();
    }
    QObject::connect(edit_->document(), &QTextDocument::contentsChange, edit_,
                     [this](int position, int removed, int added) {
                         lastChangeStart_ = position;
                         lastChangeEnd_ = position + added;
                         (void)removed;
                     });
    QObject::connect(edit_, &QPlainTextEdit::textChanged, edit_, [this] { onTextChanged(); });
    if (scrollBar_) {
        scrollBar_->Attach(edit_->verticalScrollBar());
    }
    edit_->show(); // shown with its control, also when that is on screen already
}

QPlainTextEdit* CRichEditUI::GetTextEdit() {
    EnsureInner();
    return edit_;
}

void CRichEditUI::OnGeometryChanged() {
    if (edit_ != nullptr) {
        edit_->setGeometry(GetInnerRect().adjusted(textPadding_.x(), textPadding_.y(),
                                                   -textPadding_.width(), -textPadding_.height()));
    }
}

void CRichEditUI::onTextChanged() {
    if (trimming_) {
        return;
    }
    trimExcess();
    if ((eventMask_ & ENM_CHANGE) == 0 || manager_ == nullptr || manager_->GetWindow() == nullptr) {
        return;
    }
    NMHDR header;
    header.hwndFrom = manager_->GetWindow();
    header.idFrom = id_;
    header.code = EN_CHANGE;
    manager_->GetWindow()->SendMessageW(WM_NOTIFY, id_, reinterpret_cast<LPARAM>(&header));
}

// Cuts what goes over the limit from the end of the text just inserted, so a paste keeps its
// beginning and the text around it stays as it was.
void CRichEditUI::trimExcess() {
    QTextDocument* doc = edit_->document();
    const int length = doc->characterCount() - 1; // without the final paragraph separator
    const int excess = length - limit_;
    if (excess <= 0) {
        return;
    }
    int end = std::clamp(lastChangeEnd_, 0, length);
    int start = end - excess;
    if (start < lastChangeStart_ || start < 0) {
        // Not all of the excess came with the last change (the limit was lowered): cut the tail.
        end = length;
        start = limit_;
    }
    // Never keep half of a surrogate pair.
    const QChar before = doc->characterAt(start - 1);
    if (start > 0 && before.isHighSurrogate()) {
        --start;
    }
    trimming_ = true;
    QTextCursor cursor(doc);
    cursor.setPosition(start);
    cursor.setPosition(end, QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
    trimming_ = false;
}

CDuiString CRichEditUI::GetText() const {
    if (edit_ == nullptr) {
        return CLabelUI::GetText();
    }
    // The document's own characters: toPlainText would also turn no-break spaces into spaces and
    // line separators into line feeds. Only the separator between paragraphs is a line break.
    QString text = edit_->document()->toRawText();
    text.replace(QChar::ParagraphSeparator, QChar(u'\n'));
    return CDuiString(text);
}

void CRichEditUI::SetText(const CDuiString& text) {
    if (manager_ != nullptr) {
        EnsureInner();
    }
    if (edit_ != nullptr) {
        edit_->setPlainText(text.toQString());
    } else {
        CLabelUI::SetText(text);
    }
}

void CRichEditUI::SetLimitText(int count) {
    limit_ = std::max(0, count);
    if (edit_ != nullptr) {
        lastChangeStart_ = lastChangeEnd_ = 0;
        trimming_ = false;
        onTextChanged();
    }
}

void CRichEditUI::SetTextColor(QRgb color) {
    CLabelUI::SetTextColor(color);
    applyColors();
}

void CRichEditUI::SetEnabled(bool enabled) {
    CLabelUI::SetEnabled(enabled);
    if (edit_ != nullptr) {
        edit_->setEnabled(enabled);
        applyColors();
    }
}

void CRichEditUI::applyColors() {
    if (edit_ != nullptr) {
        makeTransparent(edit_, GetTextColor(), GetFontSize(), GetPlaceholderColor());
        makeTransparent(edit_->viewport(), GetTextColor(), GetFontSize(), GetPlaceholderColor());
    }
}

CScrollBarUI* CRichEditUI::GetVerticalScrollBar() {
    if (!scrollBar_) {
        scrollBar_ =
            std::make_unique<CScrollBarUI>(edit_ != nullptr ? edit_->verticalScrollBar() : nullptr);
    }
    return scrollBar_.get();
}

void CRichEditUI::SetAttribute(std::u16string_view name, std::u16string_view value) {
    setEditAttribute(
        *this, name, value, placeholderColor_, [this](int count) { SetLimitText(count); },
        [this] { applyColors(); }, [this] { OnGeometryChanged(); });
}

QRgb CRichEditUI::GetPlaceholderColor() const {
    return placeholderColor_ != 0 ? placeholderColor_ : kDefaultPlaceholderColor;
}

QWidget* CRichEditUI::GetFocusWidget() {
    return edit_;
}

void CRichEditUI::UpdateAccessibleName() {
    if (edit_ != nullptr) {
        edit_->setAccessibleName(GetAccessibleName().toQString());
    }
}

void CRichEditUI::SetPlaceholder(const CDuiString& text) {
    placeholder_ = text;
    if (edit_ != nullptr) {
        setPlaceholder(edit_, text.toQString());
    }
    UpdateAccessibleName();
}

void CRichEditUI::PaintText(QPainter&) {}

} // namespace glyphor::skin
