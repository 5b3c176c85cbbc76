#include "glyphor/app/single_instance.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtConcurrent/QtConcurrentRun>
#include <chrono>
#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace glyphor::app {
namespace {

QCoreApplication& app() {
    static int argc = 1;
    static char name[] = "glyphor_app_tests";
    static char* argv[] = {name, nullptr};
    static QCoreApplication instance(argc, argv);
    return instance;
}

TEST(SingleInstance, SecondProcessFindsTheOwnerAndItsRequestsArrive) {
    app();
    QTemporaryDir dir;
    SingleInstance owner("ZenkuIme_Glyphor_Mutex", dir.path());
    ASSERT_TRUE(owner.becomeOwner());
    ASSERT_TRUE(owner.listen());
    EXPECT_EQ(QFileInfo(owner.lockPath()).permissions() &
                  (QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther | QFile::WriteOther),
              QFile::Permissions());

    QSignalSpy activated(&owner, &SingleInstance::activateRequested);
    QSignalSpy quit(&owner, &SingleInstance::quitRequested);

    // A real second process: the lock is per open file, so only another process is refused.
    const pid_t child = ::fork();
    if (child == 0) {
        SingleInstance second("ZenkuIme_Glyphor_Mutex", dir.path());
        const bool refused = !second.becomeOwner();
        const bool sent = second.sendToOwner(kActivateRequest) == Delivery::Taken &&
                          second.sendToOwner(kQuitRequest) == Delivery::Taken;
        ::_exit(refused && sent ? 0 : 1);
    }
    // Serve the child's requests while it runs.
    int status = -1;
    while (::waitpid(child, &status, WNOHANG) == 0) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    QCoreApplication::processEvents();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(activated.count(), 1);
    EXPECT_EQ(quit.count(), 1);
}

// A client that never stops writing gets its turn like any other: it neither holds the owner
// nor keeps a second client's request from being answered.
TEST(SingleInstance, AClientThatKeepsWritingHoldsNobodyUp) {
    app();
    QTemporaryDir dir;
    SingleInstance owner("ZenkuIme_Glyphor_Mutex", dir.path());
    ASSERT_TRUE(owner.becomeOwner());
    ASSERT_TRUE(owner.listen());
    QSignalSpy quit(&owner, &SingleInstance::quitRequested);

    const pid_t flood = ::fork();
    if (flood == 0) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray path = owner.socketPath().toLocal8Bit();
        std::memcpy(address.sun_path, path.constData(), static_cast<std::size_t>(path.size()));
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::_exit(1);
        }
        // Requests nobody knows, as fast as the socket takes them, for longer than a second
        // client waits for an answer.
        const std::vector<char> noise(1 << 16, '\x01');
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(8);
        while (std::chrono::steady_clock::now() < end) {
            if (::send(fd, noise.data(), noise.size(), MSG_NOSIGNAL) < 0) {
                ::_exit(2);
            }
        }
        ::_exit(0);
    }
    const pid_t second = ::fork();
    if (second == 0) {
        ::usleep(300000); // the flood is under way
        SingleInstance client("ZenkuIme_Glyphor_Mutex", dir.path());
        ::_exit(client.sendToOwner(kQuitRequest) == Delivery::Taken ? 0 : 1);
    }
    int secondStatus = -1;
    while (::waitpid(second, &secondStatus, WNOHANG) == 0) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    QCoreApplication::processEvents();
    ::kill(flood, SIGKILL);
    ::waitpid(flood, nullptr, 0);
    ASSERT_TRUE(WIFEXITED(secondStatus));
    EXPECT_EQ(WEXITSTATUS(secondStatus), 0) << "the quit request was answered";
    EXPECT_EQ(quit.count(), 1);
}

TEST(SingleInstance, TheLockIsFreeAgainWhenTheOwnerEnds) {
    app();
    QTemporaryDir dir;
    {
        SingleInstance first("lock", dir.path());
        ASSERT_TRUE(first.becomeOwner());
        ASSERT_TRUE(first.listen());
    }
    // An owner that was killed leaves its socket file behind; it does not keep the next one from
    // listening.
    SingleInstance next("lock", dir.path());
    ASSERT_TRUE(next.becomeOwner());
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray path = next.socketPath().toLocal8Bit();
        std::memcpy(address.sun_path, path.constData(), static_cast<std::size_t>(path.size()));
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
        struct stat info {};
        ASSERT_TRUE(::lstat(path.constData(), &info) == 0 && S_ISSOCK(info.st_mode));
    }
    ASSERT_TRUE(next.listen());
    SingleInstance client("lock", dir.path());
    QSignalSpy activated(&next, &SingleInstance::activateRequested);
    auto sent = QtConcurrent::run([&client] { return client.sendToOwner(kActivateRequest); });
    while (!sent.isFinished()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    EXPECT_EQ(sent.result(), Delivery::Taken);
    QCoreApplication::processEvents();
    EXPECT_EQ(activated.count(), 1);
}

// An owner that is still ending (its window closed) has given the lock up: the next start is
// told nobody owns it and takes over at once, rather than waiting for an answer.
TEST(SingleInstance, AReleasedOwnerLeavesTheLockToTheNextStartWhileItStillRuns) {
    app();
    QTemporaryDir dir;
    SingleInstance ending("lock", dir.path());
    ASSERT_TRUE(ending.becomeOwner());
    ASSERT_TRUE(ending.listen());
    ending.release();
    SingleInstance next("lock", dir.path());
    EXPECT_EQ(next.sendToOwner(kActivateRequest, 500), Delivery::NoOwner);
    EXPECT_TRUE(next.becomeOwner());
    EXPECT_TRUE(next.listen());
}

TEST(SingleInstance, NoOwnerIsToldFromAnOwnerThatDoesNotAnswer) {
    app();
    QTemporaryDir dir;
    SingleInstance lonely("nobody", dir.path());
    EXPECT_EQ(lonely.sendToOwner(kQuitRequest, 200), Delivery::NoOwner);

    // This process owns the lock but serves no requests (no event loop runs): as a stopped or
    // busy owner, first before it listens, then listening.
    SingleInstance owner("busy", dir.path());
    ASSERT_TRUE(owner.becomeOwner());
    for (const bool listening : {false, true}) {
        SCOPED_TRACE(listening ? "listening" : "not listening yet");
        if (listening) {
            ASSERT_TRUE(owner.listen());
        }
        const pid_t child = ::fork();
        if (child == 0) {
            SingleInstance second("busy", dir.path());
            ::_exit(!second.becomeOwner() &&
                            second.sendToOwner(kQuitRequest, 500) == Delivery::NoAnswer
                        ? 0
                        : 1);
        }
        int status = -1;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
}

} // namespace
} // namespace glyphor::app

namespace glyphor::app {
namespace {

// Without a session folder the lock lives in /tmp, which every user shares: a folder there that
// is not private to us must not be used.
TEST(SingleInstance, FallbackFolderUnderTmpMustBePrivateToUs) {
    app();
    QTemporaryDir tmp;
    const QByteArray savedRuntime = qgetenv("XDG_RUNTIME_DIR");
    const QByteArray savedTmp = qgetenv("TMPDIR");
    qunsetenv("XDG_RUNTIME_DIR");
    qputenv("TMPDIR", QFile::encodeName(tmp.path()));
    const QString ours = tmp.path() + QStringLiteral("/glyphor-%1").arg(::getuid());

    EXPECT_EQ(SingleInstance::defaultFolder(), ours); // made, mode 0700
    ASSERT_EQ(::chmod(QFile::encodeName(ours).constData(), 0777), 0);
    EXPECT_TRUE(SingleInstance::defaultFolder().isEmpty());
    SingleInstance shared("ZenkuIme_Glyphor_Mutex");
    // Never a path in the root folder, and no lock anywhere else either.
    EXPECT_TRUE(shared.lockPath().isEmpty());
    EXPECT_TRUE(shared.socketPath().isEmpty());
    EXPECT_TRUE(shared.becomeOwner()); // runs alone rather than trusting the folder
    EXPECT_FALSE(shared.listen());
    EXPECT_EQ(shared.sendToOwner(kQuitRequest, 200), Delivery::NoOwner);

    for (const auto& [name, saved] :
         {std::pair{"XDG_RUNTIME_DIR", savedRuntime}, std::pair{"TMPDIR", savedTmp}}) {
        if (saved.isEmpty()) {
            qunsetenv(name);
        } else {
            qputenv(name, saved);
        }
    }
}

// The session folder is checked as the one under /tmp is: a folder that is not ours alone is
// not used, and the one under /tmp serves instead.
TEST(SingleInstance, OnlyAPrivateFolderOfOursHoldsTheLock) {
    app();
    QTemporaryDir tmp;
    const QString root = tmp.path();
    auto path = [&root](const char* name) { return root + '/' + QLatin1String(name); };
    ASSERT_TRUE(QDir(root).mkdir("private"));
    ASSERT_TRUE(QDir(root).mkdir("open"));
    ASSERT_EQ(::chmod(QFile::encodeName(path("private")).constData(), 0700), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(path("open")).constData(), 0755), 0);
    ASSERT_TRUE(QFile::link(path("private"), path("link")));
    QFile file(path("file"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    ASSERT_TRUE(QDir(root).mkdir("foreign"));
    ASSERT_EQ(::chmod(QFile::encodeName(path("foreign")).constData(), 0700), 0);
    const bool asRoot = ::geteuid() == 0;
    if (asRoot) {
        ASSERT_EQ(::chown(QFile::encodeName(path("foreign")).constData(), 65534, 65534), 0);
    }

    struct Case {
        const char* name;
        const char* problem; // empty: usable
    };
    const Case cases[] = {
        {"private", ""},          {"open", "others may enter"}, {"link", "symbolic link"},
        {"file", "not a folder"}, {"missing", "No such file"},  {"foreign", "belongs to user"},
    };
    const QByteArray savedRuntime = qgetenv("XDG_RUNTIME_DIR");
    const QByteArray savedTmp = qgetenv("TMPDIR");
    ASSERT_TRUE(QDir(root).mkdir("tmp"));
    qputenv("TMPDIR", QFile::encodeName(path("tmp")));
    const QString fallback = path("tmp") + QStringLiteral("/glyphor-%1").arg(::getuid());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (std::string_view(c.name) == "foreign" && !asRoot) {
            continue; // only root can give a folder away
        }
        const QString problem = SingleInstance::privateFolderProblem(path(c.name));
        if (c.problem[0] == '\0') {
            EXPECT_TRUE(problem.isEmpty()) << problem.toStdString();
        } else {
            EXPECT_TRUE(problem.contains(QLatin1String(c.problem))) << problem.toStdString();
        }
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(path(c.name)));
        EXPECT_EQ(SingleInstance::defaultFolder(), problem.isEmpty() ? path(c.name) : fallback);
        SingleInstance given("lock", path(c.name));
        EXPECT_EQ(given.lockPath().isEmpty(), !problem.isEmpty());
    }

    // A link where the lock file belongs is not followed: the process runs without a lock.
    const QString target = path("elsewhere");
    ASSERT_TRUE(QFile::link(target, path("private") + QStringLiteral("/planted.lock")));
    SingleInstance planted("planted", path("private"));
    EXPECT_TRUE(planted.becomeOwner());
    EXPECT_FALSE(QFileInfo::exists(target));

    for (const auto& [name, saved] :
         {std::pair{"XDG_RUNTIME_DIR", savedRuntime}, std::pair{"TMPDIR", savedTmp}}) {
        if (saved.isEmpty()) {
            qunsetenv(name);
        } else {
            qputenv(name, saved);
        }
    }
}

} // namespace
} // namespace glyphor::app
