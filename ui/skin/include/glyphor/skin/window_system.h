#pragma once

#include <functional>
#include <memory>

class QWindow;

// What a skinned window asks of the desktop beyond what Qt offers: whether translucent windows
// are blended, and keeping a helper window out of taskbars.
namespace glyphor::skin {

// Asks the window manager to leave window out of taskbars, pagers and window lists (the EWMH
// states _NET_WM_STATE_SKIP_TASKBAR and _NET_WM_STATE_SKIP_PAGER). Call it while the window is
// hidden, before each show: a window manager forgets a window's states when it is withdrawn, and
// Qt keeps the states it finds when it maps the window. X11 only; elsewhere it does nothing.
void KeepOffTaskbar(QWindow* window);

// Whether translucent windows are blended onto the screen, and when that changes. On X11 a
// compositing manager owns the selection _NET_WM_CM_S<screen> of the screen a window is on; the
// watch asks for that owner once and then hears of every change through the XFixes extension,
// so a compositor starting or stopping is known at once, without polling. Without a compositor
// the X server shows a translucent window's pixels as if they were opaque (a transparent pixel
// is black). Wayland always composites; other platforms (Qt's offscreen one) are taken as
// compositing too. Window thread only.
class CCompositorWatch {
public:
    // window: a window on the screen to watch (its native window is made when it has none).
    explicit CCompositorWatch(QWindow* window);
    ~CCompositorWatch();
    CCompositorWatch(const CCompositorWatch&) = delete;
    CCompositorWatch& operator=(const CCompositorWatch&) = delete;

    bool IsActive() const { return active_; }
    // Called on the window thread with the new answer each time it changes.
    void SetListener(std::function<void(bool active)> listener) { listener_ = std::move(listener); }

private:
    class X11Filter;
    void changed(bool active);

    bool active_ = true;
    std::function<void(bool)> listener_;
    std::unique_ptr<X11Filter> filter_;
};

} // namespace glyphor::skin
