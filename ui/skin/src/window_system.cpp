/*
 * Two X11 window services for Qt's xcb platform: KeepOffTaskbar merges the skip-taskbar and
 * skip-pager states into a window's _NET_WM_STATE, and CCompositorWatch tracks whether a
 * compositing manager owns the per-screen _NET_WM_CM_S selection. Both begin with x11Connection,
 * which yields null on any other platform, so each returns without acting there. The watch reads
 * the current owner once at construction. When XFixes is present it also installs an X11Filter
 * that sees selection-owner events in Qt's native event stream and queues a call to changed.
 * changed updates active_ and calls listener_ only on a real change.
 */
#include "glyphor/skin/window_system.h"

#include "glyphor/stats/log.h"

#include <QAbstractNativeEventFilter>
#include <QByteArray>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QObject>
#include <QTimer>
#include <QWindow>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

namespace glyphor::skin {
namespace {

// XCB hands back replies allocated with malloc that the caller must free with free; this alias
// releases them on every return path.
template <typename Reply> using XcbReply = std::unique_ptr<Reply, decltype(&std::free)>;

template <typename Reply> XcbReply<Reply> owned(Reply* reply) {
    return XcbReply<Reply>(reply, &std::free);
}

// Null off X11, or when Qt offers no X11 native interface; callers treat null as nothing to do.
xcb_connection_t* x11Connection() {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) {
        return nullptr;
    }
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    return x11 != nullptr ? x11->connection() : nullptr;
}

// only_if_exists is 0, so the server creates the atom if it is new; a failed round trip gives a
// null reply and XCB_ATOM_NONE, which every caller checks.
xcb_atom_t internAtom(xcb_connection_t* connection, const std::string& name) {
    const auto reply = owned(xcb_intern_atom_reply(
        connection,
        xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(name.size()), name.c_str()),
        nullptr));
    return reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

} // namespace

// A null window or a non-X11 platform is a quiet no-op; winId() makes the native window if there
// is none yet.
void KeepOffTaskbar(QWindow* window) {
    xcb_connection_t* connection = x11Connection();
    if (window == nullptr || connection == nullptr) {
        return;
    }
    const xcb_atom_t states[] = {internAtom(connection, "_NET_WM_STATE_SKIP_TASKBAR"),
                                 internAtom(connection, "_NET_WM_STATE_SKIP_PAGER")};
    const xcb_atom_t property = internAtom(connection, "_NET_WM_STATE");
    if (property == XCB_ATOM_NONE || states[0] == XCB_ATOM_NONE || states[1] == XCB_ATOM_NONE) {
        return;
    }
    // Added to what is there: Qt, or the window manager, may have put states of their own.
    const auto id = static_cast<xcb_window_t>(window->winId());
    // Up to 64 32-bit units of the current list are read; a missing property or one of another
    // type or format leaves the list empty.
    std::vector<xcb_atom_t> present;
    if (const auto reply = owned(xcb_get_property_reply(
            connection, xcb_get_property(connection, 0, id, property, XCB_ATOM_ATOM, 0, 64),
            nullptr));
        reply != nullptr && reply->type == XCB_ATOM_ATOM && reply->format == 32) {
        const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply.get()));
        // The value length is in bytes, so it is divided by 4 for the atom count: 8 bytes give 2
        // atoms.
        present.assign(atoms, atoms + xcb_get_property_value_length(reply.get()) / 4);
    }
    // Each state is added only if absent, so calling this twice leaves no duplicates.
    for (const xcb_atom_t state : states) {
        if (std::find(present.begin(), present.end(), state) == present.end()) {
            present.push_back(state);
        }
    }
    // The merged list replaces the old one; the flush sends the request now, since nothing waits
    // on a reply that would push it out.
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, id, property, XCB_ATOM_ATOM, 32,
                        static_cast<std::uint32_t>(present.size()), present.data());
    xcb_flush(connection);
}

// Hears XFixes' news of the compositor's selection among the events Qt reads from the X server.
// Qt's own code may watch the same selection, so the events are left for it too. The news is
// passed on from the event loop, not from inside Qt's reading of the events.
class CCompositorWatch::X11Filter : public QObject, public QAbstractNativeEventFilter {
public:
    // Installs itself at once, so it needs a live application object.
    X11Filter(CCompositorWatch& owner, xcb_atom_t selection, std::uint8_t firstEvent)
        : owner_(owner)
        , selection_(selection)
        , firstEvent_(firstEvent) {
        QCoreApplication::instance()->installNativeEventFilter(this);
    }
    // The application may already be gone when the owning watch is destroyed.
    ~X11Filter() override {
        if (QCoreApplication::instance() != nullptr) {
            QCoreApplication::instance()->removeNativeEventFilter(this);
        }
    }
    X11Filter(const X11Filter&) = delete;
    X11Filter& operator=(const X11Filter&) = delete;

    // Always returns false, so Qt and any other filter still receive every event.
    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override {
        if (eventType != "xcb_generic_event_t") {
            return false;
        }
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        // The 0x80 bit marks a sent event and is masked off; XFixes events are numbered from the
        // server-assigned first_event, so the notify code is added to that base.
        if ((event->response_type & 0x7F) != firstEvent_ + XCB_XFIXES_SELECTION_NOTIFY) {
            return false;
        }
        const auto* notify = reinterpret_cast<const xcb_xfixes_selection_notify_event_t*>(event);
        if (notify->selection == selection_) {
            // Only a set-owner event with a real owner means a compositor is running;
            // window-destroy and client-close events mean the owner went away.
            const bool active = notify->subtype == XCB_XFIXES_SELECTION_EVENT_SET_SELECTION_OWNER &&
                                notify->owner != XCB_NONE;
            // With this as the context object, a call still queued when the filter is destroyed is
            // dropped.
            QTimer::singleShot(0, this, [this, active] { owner_.changed(active); });
        }
        return false;
    }

private:
    CCompositorWatch& owner_;
    xcb_atom_t selection_;
    std::uint8_t firstEvent_;
};

// Any early return leaves the watch without a filter, so it never hears of later changes.
CCompositorWatch::CCompositorWatch(QWindow* window) {
    xcb_connection_t* connection = x11Connection();
    if (window == nullptr || connection == nullptr) {
        return;
    }
    // The selection is per screen: the one the window's root belongs to.
    const auto geometry = owned(xcb_get_geometry_reply(
        connection, xcb_get_geometry(connection, static_cast<xcb_window_t>(window->winId())),
        nullptr));
    if (geometry == nullptr) {
        return;
    }
    // The screen number is the index of the root that matches the window's root: a window on the
    // second root gives _NET_WM_CM_S1.
    int screen = 0;
    for (auto it = xcb_setup_roots_iterator(xcb_get_setup(connection)); it.rem != 0;
         xcb_screen_next(&it), ++screen) {
        if (it.data->root == geometry->root) {
            break;
        }
    }
    const xcb_atom_t selection = internAtom(connection, "_NET_WM_CM_S" + std::to_string(screen));
    if (selection == XCB_ATOM_NONE) {
        return;
    }
    // Changes are asked for before the owner is, so none can fall between the two.
    const xcb_query_extension_reply_t* xfixes = xcb_get_extension_data(connection, &xcb_xfixes_id);
    // Null or present == 0 means the server lacks XFixes.
    if (xfixes != nullptr && xfixes->present != 0) {
        // The extension answers nothing before a client has told it the version it speaks.
        std::free(xcb_xfixes_query_version_reply(
            connection, xcb_xfixes_query_version(connection, XCB_XFIXES_MAJOR_VERSION, 0),
            nullptr));
        // Events are asked for on the window's root for the three ways ownership can change.
        xcb_xfixes_select_selection_input(
            connection, geometry->root, selection,
            XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
        // first_event is passed on so the filter can recognise the extension's events.
        filter_ = std::make_unique<X11Filter>(*this, selection, xfixes->first_event);
    } else {
        stats::Log(stats::kLogNotice, "skin",
                   "CCompositorWatch. no XFixes: a compositor starting or stopping later is not "
                   "seen");
    }
    // A failed request counts as no compositor.
    const auto owner = owned(xcb_get_selection_owner_reply(
        connection, xcb_get_selection_owner(connection, selection), nullptr));
    active_ = owner != nullptr && owner->owner != XCB_NONE;
}

// Destroying filter_ removes it from the application's native filters.
CCompositorWatch::~CCompositorWatch() = default;

// Duplicate news, such as a window-destroy followed by a client-close for one owner, is logged and
// passed to the listener only once.
void CCompositorWatch::changed(bool active) {
    if (active == active_) {
        return;
    }
    active_ = active;
    stats::Log(stats::kLogNotice, "skin", "CCompositorWatch. a compositor %s",
               active ? "started" : "stopped");
    if (listener_) {
        listener_(active);
    }
}

} // namespace glyphor::skin
