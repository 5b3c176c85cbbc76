#include "glyphor/app/single_instance.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtConcurrent/QtConcurrentRun>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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
        const bool sent = second.sendToOwner(kActivateRequest) && second.sendToOwner(kQuitRequest);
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

TEST(SingleInstance, TheLockIsFreeAgainWhenTheOwnerEnds) {
    app();
    QTemporaryDir dir;
    {
        SingleInstance first("lock", dir.path());
        ASSERT_TRUE(first.becomeOwner());
        ASSERT_TRUE(first.listen());
    }
    // A stale socket file from the earlier owner does not keep the next one from listening.
    SingleInstance next("lock", dir.path());
    ASSERT_TRUE(next.becomeOwner());
    ASSERT_TRUE(next.listen());
    SingleInstance client("lock", dir.path());
    QSignalSpy activated(&next, &SingleInstance::activateRequested);
    auto sent = QtConcurrent::run([&client] { return client.sendToOwner(kActivateRequest); });
    while (!sent.isFinished()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    EXPECT_TRUE(sent.result());
    QCoreApplication::processEvents();
    EXPECT_EQ(activated.count(), 1);
}

TEST(SingleInstance, NoOwnerMeansNoAnswer) {
    app();
    QTemporaryDir dir;
    SingleInstance lonely("nobody", dir.path());
    EXPECT_FALSE(lonely.sendToOwner(kQuitRequest, 200));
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
    EXPECT_TRUE(shared.becomeOwner()); // runs alone rather than trusting the folder
    EXPECT_FALSE(shared.listen());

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
