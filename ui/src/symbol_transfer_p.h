#pragma once

#include "glyphor/skin/control.h"
#include "glyphor/skin/paint_manager.h"

#include <QObject>
#include <QPoint>
#include <functional>

class QWidget;

namespace glyphor::ui::detail {

// Watches the preview's widgets for what the skin's controls do not report: a press and move
// that starts a drag, Ctrl+C while the preview has the focus, the focus entering or leaving it,
// and the window coming back from behind a dialog of ours. It also receives the copy button's
// click. Window thread only.
class SymbolTransferHooks : public QObject, public skin::INotifyUI {
public:
    struct Actions {
        std::function<bool()> copy;               // true when there was a symbol to copy
        std::function<void(QWidget*)> drag;       // from this widget, with the button held
        std::function<void(bool)> previewFocused; // the preview took or lost the focus
        std::function<void()> dialogClosed;       // the window takes input again
    };

    // Receives the copy button's click from manager until it goes.
    SymbolTransferHooks(Actions actions, skin::CPaintManagerUI& manager,
                        skin::CControlUI* copyButton);
    ~SymbolTransferHooks() override;
    SymbolTransferHooks(const SymbolTransferHooks&) = delete;
    SymbolTransferHooks& operator=(const SymbolTransferHooks&) = delete;

    // Presses and moves on these widgets may start a drag.
    void WatchDrags(QWidget* widget);
    // The focus widget of the preview: Ctrl+C copies, and the focus is reported.
    void WatchFocus(QWidget* widget);
    // A widget beside the preview whose loss of the focus is reported too.
    void WatchFocusLoss(QWidget* widget);
    // The window: a modal dialog that closes unblocks it.
    void WatchDialogs(QWidget* window);

    void Notify(skin::TNotifyUI& msg) override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    Actions actions_;
    skin::CPaintManagerUI& manager_;
    skin::CControlUI* copyButton_;
    QWidget* focusWidget_ = nullptr;
    QWidget* pressedOn_ = nullptr;
    QPoint pressedAt_;
};

} // namespace glyphor::ui::detail
