#pragma once

#include "glyphor/skin/control.h"

#include <Qt>
#include <memory>

class QTextDocument;

namespace glyphor::skin {

// Text in one colour and font, aligned inside the control.
class CLabelUI : public CControlUI {
public:
    CLabelUI();
    ~CLabelUI() override;

    CDuiString GetClass() const override { return u"LabelUI"; }
    void* GetInterface(std::u16string_view name) override;

    void SetTextColor(QRgb color);
    QRgb GetTextColor() const { return textColor_; }
    void SetDisabledTextColor(QRgb color);
    QRgb GetDisabledTextColor() const { return disabledTextColor_; }
    void SetFontSize(int pixels);
    int GetFontSize() const { return fontSize_; }
    void SetTextAlign(Qt::Alignment align);

    // "for": the name of the control this label names for assistive technology.
    void SetAttribute(std::u16string_view name, std::u16string_view value) override;
    void PaintText(QPainter& painter) override;

protected:
    virtual QRgb currentTextColor() const;
    Qt::Alignment align_ = Qt::AlignLeft | Qt::AlignVCenter;
    QRect textPadding_; // left, top, right, bottom as x, y, width, height
    bool wordWrap_ = false;

private:
    QRgb textColor_ = 0xFF000000;
    QRgb disabledTextColor_ = 0;
    int fontSize_ = 12;
};

// A label whose text may hold links: with "showhtml" the text is read as HTML, and a click on an
// <a> element sends "link" (wParam: the link's index in the text, from 0).
class CTextUI : public CLabelUI {
public:
    CTextUI();
    ~CTextUI() override;

    CDuiString GetClass() const override { return u"TextUI"; }
    void* GetInterface(std::u16string_view name) override;

    void SetText(const CDuiString& text) override;
    void SetShowHtml(bool html);
    // The colour of links ("linkcolor"); the toolkit's own link colour until one is set.
    void SetLinkColor(QRgb color);
    QRgb GetLinkColor() const { return linkColor_; }
    void SetAttribute(std::u16string_view name, std::u16string_view value) override;
    void DoEvent(TEventUI& event) override;
    void PaintText(QPainter& painter) override;

    // A text with links is a tab stop; Space or Enter follows its first link.
    bool IsTabStop() const override;
    bool Activate() override;
    int GetLinkCount() const { return linkCount_; }

protected:
    bool CapturesMouse() const override;
    // The text as read, without markup.
    CDuiString GetShownName() override;

private:
    QTextDocument& document();
    QPoint documentOrigin();
    int linkIndexAt(const QPoint& point);
    int countLinks();

    bool html_ = false;
    int linkCount_ = 0;
    QRgb linkColor_ = 0;
    std::unique_ptr<QTextDocument> document_;
    int pressedLink_ = -1;
};

// A label with pictures for its states (normal, hot, pushed, disabled). A press and release
// inside an enabled button sends "click"; entering and leaving send "mouseenter" and "mouseleave".
// Space or Enter on the focused button sends "click" too.
//
// A button marked "tab" is one tab of a row of tabs: disabled, it is the selected tab (it shows
// the page that is open) and stays a tab stop; Left and Right move between the tabs of its row.
class CButtonUI : public CLabelUI {
public:
    CDuiString GetClass() const override { return u"ButtonUI"; }
    void* GetInterface(std::u16string_view name) override;

    void SetNormalImage(const CDuiString& image) { normalImage_ = image; }
    void SetHotImage(const CDuiString& image) { hotImage_ = image; }
    void SetPushedImage(const CDuiString& image) { pushedImage_ = image; }
    void SetDisabledImage(const CDuiString& image) { disabledImage_ = image; }
    void SetHotTextColor(QRgb color) { hotTextColor_ = color; }
    // The state colours; 0 where the skin gives none (the normal colour is used then).
    QRgb GetHotTextColor() const { return hotTextColor_; }
    QRgb GetHotBkColor() const { return hotBkColor_; }
    QRgb GetPushedBkColor() const { return pushedBkColor_; }
    QRgb GetDisabledBkColor() const { return disabledBkColor_; }
    bool IsTab() const { return tab_; }
    // A disabled tab is the selected one.
    bool IsSelectedTab() const { return tab_ && !IsEnabled(); }

    // Besides the pictures: "hottextcolor", "hotbkcolor", "pushedbkcolor", "disabledbkcolor",
    // "disabledbordercolor" and "tab".
    void SetAttribute(std::u16string_view name, std::u16string_view value) override;
    void SetEnabled(bool enabled = true) override;
    void DoEvent(TEventUI& event) override;
    void PaintStatusImage(QPainter& painter) override;

    bool IsHot() const { return hot_; }
    bool IsPushed() const { return pushed_; }

    bool IsTabStop() const override { return true; }
    bool Activate() override;
    bool OnKeyPress(int key, Qt::KeyboardModifiers modifiers) override;

protected:
    bool CapturesMouse() const override { return true; }
    QRgb currentTextColor() const override;
    QRgb currentBkColor() const override;
    QRgb currentBorderColor() const override;
    bool TakesFocusWhileDisabled() const override { return tab_; }

private:
    CDuiString normalImage_, hotImage_, pushedImage_, disabledImage_;
    QRgb hotTextColor_ = 0;
    QRgb hotBkColor_ = 0;
    QRgb pushedBkColor_ = 0;
    QRgb disabledBkColor_ = 0;
    QRgb disabledBorderColor_ = 0;
    bool tab_ = false;
    bool hot_ = false;
    bool pushed_ = false;
};

} // namespace glyphor::skin
