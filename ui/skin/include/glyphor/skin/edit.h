#pragma once

#include "glyphor/skin/label.h"

class QLineEdit;
class QPlainTextEdit;
class QScrollBar;

namespace glyphor::skin {

// One line of input. A change by the user (typed, pasted, or made by assistive technology)
// sends "textchanged"; SetText does not.
// "placeholder" is shown, in "placeholdercolor", while the box is empty.
class CEditUI : public CLabelUI {
public:
    CDuiString GetClass() const override { return u"EditUI"; }
    void* GetInterface(std::u16string_view name) override;

    CDuiString GetText() const override;
    void SetText(const CDuiString& text) override;
    // At most count UTF-16 code units; longer text that is set, typed or pasted is cut, never
    // in the middle of a surrogate pair.
    void SetMaxChar(int count);
    int GetMaxChar() const { return maxChar_; }
    void SetEnabled(bool enabled = true) override;
    void SetAttribute(std::u16string_view name, std::u16string_view value) override;
    void PaintText(QPainter& painter) override;

    // The Qt line edit inside (made now if the control has not been shown yet).
    QLineEdit* GetLineEdit();

    bool IsTabStop() const override { return true; }
    QWidget* GetFocusWidget() override;
    void UpdateAccessibleName() override;
    void SetPlaceholder(const CDuiString& text);
    const CDuiString& GetPlaceholder() const { return placeholder_; }
    QRgb GetPlaceholderColor() const;

protected:
    void CreateInner(QWidget* host) override;
    void OnGeometryChanged() override;
    CDuiString GetShownName() override { return placeholder_; }

private:
    void applyColors();
    QLineEdit* edit_ = nullptr; // child of the control's widget
    int maxChar_ = 255;
    CDuiString placeholder_;
    QRgb placeholderColor_ = 0;
    bool settingText_ = false;
};

// A vertical scroll bar of a rich edit; only the arrow buttons are configurable. Settings made
// before the edit has its Qt widget apply once it has.
class CScrollBarUI {
public:
    explicit CScrollBarUI(QScrollBar* bar = nullptr)
        : bar_(bar) {}
    void SetShowButton1(bool show);
    void SetShowButton2(bool show);
    bool GetShowButton1() const { return showButton1_; }
    bool GetShowButton2() const { return showButton2_; }
    void Attach(QScrollBar* bar);

private:
    void applyStyle();
    QScrollBar* bar_;
    bool showButton1_ = true;
    bool showButton2_ = true;
};

// Multi-line plain text; Tab moves the focus on rather than typing a tab. "placeholder" as in
// CEditUI. With event mask ENM_CHANGE every change of the text (typed, pasted or
// set) reaches the window's HandleMessage as WM_NOTIFY with an NMHDR of code EN_CHANGE and the
// control's ID.
class CRichEditUI : public CLabelUI {
public:
    CRichEditUI();
    ~CRichEditUI() override;

    CDuiString GetClass() const override { return u"RichEditUI"; }
    void* GetInterface(std::u16string_view name) override;

    // The text exactly as typed (no-break spaces and line separators included); paragraphs are
    // joined by line feeds. Setting it makes the Qt widget if need be, so that the change is
    // reported as every other. The box itself keeps U+2029, U+FDD0 and U+FDD1 as paragraph breaks
    // (they are how its document marks paragraphs and frames), and a carriage return as well.
    CDuiString GetText() const override;
    void SetText(const CDuiString& text) override;
    void SetEventMask(UINT mask) { eventMask_ = mask; }
    UINT GetEventMask() const { return eventMask_; }
    void SetID(std::uintptr_t id) { id_ = id; }
    std::uintptr_t GetID() const { return id_; }
    // At most count UTF-16 code units; typing stops there and pasted or set text is cut, never
    // in the middle of a surrogate pair.
    void SetLimitText(int count);
    int GetLimitText() const { return limit_; }
    void SetTextColor(QRgb color);
    void SetEnabled(bool enabled = true) override;
    void SetAttribute(std::u16string_view name, std::u16string_view value) override;
    void PaintText(QPainter& painter) override;

    CScrollBarUI* GetVerticalScrollBar();
    // The Qt text edit inside (made now if the control has not been shown yet).
    QPlainTextEdit* GetTextEdit();

    bool IsTabStop() const override { return true; }
    QWidget* GetFocusWidget() override;
    void UpdateAccessibleName() override;
    void SetPlaceholder(const CDuiString& text);
    const CDuiString& GetPlaceholder() const { return placeholder_; }
    QRgb GetPlaceholderColor() const;

protected:
    void CreateInner(QWidget* host) override;
    void OnGeometryChanged() override;
    CDuiString GetShownName() override { return placeholder_; }

private:
    void onTextChanged();
    void trimExcess();
    void applyColors();

    QPlainTextEdit* edit_ = nullptr; // child of the control's widget
    std::unique_ptr<CScrollBarUI> scrollBar_;
    UINT eventMask_ = 0;
    std::uintptr_t id_ = 0;
    int limit_ = 32767;
    int lastChangeStart_ = 0; // the range the last change inserted, in UTF-16 code units
    int lastChangeEnd_ = 0;
    bool trimming_ = false;
    CDuiString placeholder_;
    QRgb placeholderColor_ = 0;
};

} // namespace glyphor::skin
