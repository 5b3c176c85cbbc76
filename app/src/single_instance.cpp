#include "glyphor/app/single_instance.h"

#include "glyphor/platform/file_io.h"
#include "glyphor/stats/log.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>
#include <QtEndian>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace glyphor::app {
namespace {

constexpr const char* kModule = "Messenger";

} // namespace

namespace {

// The folder to keep the lock in, when it is private to us; empty (logged) otherwise.
QString checkedFolder(const QString& folder, const char* what) {
    if (folder.isEmpty()) {
        return {};
    }
    const QString problem = SingleInstance::privateFolderProblem(folder);
    if (problem.isEmpty()) {
        return folder;
    }
    stats::Log(stats::kLogFailure, kModule, "SingleInstance: %s %s is not used: %s", what,
               QFile::encodeName(folder).constData(), problem.toLocal8Bit().constData());
    return {};
}

} // namespace

SingleInstance::SingleInstance(QString name, QString folder, QObject* parent)
    : QObject(parent)
    , name_(std::move(name))
    , folder_(folder.isEmpty() ? defaultFolder() : checkedFolder(folder, "the folder")) {}

SingleInstance::~SingleInstance() {
    if (server_ != nullptr) {
        server_->close();
    }
    if (lockFd_ >= 0) {
        ::close(lockFd_); // releases the lock
    }
}

QString SingleInstance::privateFolderProblem(const QString& folder) {
    const QByteArray path = QFile::encodeName(folder);
    struct stat info {};
    if (::lstat(path.constData(), &info) != 0) {
        return QString::fromLocal8Bit(std::strerror(errno));
    }
    if (S_ISLNK(info.st_mode)) {
        return QStringLiteral("it is a symbolic link");
    }
    if (!S_ISDIR(info.st_mode)) {
        return QStringLiteral("it is not a folder");
    }
    if (info.st_uid != ::geteuid()) {
        return QStringLiteral("it belongs to user %1").arg(info.st_uid);
    }
    if ((info.st_mode & 077) != 0) {
        return QStringLiteral("others may enter it (mode %1)")
            .arg(info.st_mode & 0777, 3, 8, QLatin1Char('0'));
    }
    return {};
}

QString SingleInstance::defaultFolder() {
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty()) {
        const QString folder = checkedFolder(QFile::decodeName(runtime), "XDG_RUNTIME_DIR");
        if (!folder.isEmpty()) {
            return folder;
        }
    }
    // Without a session folder: a folder of our own under /tmp, private to the user. /tmp is
    // shared, so a folder someone else made under that name is not used.
    const QString fallback = QDir::tempPath() + QStringLiteral("/glyphor-%1").arg(::getuid());
    ::mkdir(QFile::encodeName(fallback).constData(), 0700);
    return checkedFolder(fallback, "the folder");
}

QString SingleInstance::lockPath() const {
    return folder_.isEmpty() ? QString() : folder_ + '/' + name_ + QStringLiteral(".lock");
}

QString SingleInstance::socketPath() const {
    return folder_.isEmpty() ? QString() : folder_ + '/' + name_ + QStringLiteral(".socket");
}

bool SingleInstance::becomeOwner() {
    if (folder_.isEmpty()) {
        stats::Log(stats::kLogFailure, kModule,
                   "SingleInstance: no private folder for the lock; this process runs alone");
        return true;
    }
    // Never through a link: in a folder of ours only we could have put one there, and the lock
    // file must not be made anywhere else.
    platform::OpenedFile lock =
        platform::openRegularFile(QFile::encodeName(lockPath()).toStdString(), O_RDWR | O_CREAT,
                                  platform::FollowLinks::No, 0600);
    if (!lock) {
        stats::Log(stats::kLogFailure, kModule, "SingleInstance: no lock kept: %s",
                   lock.reason.c_str());
        return true;
    }
    if (::flock(lock.fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            return false;
        }
        stats::Log(stats::kLogFailure, kModule, "SingleInstance: cannot lock %s (%s)",
                   QFile::encodeName(lockPath()).constData(), std::strerror(errno));
        return true;
    }
    lockFd_ = lock.fd.release();
    return true;
}

bool SingleInstance::ownerHoldsLock() const {
    if (folder_.isEmpty()) {
        return false;
    }
    platform::OpenedFile lock = platform::openRegularFile(
        QFile::encodeName(lockPath()).toStdString(), O_RDONLY, platform::FollowLinks::No);
    if (!lock) {
        return false;
    }
    // A shared lock is refused exactly while an owner holds its exclusive one; ours is dropped
    // again at once.
    if (::flock(lock.fd.get(), LOCK_SH | LOCK_NB) != 0) {
        return errno == EWOULDBLOCK;
    }
    return false;
}

bool SingleInstance::listen() {
    if (folder_.isEmpty()) {
        return false; // no private folder: this process runs alone, unreachable
    }
    // The lock is ours (or cannot exist), so any socket left at the path is stale.
    QLocalServer::removeServer(socketPath());
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_->listen(socketPath())) {
        stats::Log(stats::kLogFailure, kModule, "SingleInstance: cannot listen on %s (%s)",
                   QFile::encodeName(socketPath()).constData(),
                   server_->errorString().toLocal8Bit().constData());
        return false;
    }
    connect(server_, &QLocalServer::newConnection, this, &SingleInstance::acceptConnection);
    return true;
}

void SingleInstance::acceptConnection() {
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            while (socket->bytesAvailable() >= 4) {
                quint32 request = 0;
                socket->read(reinterpret_cast<char*>(&request), sizeof request);
                request = qFromLittleEndian(request);
                socket->write("\x01", 1); // taken
                socket->flush();
                if (request == kQuitRequest) {
                    emit quitRequested();
                } else if (request == kActivateRequest) {
                    emit activateRequested();
                }
            }
        });
    }
}

Delivery SingleInstance::sendToOwner(std::uint32_t request, int timeoutMs) const {
    if (folder_.isEmpty()) {
        return Delivery::NoOwner;
    }
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        QLocalSocket socket;
        socket.connectToServer(socketPath());
        if (socket.waitForConnected(static_cast<int>(deadline.remainingTime()))) {
            const quint32 wire = qToLittleEndian(static_cast<quint32>(request));
            socket.write(reinterpret_cast<const char*>(&wire), sizeof wire);
            // Wait for the owner's answer, so that a quit has been taken when we return.
            const bool taken =
                socket.waitForBytesWritten(static_cast<int>(deadline.remainingTime())) &&
                socket.waitForReadyRead(static_cast<int>(deadline.remainingTime())) &&
                socket.read(1) == QByteArray("\x01", 1);
            return taken ? Delivery::Taken : Delivery::NoAnswer;
        }
        // No socket, or nobody accepting on it: an owner that holds the lock may still be
        // starting (it listens only once its window is being made).
        if (socket.error() == QLocalSocket::SocketTimeoutError) {
            return Delivery::NoAnswer;
        }
        if (!ownerHoldsLock()) {
            return Delivery::NoOwner;
        }
        if (deadline.hasExpired()) {
            return Delivery::NoAnswer;
        }
        QThread::msleep(50);
    }
}

} // namespace glyphor::app
