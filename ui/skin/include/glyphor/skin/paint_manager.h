#pragma once

#include "glyphor/skin/control.h"
#include "glyphor/skin/render_engine.h"

#include <QMargins>
#include <filesystem>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

class QObject;
class QTimer;
class QWidget;

namespace glyphor::skin {

class CWindowWnd;

// One per window: owns the control tree built from the skin, resolves and caches pictures, runs
// control timers and hands notifications to the registered receivers. Window thread only.
class CPaintManagerUI {
public:
    CPaintManagerUI();
    ~CPaintManagerUI();
    CPaintManagerUI(const CPaintManagerUI&) = delete;
    CPaintManagerUI& operator=(const CPaintManagerUI&) = delete;

    // Process-wide: the program's folder and the resource folder. Both paths end with '/'.
    // SetInstance takes the program file's path (empty: the running executable).
    static void SetInstance(const std::filesystem::path& programFile = {});
    static CDuiString GetInstancePath();
    static void SetResourcePath(const CDuiString& path);
    static CDuiString GetResourcePath();
    // A name without a folder resolved in the resource folder; absolute paths stay as they are.
    static std::filesystem::path ResolveResource(const CDuiString& name);

    // Runs the Qt event loop of the QApplication the caller made, until WM_QUIT is posted
    // (PostQuitMessage or a window's PostMessageW). Returns the quit code.
    static int MessageLoop();

    // Attaches the tree to window (which gives it a Qt widget to draw in) and takes ownership.
    void AttachDialog(CControlUI* root, CWindowWnd* window);
    CControlUI* GetRoot() const { return root_.get(); }
    CWindowWnd* GetWindow() const { return window_; }

    // The control with that skin name, or null.
    CControlUI* FindControl(const CDuiString& name) const;
    // Keeps the name table current; controls call these as they join or are renamed.
    void NameControl(CControlUI* control);
    void ForgetControl(CControlUI* control);

    // Labels that name another control (their "for" attribute); assistive technology reads the
    // label's text as that control's name.
    void SetLabelFor(const CDuiString& target, CControlUI* label);
    CControlUI* GetLabelFor(const CDuiString& target) const;
    void ForgetLabel(CControlUI* label);

    // Chains the tab stops in the order of the skin (depth first) for Tab and Shift+Tab, applies
    // every control's focus policy and hands names to the toolkit widgets that need them. The
    // builder runs it, the window again once InitWindow has adjusted its controls, and a control
    // whose text box is made late (in a pane shown for the first time) once more.
    void UpdateTabOrder();
    bool HasTabOrder() const { return tabOrdered_; }
    // The colour of the focus mark (skin attribute "focuscolor"); 0 for none.
    QRgb GetFocusColor() const { return focusColor_; }
    void SetFocusColor(QRgb color) { focusColor_ = color; }

    // While one lives, containers do not lay out their children: adding a control would
    // otherwise place all its siblings again, and building a skin would grow with the square of
    // its controls. Whoever made one lays the tree out once afterwards (NeedUpdate on the root).
    class LayoutDeferral {
    public:
        explicit LayoutDeferral(CPaintManagerUI& manager)
            : manager_(manager) {
            ++manager_.layoutDeferrals_;
        }
        ~LayoutDeferral() { --manager_.layoutDeferrals_; }
        LayoutDeferral(const LayoutDeferral&) = delete;
        LayoutDeferral& operator=(const LayoutDeferral&) = delete;

    private:
        CPaintManagerUI& manager_;
    };
    bool IsLayoutDeferred() const { return layoutDeferrals_ > 0; }

    // Drops every cached picture and repaints, so pictures changed on disk are shown.
    void ReloadSkin();
    // The cached picture for a name (loaded on first use), or null when it cannot be read.
    const TImageInfo* GetImage(const CDuiString& name);

    // Control timers: each arrives as a Timer event with wParam = id in that control's DoEvent.
    // Setting an existing id restarts it with the new interval.
    bool SetTimer(CControlUI* control, UINT id, UINT elapseMs);
    bool KillTimer(CControlUI* control, UINT id);
    void KillTimer(CControlUI* control);
    bool HasTimer(const CControlUI* control, UINT id) const;
    // The interval of a running timer in milliseconds, or -1.
    int GetTimerInterval(const CControlUI* control, UINT id) const;

    void AddNotifier(INotifyUI* notifier);
    void RemoveNotifier(INotifyUI* notifier);
    // Delivers to every notifier now (asynchronous: from the event loop, unless the sender is
    // gone by then).
    void SendNotify(CControlUI* control, const CDuiString& type, WPARAM wParam = 0,
                    LPARAM lParam = 0, bool async = false);
    void SendNotify(TNotifyUI& msg, bool async = false);

    // The window's skin settings.
    QSize GetInitSize() const { return initSize_; }
    void SetInitSize(QSize size) { initSize_ = size; }
    int GetCaptionHeight() const { return captionHeight_; }
    void SetCaptionHeight(int height) { captionHeight_ = height; }
    bool GetLayeredWindow() const { return layered_; }
    void SetLayeredWindow(bool layered) { layered_ = layered; }
    QMargins GetLayeredWindowOffset() const { return layeredOffset_; }
    void SetLayeredWindowOffset(QMargins offset) { layeredOffset_ = offset; }
    CDuiString GetLayeredWindowBkImage() const { return layeredImage_; }
    void SetLayeredWindowBkImage(const CDuiString& image) { layeredImage_ = image; }
    QMargins GetLayeredWindowBkImageCorner() const { return layeredCorner_; }
    void SetLayeredWindowBkImageCorner(QMargins corner) { layeredCorner_ = corner; }

private:
    struct TimerKey {
        const CControlUI* control;
        UINT id;
        bool operator<(const TimerKey& o) const {
            return control != o.control ? control < o.control : id < o.id;
        }
    };

    // Parent of the control timers, so a timer stopped from its own timeout is deleted later
    // and never outlives the manager.
    std::unique_ptr<QObject> timerOwner_;
    std::unique_ptr<CControlUI> root_;
    CWindowWnd* window_ = nullptr;
    int layoutDeferrals_ = 0;
    bool tabOrdered_ = false;
    std::unordered_map<std::u16string, CControlUI*> names_;
    std::unordered_map<std::u16string, CControlUI*> labels_; // by the name of what they label
    std::unordered_map<std::u16string, std::unique_ptr<TImageInfo>> images_;
    std::map<TimerKey, std::unique_ptr<QTimer>> timers_; // children of timerOwner_
    std::vector<INotifyUI*> notifiers_;
    QSize initSize_{400, 300};
    int captionHeight_ = 0;
    QRgb focusColor_ = 0xFF1A6FB8;
    bool layered_ = false;
    QMargins layeredOffset_;
    QMargins layeredCorner_;
    CDuiString layeredImage_;
};

// Asks the running MessageLoop to return with this code.
void PostQuitMessage(int exitCode);

} // namespace glyphor::skin
