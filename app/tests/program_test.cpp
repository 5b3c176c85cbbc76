// The glyphor program itself, started as the input method's tools and a user start it: what it
// says and how it ends when there is no display, or when the running window does not answer.
#include "crash_test_support.h"
#include "glyphor/app/single_instance.h"

#include <QCoreApplication>
#include <QFile>
#include <gtest/gtest.h>

namespace glyphor::app {
namespace {

using testing::ChildResult;
using testing::RunOptions;
using testing::runProcess;
using testing::ScratchFolder;
namespace fs = std::filesystem;

QCoreApplication& app() {
    static int argc = 1;
    static char name[] = "glyphor_app_tests";
    static char* argv[] = {name, nullptr};
    static QCoreApplication instance(argc, argv);
    return instance;
}

// Every folder the program reads or writes lies in a scratch folder; nothing of the user's or of
// another test is touched.
class Program : public ::testing::Test {
protected:
    void SetUp() override {
        runtime_ = scratch_.path() / "runtime";
        fs::create_directory(runtime_);
        fs::permissions(runtime_, fs::perms::owner_all);
        for (const char* name : {"home", "data", "config", "cache", "registry"}) {
            fs::create_directory(scratch_.path() / name);
        }
    }

    RunOptions options() const {
        RunOptions o;
        o.changes = {
            {"HOME", (scratch_.path() / "home").string()},
            {"XDG_DATA_HOME", (scratch_.path() / "data").string()},
            {"XDG_CONFIG_HOME", (scratch_.path() / "config").string()},
            {"XDG_CACHE_HOME", (scratch_.path() / "cache").string()},
            {"XDG_RUNTIME_DIR", runtime_.string()},
            {"GLYPHOR_REGISTRY_ROOT", (scratch_.path() / "registry").string()},
            {"QT_QPA_PLATFORM", "offscreen"},
        };
        o.limit = std::chrono::seconds(60);
        return o;
    }

    fs::path crashReports() const {
        return scratch_.path() / "data" / "Zenku" / "ZenkuPinyin" / "CrashReports";
    }

    ScratchFolder scratch_;
    fs::path runtime_;
};

TEST_F(Program, WithoutADisplaySaysSoAndLeavesNoCrashReport) {
    RunOptions o = options();
    o.changes.erase("QT_QPA_PLATFORM");
    o.unset = {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_SESSION_TYPE"};
    const ChildResult child = runProcess({GLYPHOR_PROGRAM}, o);
    EXPECT_TRUE(child.exitedWith(1)) << child.describe();
    EXPECT_NE(child.err.find("no display was found"), std::string::npos) << child.describe();
    EXPECT_FALSE(fs::exists(crashReports()) && !fs::is_empty(crashReports()));
}

// The running instance holds the lock and listens, but takes no request (as when it is stopped
// or busy): this test process plays it, and runs no event loop.
TEST_F(Program, RunningInstanceThatDoesNotAnswerIsReported) {
    app();
    SingleInstance silent("ZenkuIme_Glyphor_Mutex", QFile::decodeName(runtime_.c_str()));
    ASSERT_TRUE(silent.becomeOwner());
    ASSERT_TRUE(silent.listen());

    const ChildResult quit = runProcess({GLYPHOR_PROGRAM, "--quit"}, options());
    EXPECT_TRUE(quit.exitedWith(1)) << quit.describe();
    EXPECT_NE(quit.err.find("does not answer"), std::string::npos) << quit.describe();

    // A second start opens a window of its own rather than nothing: it is still running when
    // it is ended, a while after saying so.
    RunOptions second = options();
    second.stopAfter = "opening a window of its own";
    const ChildResult start = runProcess({GLYPHOR_PROGRAM}, second);
    EXPECT_NE(start.err.find("does not answer"), std::string::npos) << start.describe();
    EXPECT_FALSE(start.finished) << start.describe();
}

TEST_F(Program, QuitWithNobodyRunningDoesNothing) {
    const ChildResult quit = runProcess({GLYPHOR_PROGRAM, "--quit"}, options());
    EXPECT_TRUE(quit.exitedWith(0)) << quit.describe();
    EXPECT_EQ(quit.err, "");
}

} // namespace
} // namespace glyphor::app
