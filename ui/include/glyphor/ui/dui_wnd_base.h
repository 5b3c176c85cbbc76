#pragma once

#include "glyphor/skin/render_engine.h"
#include "glyphor/skin/window_wnd.h"

#include <QMargins>
#include <memory>

class QWidget;
class QWindow;

namespace glyphor::ui {

// The translucent window that carries the skin's soft border and shadow. It stays directly
// behind its owner, reaching beyond it by the skin's margins, follows every move and size change,
// hides with it and never takes input or focus. The owner's position hook drives it.
class CLayeredWindow {
public:
    // margins: how far it reaches beyond the owner; image: the background picture's name (when
    // empty or unreadable the window is fully transparent); corners: the picture's nine-grid
    // corners. The picture is read, and the Qt window made, at the first Update.
    CLayeredWindow(QMargins margins, skin::CDuiString image, QMargins corners);
    ~CLayeredWindow();
    CLayeredWindow(const CLayeredWindow&) = delete;
    CLayeredWindow& operator=(const CLayeredWindow&) = delete;

    // Follows owner from now on; false when owner has no window.
    bool Create(skin::CWindowWnd* owner);
    // Places the window around the owner's current rectangle, redraws and shows it (making it
    // the first time).
    bool Update();
    void Hide();

    // The Qt window (null before the first Update).
    QWindow* GetWindow() const;
    // The owner's rectangle grown by the margins.
    QRect TargetRect() const;

private:
    class Surface;

    skin::CWindowWnd* owner_ = nullptr;
    QMargins margins_;
    skin::CDuiString imageName_;
    std::unique_ptr<skin::TImageInfo, void (*)(skin::TImageInfo*)> image_;
    QMargins corners_;
    std::unique_ptr<Surface> surface_;
};

// Base of the program's skinned windows: Return and Escape do nothing (a dialog must not close
// on a stray key), and a skin that asks for a layered background gets its CLayeredWindow.
class CDuiWndBase : public skin::WindowImplBase {
public:
    CDuiWndBase();
    ~CDuiWndBase() override;

    skin::LRESULT HandleCustomMessage(skin::UINT message, skin::WPARAM wParam, skin::LPARAM lParam,
                                      bool& handled) override;

    // The companion, or null when the skin asks for none.
    CLayeredWindow* GetLayeredWindow() const { return layered_.get(); }

protected:
    skin::LRESULT ResponseDefaultKeyEvent(skin::WPARAM key) override;
    skin::LRESULT OnCreate(skin::UINT message, skin::WPARAM wParam, skin::LPARAM lParam,
                           bool& handled) override;
    // Keeps the companion with the window: hidden while the window is hidden or minimised,
    // otherwise placed around it and redrawn. The companion (its picture, its window) is first
    // made once the window's first frame is on the screen: the shadow is not what the user
    // waits for.
    virtual void OnWindowPosChanged(const skin::WINDOWPOS& pos);
    void OnFirstFrame() override;

private:
    std::unique_ptr<CLayeredWindow> layered_;
    bool firstFrameShown_ = false;
};

} // namespace glyphor::ui
