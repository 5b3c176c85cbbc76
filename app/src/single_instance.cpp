#include "glyphor/app/single_instance.h"

#include "glyphor/platform/file_io.h"
#include "glyphor/stats/log.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QSocketNotifier>
#include <QThread>
#include <QtEndian>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace glyphor::app {
namespace {

constexpr const char* kModule = "Messenger";
constexpr char kTaken = 1;

// The socket's address; false when the path does not fit one.
bool socketAddress(const QString& path, sockaddr_un& address) {
    const QByteArray bytes = QFile::encodeName(path);
    address = sockaddr_un{};
    address.sun_family = AF_UNIX;
    if (bytes.isEmpty() || static_cast<std::size_t>(bytes.size()) >= sizeof address.sun_path) {
        return false;
    }
    std::memcpy(address.sun_path, bytes.constData(), static_cast<std::size_t>(bytes.size()));
    return true;
}

int remainingMs(const QDeadlineTimer& deadline) {
    return static_cast<int>(std::max<qint64>(0, deadline.remainingTime()));
}

} // namespace

// One process connected to the owner, and what it has sent that is not a whole request yet.
struct SingleInstance::Client {
    int fd = -1;
    std::unique_ptr<QSocketNotifier> notifier;
    std::string received;
    ~Client() {
        notifier.reset();
        ::close(fd);
    }
};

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
    release();
}

void SingleInstance::release() {
    clients_.clear();
    if (serverFd_ >= 0) {
        delete serverNotifier_;
        serverNotifier_ = nullptr;
        ::close(serverFd_);
        serverFd_ = -1;
        ::unlink(QFile::encodeName(socketPath()).constData());
    }
    if (lockFd_ >= 0) {
        ::close(lockFd_); // releases the lock
        lockFd_ = -1;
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
    Result<platform::UniqueFd> lock =
        platform::openRegularFile(QFile::encodeName(lockPath()).toStdString(), O_RDWR | O_CREAT,
                                  platform::FollowLinks::No, 0600);
    if (!lock) {
        stats::Log(stats::kLogFailure, kModule, "SingleInstance: no lock kept: %s",
                   lock.error().message.c_str());
        return true;
    }
    if (::flock(lock->get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            return false;
        }
        stats::Log(stats::kLogFailure, kModule, "SingleInstance: cannot lock %s (%s)",
                   QFile::encodeName(lockPath()).constData(), std::strerror(errno));
        return true;
    }
    lockFd_ = lock->release();
    return true;
}

bool SingleInstance::ownerHoldsLock() const {
    if (folder_.isEmpty()) {
        return false;
    }
    Result<platform::UniqueFd> lock = platform::openRegularFile(
        QFile::encodeName(lockPath()).toStdString(), O_RDONLY, platform::FollowLinks::No);
    if (!lock) {
        return false;
    }
    // A shared lock is refused exactly while an owner holds its exclusive one; ours is dropped
    // again at once.
    if (::flock(lock->get(), LOCK_SH | LOCK_NB) != 0) {
        return errno == EWOULDBLOCK;
    }
    return false;
}

bool SingleInstance::listen() {
    if (folder_.isEmpty()) {
        return false; // no private folder: this process runs alone, unreachable
    }
    const QByteArray path = QFile::encodeName(socketPath());
    sockaddr_un address;
    if (!socketAddress(socketPath(), address)) {
        stats::Log(stats::kLogFailure, kModule, "SingleInstance: the socket path %s is too long",
                   path.constData());
        return false;
    }
    // The lock is ours (or cannot exist), so a socket left at the path is stale. Anything else
    // there is not ours to remove: binding then fails and says so.
    struct stat info {};
    if (::lstat(path.constData(), &info) == 0 && S_ISSOCK(info.st_mode)) {
        ::unlink(path.constData());
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(path.constData(), 0600) != 0 || ::listen(fd, 16) != 0) {
        const int error = errno;
        if (fd >= 0) {
            ::close(fd);
        }
        stats::Log(stats::kLogFailure, kModule, "SingleInstance: cannot listen on %s (%s)",
                   path.constData(), std::strerror(error));
        return false;
    }
    serverFd_ = fd;
    serverNotifier_ = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(serverNotifier_, &QSocketNotifier::activated, this, &SingleInstance::acceptConnections);
    return true;
}

void SingleInstance::acceptConnections() {
    for (;;) {
        const int fd = ::accept4(serverFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EINTR) {
                continue;
            }
            return; // nobody else waiting (or a failure that the next connection retries)
        }
        auto client = std::make_unique<Client>();
        client->fd = fd;
        client->notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
        Client* raw = client.get();
        connect(client->notifier.get(), &QSocketNotifier::activated, this,
                [this, raw] { serve(*raw); });
        clients_.push_back(std::move(client));
    }
}

void SingleInstance::serve(Client& client) {
    // One read a wake-up: the notifier fires again while more is waiting, so a client that keeps
    // writing neither holds the window thread nor makes what is kept here grow.
    char chunk[64];
    ssize_t n = 0;
    do {
        n = ::recv(client.fd, chunk, sizeof chunk, 0);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
        client.received.append(chunk, static_cast<std::size_t>(n));
    }
    const bool open = n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
    std::vector<std::uint32_t> requests;
    while (client.received.size() >= 4) {
        quint32 request = 0;
        std::memcpy(&request, client.received.data(), sizeof request);
        client.received.erase(0, 4);
        requests.push_back(qFromLittleEndian(request));
        if (open) {
            (void)::send(client.fd, &kTaken, 1, MSG_NOSIGNAL);
        }
    }
    if (!open) {
        // Gone (or broken): the notifier must not fire again for a closed descriptor.
        client.notifier->setEnabled(false);
        const int fd = client.fd;
        const auto it = std::find_if(clients_.begin(), clients_.end(),
                                     [fd](const auto& c) { return c->fd == fd; });
        // Deleted later: this runs inside the notifier's own signal.
        if (it != clients_.end()) {
            it->get()->notifier.release()->deleteLater();
            clients_.erase(it);
        }
    }
    // Acted on last: a handler may end the event loop or show the window.
    for (const std::uint32_t request : requests) {
        if (request == kQuitRequest) {
            emit quitRequested();
        } else if (request == kActivateRequest) {
            emit activateRequested();
        }
    }
}

Delivery SingleInstance::sendToOwner(std::uint32_t request, int timeoutMs) const {
    sockaddr_un address;
    if (folder_.isEmpty() || !socketAddress(socketPath(), address)) {
        return Delivery::NoOwner;
    }
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            return Delivery::NoOwner;
        }
        const bool connected =
            ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        const int error = errno;
        if (connected) {
            const quint32 wire = qToLittleEndian(static_cast<quint32>(request));
            // Wait for the owner's answer, so that a quit has been taken when we return.
            char answer = 0;
            pollfd readable{fd, POLLIN, 0};
            const bool taken = ::send(fd, &wire, sizeof wire, MSG_NOSIGNAL) == sizeof wire &&
                               ::poll(&readable, 1, remainingMs(deadline)) == 1 &&
                               ::recv(fd, &answer, 1, 0) == 1 && answer == kTaken;
            ::close(fd);
            return taken ? Delivery::Taken : Delivery::NoAnswer;
        }
        ::close(fd);
        // No socket, or a listener that takes no more connections (stopped, busy): an owner
        // that holds the lock may still be starting (it listens only once its window is being
        // made), or not answering.
        if (error != EAGAIN && !ownerHoldsLock()) {
            return Delivery::NoOwner;
        }
        if (deadline.hasExpired()) {
            return Delivery::NoAnswer;
        }
        QThread::msleep(50);
    }
}

} // namespace glyphor::app
