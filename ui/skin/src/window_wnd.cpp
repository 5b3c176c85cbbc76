/*
 * Hosts window code written around numbered messages (WM_CREATE, WM_CLOSE, WM_KEYDOWN,
 * WM_WINDOWPOSCHANGED) in a frameless Qt top-level widget. Host turns Qt's events into synchronous
 * SendMessageW calls on its owner, while PostMessageW queues a MessageEvent that Host::event later
 * hands to HandleMessage. CWindowWnd owns the Host through widget_: Create builds it and sends
 * WM_CREATE, and DestroyWindow detaches it, deletes it and then calls OnFinalMessage. Once
 * detached, a Host delivers no more messages. WindowImplBase builds a skin into paintManager_ on
 * WM_CREATE. It tries HandleCustomMessage first, then its own handlers, then the base.
 */
#include "glyphor/skin/window_wnd.h"

#include "accessible_p.h"
#include "builder_p.h"
#include "glyphor/stats/log.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QIcon>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPixmap>
#include <QScreen>
#include <QWidget>
#include <QWindow>

namespace glyphor::skin {

namespace {

// A numbered message queued for a window.
class MessageEvent : public QEvent {
public:
    // Registered once through a function-local static, so every MessageEvent shares one type id.
    static QEvent::Type type() {
        static const auto registered = static_cast<QEvent::Type>(QEvent::registerEventType());
        return registered;
    }
    // Holds the message number and its two parameters until the event loop delivers the event.
    MessageEvent(UINT message, WPARAM wParam, LPARAM lParam)
        : QEvent(type())
        , message_(message)
        , wParam_(wParam)
        , lParam_(lParam) {}

    UINT message_;
    WPARAM wParam_;
    LPARAM lParam_;
};

} // namespace

// The top-level Qt window: turns Qt's window events into numbered messages for its owner.
class CWindowWnd::Host : public QWidget {
public:
    // No parent, so it is a top-level window; owner_ is a back pointer that the Host does not own.
    explicit Host(CWindowWnd* owner)
        : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint)
        , owner_(owner) {}

    void detach() { owner_ = nullptr; }
    CWindowWnd* owner() const { return owner_; }

protected:
    // A message event is consumed even when detached, so one posted before teardown is dropped
    // rather than passed to QWidget.
    bool event(QEvent* event) override {
        if (event->type() == MessageEvent::type()) {
            if (owner_ != nullptr) {
                const auto* message = static_cast<MessageEvent*>(event);
                owner_->HandleMessage(message->message_, message->wParam_, message->lParam_);
            }
            return true;
        }
        return QWidget::event(event);
    }

    void closeEvent(QCloseEvent* event) override {
        // The owner decides: the default hides the window, the dialog ends the program.
        event->ignore();
        // Sent synchronously; with the event ignored, Qt neither hides nor closes the widget on
        // its own.
        if (owner_ != nullptr) {
            owner_->SendMessageW(WM_CLOSE);
        }
    }

    // Only Escape and Return or keypad Enter become WM_KEYDOWN; any other key, or any key once
    // detached, takes QWidget's default path.
    void keyPressEvent(QKeyEvent* event) override {
        WPARAM key = 0;
        if (event->key() == Qt::Key_Escape) {
            key = VK_ESCAPE;
        } else if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
            key = VK_RETURN;
        }
        if (key == 0 || owner_ == nullptr) {
            QWidget::keyPressEvent(event);
            return;
        }
        owner_->SendMessageW(WM_KEYDOWN, key);
    }

    // The first expose is painted while it is handled; the owner hears of it afterwards.
    bool eventFilter(QObject* watched, QEvent* event) override {
        // isExposed filters out the expose events Qt also sends when a window is hidden; removing
        // the filter makes this fire only once.
        if (event->type() == QEvent::Expose && watched == windowHandle() &&
            windowHandle()->isExposed()) {
            windowHandle()->removeEventFilter(this);
            QMetaObject::invokeMethod(
                this,
                [this] {
                    if (owner_ != nullptr) {
                        owner_->OnFirstFrame();
                    }
                },
                Qt::QueuedConnection);
        }
        return false;
    }

    // A move cannot change the size and a resize is reported as not moving; OnResized runs first
    // so the layout is current before the position message.
    void moveEvent(QMoveEvent*) override { positionChanged(SWP_NOSIZE); }
    void resizeEvent(QResizeEvent*) override {
        if (owner_ != nullptr) {
            owner_->OnResized();
        }
        positionChanged(SWP_NOMOVE);
    }
    // The filter is installed at most once per Host, however often it is shown; windowHandle is
    // null until the native window exists.
    void showEvent(QShowEvent*) override {
        if (!watchingFirstFrame_ && windowHandle() != nullptr) {
            watchingFirstFrame_ = true;
            windowHandle()->installEventFilter(this);
        }
        positionChanged(SWP_SHOWWINDOW);
    }
    // always is passed because isVisible is already false inside hideEvent, and positionChanged
    // would otherwise drop the message.
    void hideEvent(QHideEvent*) override { positionChanged(SWP_HIDEWINDOW, true); }
    void changeEvent(QEvent* event) override {
        if (event->type() == QEvent::WindowStateChange) {
            // A minimised window is out of sight just as a hidden one is.
            positionChanged(isMinimized() ? SWP_HIDEWINDOW : SWP_SHOWWINDOW, true);
        }
        QWidget::changeEvent(event);
    }

    // Only a left press inside the caption band, as HitTestCaption judges it, starts a drag.
    void mousePressEvent(QMouseEvent* event) override {
        if (event->button() != Qt::LeftButton || owner_ == nullptr ||
            !owner_->HitTestCaption(event->position().toPoint())) {
            return;
        }
        // The window manager moves the window where it can; elsewhere (no window manager) we
        // follow the pointer ourselves.
        if (windowHandle() != nullptr && windowHandle()->startSystemMove()) {
            return;
        }
        dragging_ = true;
        // Keeps the pointer's offset from the frame corner: a press at (500,300) with the frame at
        // (400,280) keeps (100,20), so a move to (600,350) puts the frame at (500,330).
        dragOffset_ = event->globalPosition().toPoint() - frameGeometry().topLeft();
    }
    void mouseMoveEvent(QMouseEvent* event) override {
        if (dragging_) {
            move(event->globalPosition().toPoint() - dragOffset_);
        }
    }
    // Any button's release ends a manual drag.
    void mouseReleaseEvent(QMouseEvent*) override { dragging_ = false; }

private:
    // Reports only while visible unless always is set, and a minimised window is reported as
    // hidden; SWP_NOACTIVATE is always added.
    void positionChanged(UINT flags, bool always = false) {
        if (owner_ == nullptr || (!always && !isVisible())) {
            return;
        }
        if (isMinimized()) {
            flags = (flags & ~SWP_SHOWWINDOW) | SWP_HIDEWINDOW;
        }
        // pos lives on the stack, so its address in lParam is valid only during the synchronous
        // send.
        WINDOWPOS pos;
        pos.hwnd = owner_;
        const QRect frame = frameGeometry();
        pos.x = frame.x();
        pos.y = frame.y();
        pos.cx = frame.width();
        pos.cy = frame.height();
        pos.flags = flags | SWP_NOACTIVATE;
        owner_->SendMessageW(WM_WINDOWPOSCHANGED, 0, reinterpret_cast<LPARAM>(&pos));
    }

    CWindowWnd* owner_;
    bool watchingFirstFrame_ = false;
    bool dragging_ = false;
    QPoint dragOffset_;
};

// widget_ starts null; no window exists until Create.
CWindowWnd::CWindowWnd() = default;

// By the time this runs, derived destructors have finished, which is why DestroyWindow detaches
// before deleting.
CWindowWnd::~CWindowWnd() {
    DestroyWindow();
}

// Repeated calls return early; widget_ is cleared before the delete so a call made during the
// delete finds nothing to do, and OnFinalMessage runs after the widget is gone.
void CWindowWnd::DestroyWindow() {
    if (widget_ == nullptr) {
        return;
    }
    auto* host = static_cast<Host*>(widget_);
    // No more messages: the derived parts of this object may already be gone.
    host->detach();
    widget_ = nullptr;
    delete host;
    OnFinalMessage();
}

// Accepts any QObject: anything but a Host, or a detached Host, gives null.
CWindowWnd* CWindowWnd::FromWidget(const QObject* widget) {
    const auto* host = dynamic_cast<const Host*>(widget);
    return host != nullptr ? host->owner() : nullptr;
}

// The parent and both style arguments are ignored. Returns false if a window already exists or
// WM_CREATE answers -1, which WindowImplBase does when the skin fails. On that path the Host is
// removed without OnFinalMessage.
bool CWindowWnd::Create(CWindowWnd*, const CDuiString& title, UINT, UINT, int x, int y, int cx,
                        int cy) {
    if (widget_ != nullptr) {
        return false;
    }
    detail::installAccessibility();
    widget_ = new Host(this);
    widget_->setWindowTitle(title.toQString());
    widget_->setObjectName(GetWindowClassName().toQString());
    if (SendMessageW(WM_CREATE) == -1) {
        auto* host = static_cast<Host*>(widget_);
        host->detach();
        widget_ = nullptr;
        delete host;
        return false;
    }
    // Size is applied only when both sides are positive and position only when both coordinates
    // are non-negative, so a negative x or y leaves the position to Qt; these override the skin's
    // initial size.
    if (cx > 0 && cy > 0) {
        widget_->resize(cx, cy);
    }
    if (x >= 0 && y >= 0) {
        widget_->move(x, y);
    }
    return true;
}

// Posted, not sent, so WM_CLOSE is handled from the event loop after the current handler returns.
void CWindowWnd::Close() {
    PostMessageW(WM_CLOSE);
}

// Falls back to the primary screen, and centres the frame within the available geometry, which
// leaves out panels and docks.
void CWindowWnd::CenterWindow() {
    if (widget_ == nullptr) {
        return;
    }
    QScreen* screen = widget_->screen();
    if (screen == nullptr) {
        screen = QGuiApplication::primaryScreen();
    }
    if (screen == nullptr) {
        return;
    }
    const QRect area = screen->availableGeometry();
    QRect frame = widget_->frameGeometry();
    frame.moveCenter(area.center());
    widget_->move(frame.topLeft());
}

void CWindowWnd::ShowWindow(bool show, bool takeFocus) {
    if (widget_ == nullptr) {
        return;
    }
    if (!show) {
        widget_->hide();
        return;
    }
    // Set on every call so an earlier setting does not carry over.
    widget_->setAttribute(Qt::WA_ShowWithoutActivating, !takeFocus);
    widget_->show();
    if (takeFocus) {
        widget_->raise();
        widget_->activateWindow();
    }
}

void CWindowWnd::ShowWindowCmd(int command) {
    if (widget_ == nullptr) {
        return;
    }
    switch (command) {
    case SW_HIDE:
        widget_->hide();
        break;
    case SW_MINIMIZE:
        widget_->showMinimized();
        break;
    case SW_RESTORE:
        widget_->showNormal();
        break;
    // SW_SHOW and any other command not listed simply show the widget.
    default:
        widget_->show();
        break;
    }
}

void CWindowWnd::SetIcon(const CDuiString& iconFile) {
    if (widget_ == nullptr) {
        return;
    }
    // Read as every other picture is (QIcon would open the file itself, unbounded and blocking).
    std::unique_ptr<TImageInfo, decltype(&CRenderEngine::FreeImage)> image(
        CRenderEngine::LoadImageW(iconFile), &CRenderEngine::FreeImage);
    if (image != nullptr) {
        widget_->setWindowIcon(QIcon(QPixmap::fromImage(image->hBitmap)));
    }
}

void CWindowWnd::PostMessageW(UINT message, WPARAM wParam, LPARAM lParam) {
    // WM_QUIT is never queued to the window; wParam becomes the exit code.
    if (message == WM_QUIT) {
        PostQuitMessage(static_cast<int>(wParam));
        return;
    }
    // Without a window the message is dropped; Qt takes ownership of the posted event.
    if (widget_ != nullptr) {
        QCoreApplication::postEvent(widget_, new MessageEvent(message, wParam, lParam));
    }
}

LRESULT CWindowWnd::SendMessageW(UINT message, WPARAM wParam, LPARAM lParam) {
    // Synchronous, and dispatched to the most derived HandleMessage.
    return HandleMessage(message, wParam, lParam);
}

// The base handles nothing and answers 0 to every message.
LRESULT CWindowWnd::HandleMessage(UINT, WPARAM, LPARAM) {
    return 0;
}

QRect CWindowWnd::GetWindowRect() const {
    return widget_ != nullptr ? widget_->frameGeometry() : QRect();
}

WindowImplBase::WindowImplBase() = default;

WindowImplBase::~WindowImplBase() {
    // The window goes first, while this object can still take (and ignore) its last messages.
    DestroyWindow();
}

// HandleCustomMessage can claim any message first, including WM_CREATE and WM_CLOSE, and so
// replace the handlers below.
LRESULT WindowImplBase::HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    bool handled = false;
    LRESULT result = HandleCustomMessage(message, wParam, lParam, handled);
    if (handled) {
        return result;
    }
    handled = true;
    switch (message) {
    case WM_CREATE:
        result = OnCreate(message, wParam, lParam, handled);
        break;
    case WM_CLOSE:
        result = OnClose(message, wParam, lParam, handled);
        break;
    case WM_KEYDOWN:
        // Escape answers 1 and anything else 0; the key counts as handled either way.
        result = ResponseDefaultKeyEvent(wParam);
        break;
    default:
        handled = false;
        break;
    }
    if (handled) {
        return result;
    }
    return CWindowWnd::HandleMessage(message, wParam, lParam);
}

// The default claims nothing, so every message falls through.
LRESULT WindowImplBase::HandleCustomMessage(UINT, WPARAM, LPARAM, bool& handled) {
    handled = false;
    return 0;
}

void WindowImplBase::Notify(TNotifyUI&) {}

CControlUI* WindowImplBase::CreateControl(const CDuiString&) {
    return nullptr;
}

LRESULT WindowImplBase::OnCreate(UINT, WPARAM, LPARAM, bool& handled) {
    handled = true;
    CDuiString file = GetSkinFolder();
    // Joins folder and file with exactly one slash: "skins" and "skins/" both give
    // "skins/main.xml", and an empty folder gives the file alone.
    if (!file.IsEmpty() && file.str().back() != u'/') {
        file += u"/";
    }
    file += GetSkinFile();
    const std::filesystem::path path = CPaintManagerUI::ResolveResource(file);
    auto root = detail::buildSkin(path, paintManager_, this, this);
    if (!root) {
        // The message is kept in skinError_ and returning -1 makes Create fail.
        skinError_ = root.error().message;
        stats::Log(stats::kLogFailure, "skin", "WindowImplBase::OnCreate. %s", skinError_.c_str());
        return -1;
    }
    skinError_.clear();
    // The skin's initial size is applied before InitWindow, which may still change it.
    GetWidget()->resize(paintManager_.GetInitSize());
    paintManager_.AddNotifier(this);
    InitWindow();
    // InitWindow may have hidden, disabled or named controls.
    paintManager_.UpdateTabOrder();
    return 0;
}

// The window is only hidden, so it can be shown again; nothing is destroyed.
LRESULT WindowImplBase::OnClose(UINT, WPARAM, LPARAM, bool& handled) {
    handled = true;
    if (GetWidget() != nullptr) {
        GetWidget()->hide();
    }
    return 0;
}

LRESULT WindowImplBase::ResponseDefaultKeyEvent(WPARAM key) {
    if (key == VK_ESCAPE) {
        Close();
        return 1;
    }
    return 0;
}

// The root control is stretched over the widget's whole client rect, whose origin is always (0,0).
void WindowImplBase::OnResized() {
    if (CControlUI* root = paintManager_.GetRoot(); root != nullptr && GetWidget() != nullptr) {
        root->SetPos(GetWidget()->rect());
    }
}

// point is in window coordinates and x is not checked: with a caption of 30, any press at y 0 to
// 29 starts a drag.
bool WindowImplBase::HitTestCaption(const QPoint& point) {
    return point.y() >= 0 && point.y() < paintManager_.GetCaptionHeight();
}

} // namespace glyphor::skin
