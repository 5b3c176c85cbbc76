#include "glyphor/app/single_instance.h"

#include "glyphor/stats/log.h"

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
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

SingleInstance::SingleInstance(QString name, QString folder, QObject* parent)
    : QObject(parent)
    , name_(std::move(name))
    , folder_(folder.isEmpty() ? defaultFolder() : std::move(folder)) {}

SingleInstance::~SingleInstance() {
    if (server_ != nullptr) {
        server_->close();
    }
    if (lockFd_ >= 0) {
        ::close(lockFd_); // releases the lock
    }
}

QString SingleInstance::defaultFolder() {
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty()) {
        return QString::fromLocal8Bit(runtime);
    }
    // Without a session folder: a folder of our own under /tmp, private to the user. /tmp is
    // shared, so a folder someone else made under that name is not used.
    const QString fallback = QDir::tempPath() + QStringLiteral("/glyphor-%1").arg(::getuid());
    const QByteArray path = QFile::encodeName(fallback);
    ::mkdir(path.constData(), 0700);
    struct stat info {};
    if (::lstat(path.constData(), &info) != 0 || !S_ISDIR(info.st_mode) ||
        info.st_uid != ::getuid() || (info.st_mode & 077) != 0) {
        stats::Log(stats::kLogFailure, kModule,
                   "SingleInstance: %s is not a private folder of ours; no lock is kept",
                   path.constData());
        return {};
    }
    return fallback;
}

QString SingleInstance::lockPath() const {
    return folder_ + '/' + name_ + QStringLiteral(".lock");
}

QString SingleInstance::socketPath() const {
    return folder_.isEmpty() ? QString() : folder_ + '/' + name_ + QStringLiteral(".socket");
}

bool SingleInstance::becomeOwner() {
    const QByteArray path = QFile::encodeName(lockPath());
    // O_NOFOLLOW: a link planted in a shared folder must not redirect the lock file.
    lockFd_ = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lockFd_ < 0) {
        stats::Log(stats::kLogFailure, kModule, "SingleInstance: cannot open the lock file %s (%s)",
                   path.constData(), std::strerror(errno));
    } else if (::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
        const bool taken = errno == EWOULDBLOCK;
        ::close(lockFd_);
        lockFd_ = -1;
        if (taken) {
            return false;
        }
        stats::Log(stats::kLogFailure, kModule, "SingleInstance: cannot lock %s (%s)",
                   path.constData(), std::strerror(errno));
    }
    return true;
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

bool SingleInstance::sendToOwner(std::uint32_t request, int timeoutMs) const {
    QLocalSocket socket;
    socket.connectToServer(socketPath());
    if (!socket.waitForConnected(timeoutMs)) {
        return false;
    }
    const quint32 wire = qToLittleEndian(static_cast<quint32>(request));
    socket.write(reinterpret_cast<const char*>(&wire), sizeof wire);
    if (!socket.waitForBytesWritten(timeoutMs)) {
        return false;
    }
    // Wait for the owner's answer, so that a quit has been taken when we return.
    return socket.waitForReadyRead(timeoutMs) && socket.read(1) == QByteArray("\x01", 1);
}

} // namespace glyphor::app
