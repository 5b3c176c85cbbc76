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
    void SetFontSize(int pixels);
    int GetFontSize() const { return fontSize_; }
    void SetTextAlign(Qt::Alignment align);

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
    void SetAttribute(std::u16string_view name, std::u16string_view value) override;
    void DoEvent(TEventUI& event) override;
    void PaintText(QPainter& painter) override;

protected:
    bool CapturesMouse() const override;

private:
    QTextDocument& document();
    QPoint documentOrigin();
    int linkIndexAt(const QPoint& point);

    bool html_ = false;
    std::unique_ptr<QTextDocument> document_;
    int pressedLink_ = -1;
};

// A label with pictures for its states (normal, hot, pushed, disabled). A press and release
// inside an enabled button sends "click"; entering and leaving send "mouseenter" and "mouseleave".
class CButtonUI : public CLabelUI {
public:
    CDuiString GetClass() const override { return u"ButtonUI"; }
    void* GetInterface(std::u16string_view name) override;

    void SetNormalImage(const CDuiString& image) { normalImage_ = image; }
    void SetHotImage(const CDuiString& image) { hotImage_ = image; }
    void SetPushedImage(const CDuiString& image) { pushedImage_ = image; }
    void SetDisabledImage(const CDuiString& image) { disabledImage_ = image; }
    void SetHotTextColor(QRgb color) { hotTextColor_ = color; }

    void SetAttribute(std::u16string_view name, std::u16string_view value) override;
    void SetEnabled(bool enabled = true) override;
    void DoEvent(TEventUI& event) override;
    void PaintStatusImage(QPainter& painter) override;

    bool IsHot() const { return hot_; }
    bool IsPushed() const { return pushed_; }

protected:
    bool CapturesMouse() const override { return true; }
    QRgb currentTextColor() const override;

private:
    CDuiString normalImage_, hotImage_, pushedImage_, disabledImage_;
    QRgb hotTextColor_ = 0;
    bool hot_ = false;
    bool pushed_ = false;
};

} // namespace glyphor::skin
