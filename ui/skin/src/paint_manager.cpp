/*
 * Keeps the per-window state of a skin. It owns the root control tree, looks controls up by name
 * and by "for" target, builds the keyboard tab chain, and caches loaded images by resolved path.
 * Per-control timers are QTimer objects parented to a private QObject, which also serves as the
 * context for queued notifications and so ties both to the manager's life. Notifications fan out
 * to registered receivers either at once or through the event loop. Static members hold
 * process-wide program and resource folders, resolve resource names against them, and start or end
 * the Qt event loop.
 */
#include "glyphor/skin/paint_manager.h"

#include "glyphor/skin/container.h"
#include "glyphor/skin/window_wnd.h"
#include "glyphor/stats/log.h"

#include <QCoreApplication>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <system_error>

namespace glyphor::skin {

namespace {

// Process-wide folders; set once at start-up on the window thread, read there afterwards.
CDuiString& instancePath() {
    // Function-local statics are built on first call, so no other translation unit can read them
    // before they are constructed.
    static CDuiString path;
    return path;
}

CDuiString& resourcePath() {
    static CDuiString path;
    return path;
}

// For example, "/opt/app" becomes "/opt/app/", a path already ending in a slash is unchanged, and
// an empty path becomes "/".
CDuiString withTrailingSlash(const std::filesystem::path& folder) {
    std::string text = folder.string();
    if (text.empty() || text.back() != '/') {
        text.push_back('/');
    }
    return CDuiString::FromUtf8(text);
}

} // namespace

CPaintManagerUI::CPaintManagerUI()
    : timerOwner_(std::make_unique<QObject>()) {}

CPaintManagerUI::~CPaintManagerUI() {
    // Controls unregister themselves from the tables below while they go.
    root_.reset();
    timers_.clear();
}

// An empty argument falls back to the /proc/self/exe link. If that cannot be read, the failure is
// logged and a name inside the current directory is used, so the instance folder becomes the
// current directory.
void CPaintManagerUI::SetInstance(const std::filesystem::path& programFile) {
    std::filesystem::path program = programFile;
    if (program.empty()) {
        std::error_code error;
        program = std::filesystem::read_symlink("/proc/self/exe", error);
        if (error) {
            stats::Log(stats::kLogFailure, "skin", "CPaintManagerUI::SetInstance. %s",
                       error.message().c_str());
            program = std::filesystem::current_path(error) / "glyphor";
        }
    }
    instancePath() = withTrailingSlash(program.parent_path());
}

CDuiString CPaintManagerUI::GetInstancePath() {
    return instancePath();
}

void CPaintManagerUI::SetResourcePath(const CDuiString& path) {
    // An empty path stays empty, which makes ResolveResource pass names through unchanged.
    resourcePath() = path.IsEmpty() ? CDuiString() : withTrailingSlash(path.toUtf8());
}

CDuiString CPaintManagerUI::GetResourcePath() {
    return resourcePath();
}

// Absolute names, and any name when no resource folder is set, are returned as given. Otherwise
// "skins/" and "btn.png" give "skins/btn.png".
std::filesystem::path CPaintManagerUI::ResolveResource(const CDuiString& name) {
    const std::filesystem::path path(name.toUtf8());
    if (path.is_absolute() || resourcePath().IsEmpty()) {
        return path;
    }
    return std::filesystem::path(resourcePath().toUtf8()) / path;
}

// Returns -1 when no QCoreApplication exists. Otherwise it blocks until the loop exits and returns
// its exit code.
int CPaintManagerUI::MessageLoop() {
    if (QCoreApplication::instance() == nullptr) {
        stats::Log(stats::kLogFailure, "skin", "CPaintManagerUI::MessageLoop. no application.");
        return -1;
    }
    return QCoreApplication::exec();
}

void PostQuitMessage(int exitCode) {
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr) {
        return;
    }
    // Queued, so the handler that asks finishes first and a quit asked before the loop runs is
    // not lost: the loop ends as soon as it reaches it.
    QMetaObject::invokeMethod(
        app, [exitCode] { QCoreApplication::exit(exitCode); }, Qt::QueuedConnection);
}

// Takes ownership of root and deletes any previous tree. window_ is only referenced, not owned.
// Init attaches the new tree to this manager with no parent.
void CPaintManagerUI::AttachDialog(CControlUI* root, CWindowWnd* window) {
    root_.reset(root);
    window_ = window;
    if (root_) {
        root_->Init(this, nullptr);
    }
}

CControlUI* CPaintManagerUI::FindControl(const CDuiString& name) const {
    const auto it = names_.find(name.str());
    return it == names_.end() ? nullptr : it->second;
}

void CPaintManagerUI::NameControl(CControlUI* control) {
    // Controls with empty names are not registered. Registering the same control twice is silent.
    if (control->GetName().IsEmpty()) {
        return;
    }
    const auto [it, inserted] = names_.emplace(control->GetName().str(), control);
    if (!inserted && it->second != control) {
        // The first control of a name keeps it, so lookups do not change as a skin grows.
        stats::Log(stats::kLogFailure, "skin", "two controls are named '%s'; the first keeps it.",
                   control->GetName().toUtf8().c_str());
    }
}

void CPaintManagerUI::ForgetControl(CControlUI* control) {
    const auto it = names_.find(control->GetName().str());
    // Erases only when the entry belongs to this control, so forgetting the loser of a name clash
    // keeps the winner findable.
    if (it != names_.end() && it->second == control) {
        names_.erase(it);
    }
}

void CPaintManagerUI::SetLabelFor(const CDuiString& target, CControlUI* label) {
    // One label per target: a later call for the same target overwrites the earlier one.
    labels_[target.str()] = label;
}

CControlUI* CPaintManagerUI::GetLabelFor(const CDuiString& target) const {
    const auto it = labels_.find(target.str());
    return it == labels_.end() ? nullptr : it->second;
}

void CPaintManagerUI::ForgetLabel(CControlUI* label) {
    // Drops every target that points at this label.
    std::erase_if(labels_, [label](const auto& entry) { return entry.second == label; });
}

// Performs a depth-first walk in document order, refreshing each control's focus policy and
// accessible name. It then links each focusable widget to the next one. Children are pushed in
// reverse so the first child is popped first: root with children A and B, where A has child A1,
// gives root, A, A1, B.
void CPaintManagerUI::UpdateTabOrder() {
    tabOrdered_ = true;
    std::vector<QWidget*> chain;
    std::vector<CControlUI*> pending{root_.get()};
    while (!pending.empty()) {
        CControlUI* control = pending.back();
        pending.pop_back();
        if (control == nullptr) {
            continue;
        }
        control->UpdateFocusPolicy();
        control->UpdateAccessibleName();
        if (control->IsTabStop() && control->GetFocusWidget() != nullptr) {
            chain.push_back(control->GetFocusWidget());
        }
        if (auto* container = static_cast<CContainerUI*>(control->GetInterface(u"Container"))) {
            for (int i = container->GetCount() - 1; i >= 0; --i) {
                pending.push_back(container->GetItemAt(i));
            }
        }
    }
    for (std::size_t i = 1; i < chain.size(); ++i) {
        QWidget::setTabOrder(chain[i - 1], chain[i]);
    }
}

void CPaintManagerUI::ReloadSkin() {
    // Emptying the cache makes every image load again on the next paint, and failed loads are
    // logged again. The window and all its child widgets are then repainted.
    images_.clear();
    if (window_ != nullptr && window_->GetWidget() != nullptr) {
        window_->GetWidget()->update();
        for (QWidget* child : window_->GetWidget()->findChildren<QWidget*>()) {
            child->update();
        }
    }
}

const TImageInfo* CPaintManagerUI::GetImage(const CDuiString& name) {
    // Keys on the resolved path, so a relative name and the matching absolute name share one
    // entry. The returned pointer stays valid until the cache is emptied.
    const std::u16string key = CDuiString::FromUtf8(ResolveResource(name).string()).str();
    const auto it = images_.find(key);
    if (it != images_.end()) {
        return it->second.get();
    }
    // Failures are remembered too, so a missing picture is logged once per reload, not per paint.
    std::unique_ptr<TImageInfo> image(CRenderEngine::LoadImageW(name));
    const TImageInfo* result = image.get();
    images_.emplace(key, std::move(image));
    return result;
}

// Replaces any timer with the same control and id. The interval is capped at 0x7FFFFFFF because
// QTimer takes an int, so a UINT of 4294967295 becomes 2147483647 ms.
bool CPaintManagerUI::SetTimer(CControlUI* control, UINT id, UINT elapseMs) {
    if (control == nullptr) {
        return false;
    }
    KillTimer(control, id);
    auto timer = std::make_unique<QTimer>(timerOwner_.get());
    timer->setInterval(static_cast<int>(std::min<UINT>(elapseMs, 0x7FFFFFFF)));
    QObject::connect(timer.get(), &QTimer::timeout, timerOwner_.get(), [this, control, id] {
        // Drops a timeout that was already queued when the timer was killed.
        if (!HasTimer(control, id)) {
            return;
        }
        TEventUI event;
        event.Type = EventType::Timer;
        event.pSender = control;
        event.wParam = id;
        control->Event(event);
    });
    timer->start();
    timers_[TimerKey{control, id}] = std::move(timer);
    return true;
}

bool CPaintManagerUI::KillTimer(CControlUI* control, UINT id) {
    const auto it = timers_.find(TimerKey{control, id});
    if (it == timers_.end()) {
        return false;
    }
    // The timer may be the one whose timeout is running now: stop it and let Qt delete it later.
    it->second->stop();
    // release hands ownership to Qt before erasing, so erasing the map entry does not delete the
    // timer on the spot.
    it->second.release()->deleteLater();
    timers_.erase(it);
    return true;
}

// Removes all of the control's timers, using the same deferred deletion as the single-id overload.
void CPaintManagerUI::KillTimer(CControlUI* control) {
    for (auto it = timers_.begin(); it != timers_.end();) {
        if (it->first.control == control) {
            it->second->stop();
            it->second.release()->deleteLater();
            it = timers_.erase(it);
        } else {
            ++it;
        }
    }
}

bool CPaintManagerUI::HasTimer(const CControlUI* control, UINT id) const {
    return timers_.count(TimerKey{control, id}) != 0;
}

int CPaintManagerUI::GetTimerInterval(const CControlUI* control, UINT id) const {
    const auto it = timers_.find(TimerKey{control, id});
    // Returns -1 when the control has no timer with that id.
    return it == timers_.end() ? -1 : it->second->interval();
}

void CPaintManagerUI::AddNotifier(INotifyUI* notifier) {
    // A duplicate registration is ignored, and delivery follows registration order.
    if (std::find(notifiers_.begin(), notifiers_.end(), notifier) == notifiers_.end()) {
        notifiers_.push_back(notifier);
    }
}

void CPaintManagerUI::RemoveNotifier(INotifyUI* notifier) {
    notifiers_.erase(std::remove(notifiers_.begin(), notifiers_.end(), notifier), notifiers_.end());
}

void CPaintManagerUI::SendNotify(CControlUI* control, const CDuiString& type, WPARAM wParam,
                                 LPARAM lParam, bool async) {
    TNotifyUI msg;
    msg.sType = type;
    msg.pSender = control;
    msg.wParam = wParam;
    msg.lParam = lParam;
    SendNotify(msg, async);
}

void CPaintManagerUI::SendNotify(TNotifyUI& msg, bool async) {
    if (async) {
        // The message is copied into the queued call, so the caller's msg may go away. A message
        // with a sender is delivered only if the QPointer to the sender's widget is still non-null
        // at that point; a message without a sender always goes out. Queued calls are dropped if
        // timerOwner_ is destroyed first.
        QPointer<QWidget> alive = msg.pSender != nullptr ? msg.pSender->GetWidget() : nullptr;
        const bool hadSender = msg.pSender != nullptr;
        QMetaObject::invokeMethod(
            timerOwner_.get(),
            [this, msg, alive, hadSender]() mutable {
                if (hadSender && alive.isNull()) {
                    return;
                }
                SendNotify(msg, false);
            },
            Qt::QueuedConnection);
        return;
    }
    // A receiver may add or remove receivers while it runs.
    const std::vector<INotifyUI*> receivers = notifiers_;
    // Because the loop runs over the copy, a receiver removed during the loop still gets this
    // message, and a receiver added during it first hears the next one.
    for (INotifyUI* receiver : receivers) {
        receiver->Notify(msg);
    }
}

} // namespace glyphor::skin
