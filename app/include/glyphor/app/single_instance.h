#pragma once

#include <QObject>
#include <QString>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class QSocketNotifier;

// One window per desktop session. The owner holds an exclusive lock on a file in the session's
// runtime folder for its whole life and listens on a local (Unix stream) socket beside it; later
// processes find the lock taken and send their request (activate, quit) over the socket instead.
// A request is 4 bytes, little-endian; the owner answers each with the byte 1 once taken.
namespace glyphor::app {

// Requests a later process sends to the owner; quit keeps the number the input method's
// tools have always used for it.
constexpr std::uint32_t kQuitRequest = 0x5862;
constexpr std::uint32_t kActivateRequest = 0x5863;

// How long a later process waits for the owner to take its request.
constexpr int kAnswerTimeoutMs = 3000;

enum class Delivery {
    Taken,    // the owner took the request
    NoOwner,  // no process holds the lock
    NoAnswer, // an owner holds the lock but did not take the request in time (stopped, busy)
};

class SingleInstance : public QObject {
    Q_OBJECT
public:
    // name: the lock's name ("ZenkuIme_Glyphor_Mutex"); folder: where the lock file and the
    // socket live, by default $XDG_RUNTIME_DIR, else a folder of our own under the temporary
    // folder. Only a folder private to this user is used (see privateFolderProblem); without
    // one, no lock is kept and lockPath() and socketPath() are empty.
    explicit SingleInstance(QString name, QString folder = {}, QObject* parent = nullptr);
    ~SingleInstance() override;

    // Takes the lock. False when another process owns it. When the lock cannot be made at all
    // (no private folder, or something other than a regular file at the lock's path), this
    // process carries on as the owner.
    [[nodiscard]] bool becomeOwner();
    // Starts taking requests from later processes; needs the Qt application object, whose event
    // loop delivers them. False (logged) when the socket cannot be made. A socket left at the
    // path by an earlier owner is replaced.
    bool listen();

    // Stops taking requests and gives the lock up, so that a later process becomes the owner
    // while this one is still ending. The destructor does it too.
    void release();

    // Sends request to the owner and waits up to timeoutMs for it to be taken. An owner that
    // holds the lock but is not listening yet (it is starting) is tried again until then.
    [[nodiscard]] Delivery sendToOwner(std::uint32_t request,
                                       int timeoutMs = kAnswerTimeoutMs) const;

    QString lockPath() const;
    QString socketPath() const;
    // The folder a lock is kept in by default; empty when there is no private one.
    static QString defaultFolder();
    // Why folder may not hold the lock (it is not a folder but a link or a file, it belongs to
    // another user, or others may enter it); empty when it is a private folder of ours.
    static QString privateFolderProblem(const QString& folder);

signals:
    void activateRequested();
    void quitRequested();

private:
    struct Client;
    void acceptConnections();
    void serve(Client& client);
    bool ownerHoldsLock() const;

    QString name_;
    QString folder_;
    int lockFd_ = -1;
    int serverFd_ = -1;
    QSocketNotifier* serverNotifier_ = nullptr; // child of this object
    std::vector<std::unique_ptr<Client>> clients_;
};

} // namespace glyphor::app
