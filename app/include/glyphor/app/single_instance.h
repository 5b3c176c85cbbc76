#pragma once

#include <QObject>
#include <QString>
#include <cstdint>

class QLocalServer;

// One window per desktop session. The owner holds an exclusive lock on a file in the session's
// runtime folder for its whole life and listens on a local socket beside it; later processes
// find the lock taken and send their request (activate, quit) over the socket instead.
namespace glyphor::app {

// Requests a later process sends to the owner; quit keeps the number the input method's
// tools have always used for it.
constexpr std::uint32_t kQuitRequest = 0x5862;
constexpr std::uint32_t kActivateRequest = 0x5863;

class SingleInstance : public QObject {
    Q_OBJECT
public:
    // name: the lock's name ("ZenkuIme_Glyphor_Mutex"); folder: where the lock file and the
    // socket live, by default $XDG_RUNTIME_DIR (a private folder under /tmp when unset).
    explicit SingleInstance(QString name, QString folder = {}, QObject* parent = nullptr);
    ~SingleInstance() override;

    // Takes the lock. False when another process owns it. When the lock cannot be made at all
    // (no writable folder), this process carries on as the owner.
    [[nodiscard]] bool becomeOwner();
    // Starts taking requests from later processes; needs the Qt application object, whose event
    // loop delivers them. False (logged) when the socket cannot be made.
    bool listen();

    // Sends request to the owner and waits up to timeoutMs for it to be taken. False when no
    // owner answers (none runs, or it hangs).
    [[nodiscard]] bool sendToOwner(std::uint32_t request, int timeoutMs = 3000) const;

    QString lockPath() const;
    QString socketPath() const;
    static QString defaultFolder();

signals:
    void activateRequested();
    void quitRequested();

private:
    void acceptConnection();

    QString name_;
    QString folder_;
    int lockFd_ = -1;
    QLocalServer* server_ = nullptr;
};

} // namespace glyphor::app
