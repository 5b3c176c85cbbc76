#pragma once

#include "glyphor/skin/render_engine.h"
#include "glyphor/skin/window_system.h"
#include "glyphor/skin/window_wnd.h"

#include <QMargins>
#include <memory>

class QWidget;
class QWindow;

namespace glyphor::ui {

// The translucent window that carries the skin's soft border and shadow. It covers only the
// margins round its owner (its shape leaves the owner's rectangle out), follows every move and
// size change, hides with it and never takes input or focus. It is transient for the owner and
// kept out of taskbars, pagers and window lists, so the owner is the program's one entry there.
// The owner's position hook drives it.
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
// on a stray key), and a skin that asks for a layered background gets its CLayeredWindow, shown
// while a compositor blends it onto the screen (it follows one starting or stopping). Without a
// compositor, and on Wayland (where a window cannot place another beside itself), the window has
// no companion and its skin's border frames it.
class CDuiWndBase : public skin::WindowImplBase {
public:
    CDuiWndBase();
    ~CDuiWndBase() override;

    skin::LRESULT HandleCustomMessage(skin::UINT message, skin::WPARAM wParam, skin::LPARAM lParam,
                                      bool& handled) override;

    // The companion, or null when the skin asks for none (or on Wayland).
    CLayeredWindow* GetLayeredWindow() const { return layered_.get(); }
    // Whether a compositor blends translucent windows; known from the window's first frame on.
    bool IsCompositing() const;

protected:
    skin::LRESULT ResponseDefaultKeyEvent(skin::WPARAM key) override;
    skin::LRESULT OnCreate(skin::UINT message, skin::WPARAM wParam, skin::LPARAM lParam,
                           bool& handled) override;
    // Keeps the companion with the window: hidden while the window is hidden or minimised (or
    // nothing composites), otherwise placed around it and redrawn. The companion (its picture,
    // its window) is first made once the window's first frame is on the screen: the shadow is
    // not what the user waits for.
    virtual void OnWindowPosChanged(const skin::WINDOWPOS& pos);
    void OnFirstFrame() override;

private:
    // Shows the companion where the window is, or hides it while the window or the compositor
    // is away.
    void UpdateCompanion();

    std::unique_ptr<CLayeredWindow> layered_;
    std::unique_ptr<skin::CCompositorWatch> compositor_; // from the first frame on
    bool firstFrameShown_ = false;
};

} // namespace glyphor::ui
