#pragma once

#include "glyphor/skin/paint_manager.h"

#include <QRect>
#include <memory>
#include <string>

class QWidget;

namespace glyphor::skin {

// A top-level window without a system frame; the skin draws everything. Everything the window
// learns (creation, moves, shows and hides, close requests, keys, posted messages) reaches
// HandleMessage on the window thread as a numbered message, so code elsewhere can talk to it with
// PostMessageW from any thread.
class CWindowWnd {
public:
    CWindowWnd();
    virtual ~CWindowWnd();
    CWindowWnd(const CWindowWnd&) = delete;
    CWindowWnd& operator=(const CWindowWnd&) = delete;

    // Makes the Qt window and sends it WM_CREATE; false (and no window) when WM_CREATE answers -1.
    // Style words are accepted for callers that pass them; the window is always frameless.
    // A width or height of -1 keeps the size the skin asks for.
    bool Create(CWindowWnd* parent, const CDuiString& title, UINT style = 0, UINT exStyle = 0,
                int x = -1, int y = -1, int cx = -1, int cy = -1);
    void Close();
    void CenterWindow();
    void ShowWindow(bool show = true, bool takeFocus = true);
    // SW_HIDE, SW_SHOW, SW_MINIMIZE or SW_RESTORE.
    void ShowWindowCmd(int command);
    void SetIcon(const CDuiString& iconFile);
    bool IsWindow() const { return widget_ != nullptr; }

    // Queues the message for HandleMessage on the window thread; callable from any thread.
    // WM_QUIT ends the message loop with wParam as its code instead.
    void PostMessageW(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);
    // Runs HandleMessage now; window thread only.
    LRESULT SendMessageW(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);

    virtual LRESULT HandleMessage(UINT message, WPARAM wParam, LPARAM lParam);

    // The Qt window (null before Create and after the window is destroyed).
    QWidget* GetWidget() const { return widget_; }
    // The window whose Qt window this is, or null for any other object.
    static CWindowWnd* FromWidget(const QObject* widget);
    QRect GetWindowRect() const;

protected:
    virtual CDuiString GetWindowClassName() const = 0;
    // Last call for this object's window; the window is gone.
    virtual void OnFinalMessage() {}
    // Deletes the Qt window now; derived destructors call it so that no message reaches a
    // half-destroyed object.
    void DestroyWindow();
    virtual void OnResized() {}
    // Called once, from the event loop, right after the window's first frame is on the screen
    // (its first expose has been painted). What that frame does not need can wait for it.
    virtual void OnFirstFrame() {}
    // True where a press drags the window (the skin's caption strip).
    virtual bool HitTestCaption(const QPoint&) { return false; }

private:
    class Host;
    friend class Host;
    QWidget* widget_ = nullptr; // owned; a top-level Host
};

// A window built from a skin file. Order of events: Create → WM_CREATE → OnCreate builds the skin
// (GetSkinFolder()/GetSkinFile() in the resource folder) → InitWindow once every control exists.
// Each message goes first to HandleCustomMessage; only when that leaves handled false does the
// base handle it. Notifications from controls arrive in Notify.
class WindowImplBase : public CWindowWnd, public INotifyUI, public IDialogBuilderCallback {
public:
    WindowImplBase();
    ~WindowImplBase() override;

    LRESULT HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) override;
    virtual LRESULT HandleCustomMessage(UINT message, WPARAM wParam, LPARAM lParam, bool& handled);
    void Notify(TNotifyUI& msg) override;
    CControlUI* CreateControl(const CDuiString& className) override;

    CPaintManagerUI& GetPaintManager() { return paintManager_; }
    // Why the skin could not be built (file, parser message and byte offset), or "" when it was.
    // OnCreate logs it; a program shows it where its user looks.
    const std::string& GetSkinError() const { return skinError_; }

protected:
    virtual CDuiString GetSkinFolder() = 0;
    virtual CDuiString GetSkinFile() = 0;
    virtual void InitWindow() {}
    // Builds the skin. Returns -1 when the skin cannot be read, which fails Create.
    virtual LRESULT OnCreate(UINT message, WPARAM wParam, LPARAM lParam, bool& handled);
    virtual LRESULT OnClose(UINT message, WPARAM wParam, LPARAM lParam, bool& handled);
    // Return and Escape; the default closes the window on Escape. Non-zero means handled.
    virtual LRESULT ResponseDefaultKeyEvent(WPARAM key);
    void OnResized() override;
    bool HitTestCaption(const QPoint& point) override;

    CPaintManagerUI paintManager_;

private:
    std::string skinError_;
};

} // namespace glyphor::skin
