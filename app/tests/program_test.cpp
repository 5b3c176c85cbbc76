// The glyphor program itself, started as the input method's tools and a user start it: what it
// says about itself, what it says and how it ends when there is no display or the running window
// does not answer, and where an installed copy writes.
#include "crash_test_support.h"
#include "glyphor/app/command_line.h"
#include "glyphor/app/single_instance.h"
#include "glyphor/app/startup.h"

#include <QCoreApplication>
#include <QFile>
#include <chrono>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <thread>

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

// The first line of what a run without a usable display says is the program's own, whatever
// Qt says after it.
TEST_F(Program, WithoutADisplaySaysSoFirstAndLeavesNoCrashReport) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> set;
        std::string firstLine;
    };
    const Case cases[] = {
        {"nothing named",
         {},
         "glyphor: no display was found to show the window on (set DISPLAY or WAYLAND_DISPLAY"},
        {"a display nobody serves",
         {{"DISPLAY", ":9987"}},
         "glyphor: no display was found to show the window on (DISPLAY=:9987 cannot be used"},
        {"the X11 platform chosen",
         {{"QT_QPA_PLATFORM", "xcb"}},
         "glyphor: no display was found to show the window on (QT_QPA_PLATFORM=xcb cannot be"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunOptions o = options();
        o.changes.erase("QT_QPA_PLATFORM");
        o.unset = {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_SESSION_TYPE"};
        for (const auto& [name, value] : c.set) {
            o.changes[name] = value;
            std::erase(o.unset, name);
        }
        const ChildResult child = runProcess({GLYPHOR_PROGRAM}, o);
        EXPECT_TRUE(child.exitedWith(1)) << child.describe();
        EXPECT_EQ(child.err.rfind(c.firstLine, 0), 0u) << child.describe();
        EXPECT_FALSE(fs::exists(crashReports()) && !fs::is_empty(crashReports()));
    }
}

// --help and --version answer on standard output and change nothing: no window (they need no
// display), no lock, no usage record.
TEST_F(Program, HelpAndVersionAnswerWithoutAWindowOrTheLock) {
    RunOptions o = options();
    o.changes.erase("QT_QPA_PLATFORM");
    o.unset = {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"};
    const std::string version = "glyphor " + std::string(programVersion()) + "\n";
    EXPECT_EQ(programVersion(), GLYPHOR_PROJECT_VERSION);
    for (const char* word : {"--help", "-h", "--version", "--quit --help"}) {
        SCOPED_TRACE(word);
        std::vector<std::string> argv = {GLYPHOR_PROGRAM};
        for (const std::string& token : tokenizeCommandLine(word)) {
            argv.push_back(token);
        }
        const ChildResult child = runProcess(argv, o);
        EXPECT_TRUE(child.exitedWith(0)) << child.describe();
        EXPECT_EQ(child.err, "");
        if (std::string_view(word) == "--version") {
            EXPECT_EQ(child.out, version);
        } else {
            EXPECT_EQ(child.out, usageText());
            for (const char* mentioned :
                 {"Usage: glyphor", "--quit", "--install", "--show", "--help", "--version",
                  "GlyphorRes", "QRCode.bmp", "XDG_RUNTIME_DIR", "DISPLAY", "Exit status"}) {
                EXPECT_NE(child.out.find(mentioned), std::string::npos) << mentioned;
            }
            EXPECT_NE(child.out.find(std::string(programVersion())), std::string::npos);
        }
        EXPECT_TRUE(fs::is_empty(runtime_)) << "the lock was touched";
        EXPECT_TRUE(fs::is_empty(scratch_.path() / "data")) << "something was recorded";
    }
}

// An installed copy (the marker `cmake --install` puts beside it) writes its preview to the
// user's cache, even where it could write beside itself (root can, and this folder is the
// test's); a copy run where it was built keeps the preview in its resource folder.
TEST_F(Program, AnInstalledCopyWritesNothingBesideItself) {
    for (const bool installed : {true, false}) {
        SCOPED_TRACE(installed ? "installed" : "build tree");
        const fs::path folder = scratch_.path() / (installed ? "installed" : "built");
        fs::create_directories(folder);
        const fs::path built = fs::path(GLYPHOR_PROGRAM).parent_path();
        fs::copy_file(GLYPHOR_PROGRAM, folder / "glyphor");
        fs::copy(built / "GlyphorRes", folder / "GlyphorRes", fs::copy_options::recursive);
        if (installed) {
            std::ofstream(folder / kInstalledMarker) << "installed\n";
        }
        const fs::path cached = scratch_.path() / "cache" / "Zenku" / "Glyphor" / "QRCode.bmp";
        fs::remove(cached);
        const fs::path beside = folder / "GlyphorRes" / "QRCode.bmp";
        fs::remove(beside); // the build tree's own copy may hold one
        const fs::path expected = installed ? cached : beside;

        RunOptions o = options();
        auto running = std::async(std::launch::async,
                                  [&] { return runProcess({(folder / "glyphor").string()}, o); });
        for (int i = 0; i < 600 && !fs::exists(expected); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_TRUE(fs::exists(expected));
        const ChildResult quit = runProcess({(folder / "glyphor").string(), "--quit"}, o);
        EXPECT_TRUE(quit.exitedWith(0)) << quit.describe();
        const ChildResult window = running.get();
        EXPECT_TRUE(window.exitedWith(0)) << window.describe();
        EXPECT_EQ(fs::exists(beside), !installed);
        // An installed copy has nothing to say about where its preview goes.
        EXPECT_EQ(window.err.find("read-only"), std::string::npos) << window.err;
    }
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
