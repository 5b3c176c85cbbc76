#pragma once

// Delivery of a thread's messages through its Qt event loop, for the window thread (and any
// QThread that owns message windows): window messages reach their windows, kMsgQuit ends the
// event loop with its exit code, and other thread messages go to an optional handler.

#include "glyphor/platform/message_queue.h"

#include <QEvent>
#include <QObject>
#include <functional>

namespace glyphor::platform {

class QtMessagePump : public QObject {
public:
    // Make and destroy it on the thread whose messages it delivers, while a QCoreApplication
    // exists. Messages already queued are delivered once the event loop runs.
    explicit QtMessagePump(QObject* parent = nullptr);
    ~QtMessagePump() override;
    QtMessagePump(const QtMessagePump&) = delete;
    QtMessagePump& operator=(const QtMessagePump&) = delete;

    // Receives thread messages other than kMsgQuit on this thread; without one they are
    // dropped, as a window thread's loop drops thread messages it does not know.
    void setThreadMessageHandler(std::function<void(const Message&)> handler);

protected:
    bool event(QEvent* event) override;

private:
    void drain();
    void requestDrain();

    std::function<void(const Message&)> threadMessageHandler_;
};

} // namespace glyphor::platform
