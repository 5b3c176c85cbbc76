#pragma once

// Message numbers, records and callback interfaces that the window classes and their users share.
// The numbers are those the rest of the program already uses for these events, so that a message
// posted from elsewhere (another thread, another instance) means the same thing here.

#include <QPoint>
#include <cstdint>

namespace glyphor::skin {

class CControlUI;
class CDuiString;

using UINT = std::uint32_t;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;

// Window messages a window sees in HandleMessage and its custom message hook.
constexpr UINT WM_CREATE = 0x0001;
constexpr UINT WM_DESTROY = 0x0002;
constexpr UINT WM_CLOSE = 0x0010;
constexpr UINT WM_QUIT = 0x0012;
constexpr UINT WM_WINDOWPOSCHANGED = 0x0047; // lParam: const WINDOWPOS*
constexpr UINT WM_NOTIFY = 0x004E;           // lParam: const NMHDR*
constexpr UINT WM_KEYDOWN = 0x0100;          // wParam: VK_RETURN or VK_ESCAPE
constexpr UINT WM_USER = 0x0400;

constexpr WPARAM VK_RETURN = 0x0D;
constexpr WPARAM VK_ESCAPE = 0x1B;

// Change notification code of a text box whose event mask asks for changes.
constexpr UINT EN_CHANGE = 0x0300;
constexpr UINT ENM_CHANGE = 0x0001;

// Commands for CWindowWnd::ShowWindowCmd.
constexpr int SW_HIDE = 0;
constexpr int SW_SHOW = 5;
constexpr int SW_MINIMIZE = 6;
constexpr int SW_RESTORE = 9;

// WINDOWPOS flags.
constexpr UINT SWP_NOSIZE = 0x0001;
constexpr UINT SWP_NOMOVE = 0x0002;
constexpr UINT SWP_NOACTIVATE = 0x0010;
constexpr UINT SWP_SHOWWINDOW = 0x0040;
constexpr UINT SWP_HIDEWINDOW = 0x0080;

class CWindowWnd;

struct NMHDR {
    CWindowWnd* hwndFrom = nullptr;
    std::uintptr_t idFrom = 0;
    UINT code = 0;
};

// Outer window rectangle after a move, resize, show or hide.
struct WINDOWPOS {
    CWindowWnd* hwnd = nullptr;
    int x = 0, y = 0, cx = 0, cy = 0;
    UINT flags = 0;
};

// Events a control receives in DoEvent. The numbers are fixed because controls written for the
// program compare against them.
enum class EventType : int {
    MouseMove = 9,
    MouseLeave = 10,
    MouseEnter = 11,
    ButtonDown = 12,
    ButtonUp = 13,
    Timer = 24,
};

struct TEventUI {
    EventType Type = EventType::MouseMove;
    CControlUI* pSender = nullptr;
    QPoint ptMouse;
    WPARAM wParam = 0; // the timer id for Timer events
    LPARAM lParam = 0;
};

// Notification texts.
inline constexpr char16_t kNotifyClick[] = u"click";
inline constexpr char16_t kNotifyLink[] = u"link";
inline constexpr char16_t kNotifyTextChanged[] = u"textchanged";
inline constexpr char16_t kNotifyMouseEnter[] = u"mouseenter";
inline constexpr char16_t kNotifyMouseLeave[] = u"mouseleave";

struct TNotifyUI;

// Receives the controls' notifications ("click", "link", ...), synchronously on the window thread.
class INotifyUI {
public:
    virtual void Notify(TNotifyUI& msg) = 0;

protected:
    ~INotifyUI() = default;
};

// Offered every class name in the skin that the library does not know.
class IDialogBuilderCallback {
public:
    // A new control the builder then owns, or null to skip the element (and its children).
    virtual CControlUI* CreateControl(const CDuiString& className) = 0;

protected:
    ~IDialogBuilderCallback() = default;
};

} // namespace glyphor::skin
