#include "glyphor/platform/qt_message_pump.h"

#include <QCoreApplication>
#include <QThread>

namespace glyphor::platform {
namespace {

QEvent::Type wakeEventType() {
    static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

// Bounds one drain so that a flood of posts cannot starve painting and input.
constexpr int kMessagesPerDrain = 256;

} // namespace

QtMessagePump::QtMessagePump(QObject* parent)
    : QObject(parent) {
    ensureMessageQueue();
    // Runs on posting threads. postEvent is thread-safe, and the destructor removes this
    // handler before the object goes, so `this` is valid whenever it runs.
    setQueueWakeHandler([this] { requestDrain(); });
}

QtMessagePump::~QtMessagePump() {
    setQueueWakeHandler(nullptr);
}

void QtMessagePump::setThreadMessageHandler(std::function<void(const Message&)> handler) {
    threadMessageHandler_ = std::move(handler);
}

void QtMessagePump::requestDrain() {
    QCoreApplication::postEvent(this, new QEvent(wakeEventType()));
}

bool QtMessagePump::event(QEvent* event) {
    if (event->type() != wakeEventType()) {
        return QObject::event(event);
    }
    drain();
    return true;
}

void QtMessagePump::drain() {
    Message message;
    for (int taken = 0; taken < kMessagesPerDrain; ++taken) {
        if (!peekMessage(message)) {
            return; // the queue is empty: the next post wakes us again
        }
        if (message.window != WindowHandle::None) {
            dispatchMessage(message);
        } else if (message.code == kMsgQuit) {
            const int exitCode = static_cast<int>(message.wParam);
            if (QThread::currentThread() == QCoreApplication::instance()->thread()) {
                QCoreApplication::exit(exitCode);
            } else {
                QThread::currentThread()->exit(exitCode);
            }
            // What follows the quit waits for the next event loop on this thread.
            break;
        } else if (threadMessageHandler_) {
            try {
                threadMessageHandler_(message);
            } catch (...) {
                // Same rule as for window procedures: nothing may unwind through Qt.
            }
        }
    }
    // Stopped early, so the wake-up is still outstanding and no poster will send another.
    requestDrain();
}

} // namespace glyphor::platform
