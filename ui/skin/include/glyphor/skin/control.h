#pragma once

#include "glyphor/skin/dui_string.h"
#include "glyphor/skin/skin_types.h"

#include <QPointer>
#include <QRect>
#include <QRgb>
#include <QWidget>
#include <functional>
#include <memory>
#include <string_view>

class QPainter;

namespace glyphor::skin {

class CPaintManagerUI;

struct TNotifyUI {
    CDuiString sType;
    CControlUI* pSender = nullptr;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
};

// Base of every control. A control is created by the skin builder (or a builder callback), lives
// as long as its window and keeps its identity for that time. Each control draws into its own Qt
// widget, a child of its container's widget, so stacking follows the order in the skin: later
// siblings lie on top.
//
// Colours are 0xAARRGGBB; 0 means none. Positions are in pixels relative to the parent container.
class CControlUI {
public:
    CControlUI();
    virtual ~CControlUI();
    CControlUI(const CControlUI&) = delete;
    CControlUI& operator=(const CControlUI&) = delete;

    virtual CDuiString GetClass() const { return u"ControlUI"; }
    // This control as the named kind ("Control", "Button", ...), or null when it is not one.
    // Names compare without case.
    virtual void* GetInterface(std::u16string_view name);

    const CDuiString& GetName() const { return name_; }
    // FindControl follows renames.
    void SetName(const CDuiString& name);

    virtual CDuiString GetText() const { return text_; }
    virtual void SetText(const CDuiString& text);

    bool IsVisible() const { return visible_; }
    virtual void SetVisible(bool visible = true);
    bool IsEnabled() const { return enabled_; }
    virtual void SetEnabled(bool enabled = true);

    // The picture drawn over the background colour; a name without a folder resolves in the
    // resource folder. The file is read when first painted and again after ReloadSkin.
    const CDuiString& GetBkImage() const { return bkImage_; }
    void SetBkImage(const CDuiString& image);
    QRgb GetBkColor() const { return bkColor_; }
    void SetBkColor(QRgb color);
    QRgb GetBorderColor() const { return borderColor_; }
    void SetBorderColor(QRgb color);
    int GetBorderSize() const { return borderSize_; }
    void SetBorderSize(int size);
    const CDuiString& GetToolTip() const { return toolTip_; }
    void SetToolTip(const CDuiString& text);

    // Position inside the parent. Containers lay out their children from these.
    QRect GetPos() const { return pos_; }
    virtual void SetPos(const QRect& pos);
    int GetFixedWidth() const { return fixedWidth_; }
    int GetFixedHeight() const { return fixedHeight_; }
    bool IsFloat() const { return float_; }
    // True once "pos" was given: containers then keep the position instead of filling.
    bool HasFixedPos() const { return fixedPos_; }

    // Applies one skin attribute; names compare without case. Unknown names are ignored, bad
    // values are logged and leave the control as it was.
    virtual void SetAttribute(std::u16string_view name, std::u16string_view value);

    void Invalidate();

    CPaintManagerUI* GetManager() const { return manager_; }
    CControlUI* GetParent() const { return parent_; }

    // Entry point for events; DoEvent is where kinds add behaviour.
    void Event(TEventUI& event);
    virtual void DoEvent(TEventUI& event);

    // Painting order: background colour, background picture, status picture, text, border.
    virtual void DoPaint(QPainter& painter, const QRect& paint);
    virtual void PaintBkColor(QPainter& painter);
    virtual void PaintBkImage(QPainter& painter);
    virtual void PaintStatusImage(QPainter& painter);
    virtual void PaintText(QPainter& painter);
    virtual void PaintBorder(QPainter& painter);

    // The area the control paints in its own coordinates: (0, 0, width, height).
    QRect GetItemRect() const;

    // The Qt widget this control draws into; made on first use.
    QWidget* GetWidget();

    // Called once by the container that takes the control.
    virtual void Init(CPaintManagerUI* manager, CControlUI* parent);

    // The control a widget made by CControlUI::GetWidget belongs to, or null for any other object.
    static CControlUI* FromWidget(const QObject* widget);

    // Keyboard. Tab and Shift+Tab stop at buttons, at texts with links, at the text boxes of
    // edits and at any control whose skin says "tabstop"; a disabled control is passed over.
    // The focused control is marked with the window's focus colour.
    virtual bool IsTabStop() const { return tabStop_; }
    void SetTabStop(bool stop);
    // Applies IsTabStop and IsEnabled to the focus widget's focus policy; when it can no longer
    // take the focus but has it, the focus moves on.
    void UpdateFocusPolicy();
    // The widget that takes the keyboard focus for this control: its own, or an edit's text box.
    virtual QWidget* GetFocusWidget();
    bool IsFocused() const { return focused_; }
    void SetFocus();
    // What Space and Enter do to the focused control, and assistive technology's "press": a
    // button clicks, a text follows its first link. False when there is nothing to do.
    virtual bool Activate() { return false; }
    // Keys that reach the focused control before the window sees them; true when handled.
    virtual bool OnKeyPress(int key, Qt::KeyboardModifiers modifiers);

    // Assistive technology. The name is the provider's answer when there is a provider, else the
    // tooltip, else the text of the label that names this control (its "for" attribute), else
    // what the control shows (GetShownName). The provider is asked only when a reader asks.
    CDuiString GetAccessibleName();
    void SetAccessibleNameProvider(std::function<CDuiString()> provider);
    bool HasAccessibleNameProvider() const { return static_cast<bool>(accessibleName_); }
    // Tells assistive technology that the name changed; costs nothing while none listens.
    void NotifyAccessibleNameChanged();
    // Makes the name known where a toolkit widget inside the control needs it.
    virtual void UpdateAccessibleName() {}

protected:
    // True for kinds that handle presses themselves; presses on other controls go on to the
    // window, which drags itself from its caption area.
    virtual bool CapturesMouse() const { return false; }
    // Kinds that wrap a Qt input widget make it here, as a child of the control's widget. A
    // control made inside a hidden container gets it when it is first shown, or when its owner
    // asks for it (EnsureInner): panes that start hidden cost the start nothing.
    virtual void CreateInner(QWidget*) {}
    void EnsureInner();
    // Where an inner widget goes: the item rectangle inside the border.
    QRect GetInnerRect() const;
    virtual void OnGeometryChanged() {}
    // Draws a named picture (resolved and cached by the manager) stretched over rect.
    bool DrawNamedImage(QPainter& painter, const CDuiString& image, const QRect& rect);
    // The colours the control paints with now; kinds with states pick one per state.
    virtual QRgb currentBkColor() const { return bkColor_; }
    virtual QRgb currentBorderColor() const { return borderColor_; }
    // The focus mark: a ring in the window's focus colour just inside the control's edge.
    virtual void PaintFocus(QPainter& painter);
    // The name a control gives itself when nothing else names it: the text it shows.
    virtual CDuiString GetShownName() { return GetText(); }
    // Called when the focus widget gains or loses the keyboard focus.
    virtual void OnFocusChanged(bool focused);
    // A tab stop that keeps the focus while disabled (a selected tab).
    virtual bool TakesFocusWhileDisabled() const { return false; }

    CPaintManagerUI* manager_ = nullptr;
    CControlUI* parent_ = nullptr;

private:
    class Host;
    friend class Host;

    CDuiString name_;
    CDuiString text_;
    CDuiString bkImage_;
    CDuiString toolTip_;
    QRgb bkColor_ = 0;
    QRgb borderColor_ = 0;
    int borderSize_ = 0;
    QRect pos_;
    int fixedWidth_ = 0;
    int fixedHeight_ = 0;
    bool float_ = false;
    bool fixedPos_ = false;
    bool visible_ = true;
    bool enabled_ = true;
    bool tabStop_ = false;
    bool focused_ = false;
    std::function<CDuiString()> accessibleName_;
    bool innerMade_ = false;
    // Deleted with the control; Qt deletes it first when a parent widget goes before us.
    QPointer<QWidget> host_;
};

// Parses "#AARRGGBB", "#RRGGBB", "0xAARRGGBB" (the 6-digit form is opaque).
[[nodiscard]] bool ParseColor(std::u16string_view text, QRgb& color);
// Parses "l,t,r,b" into a rectangle.
[[nodiscard]] bool ParseRect(std::u16string_view text, QRect& rect);

} // namespace glyphor::skin
