#include "glyphor/stats/log.h"
#include "standin_library.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>

namespace glyphor::stats {
namespace {
using testing::StandinLibrary;

bool standinMapped() {
    // RTLD_NOLOAD only asks whether the library is already mapped and never loads it; a hit adds a
    // reference, which dlclose gives back.
    void* handle = dlopen("libzkxlog.so", RTLD_NOW | RTLD_NOLOAD);
    if (handle != nullptr) {
        dlclose(handle);
    }
    return handle != nullptr;
}

TEST(LogBridge, SilentWithoutLibraryThenResolvesOnceLoaded) {
    if (standinMapped()) {
        // The first half needs a process where the library was never loaded, and test order within
        // one process cannot promise that.
        GTEST_SKIP() << "an earlier test in this process loaded the library";
    }
    // Nothing to reach: every call returns and the library is still not mapped.
    Log(kLogFailure, "Configure", "lost %s %d", "line", 1);
    LogNoModule(kLogTrace, "lost too");
    LogIndent(3);
    { FunctionTrace trace("Nobody"); }
    EXPECT_FALSE(standinMapped());

    StandinLibrary library;
    Log(kLogNotice, "Configure", "reload %s took %d ms", "common.ini", 12);
    EXPECT_EQ(library.takeLines(), "32|Configure|reload common.ini took 12 ms\n");
}

TEST(LogBridge, LinesCarryLevelModuleAndText) {
    StandinLibrary library;
    library.takeLines();
    Log(kLogStatistics, "CReportWork", "Write log info for %s:%s to %s", "Glyphor", "UseCnt",
        "/tmp/x.dat");
    LogNoModule(kLogFailure, "ReportToFile CreateFile Filed");
    // A null module leaves the module field empty, and the non-ASCII bytes pass through unchanged.
    Log(kLogAccessViolation, nullptr, "%s", "\xE8\xBE\x93\xE5\x85\xA5");
    EXPECT_EQ(library.takeLines(),
              "80|CReportWork|Write log info for Glyphor:UseCnt to /tmp/x.dat\n"
              "48||ReportToFile CreateFile Filed\n"
              "64||\xE8\xBE\x93\xE5\x85\xA5\n");
}

TEST(LogBridge, LogAndTellSaysTheSameLineOnStandardErrorAndInTheLog) {
    StandinLibrary library;
    library.takeLines();
    ::testing::internal::CaptureStderr();
    LogAndTell(kLogFailure, "Glyphor", "the symbol was not saved: %s (%d)", "disk full", 28);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "glyphor: the symbol was not saved: disk full (28)\n");
    EXPECT_EQ(library.takeLines(), "48|Glyphor|the symbol was not saved: disk full (28)\n");
}

void traced(bool early, bool fail) {
    // Logs its entry line and raises the indent until the function leaves, whether by return or by
    // throw.
    FunctionTrace trace("CBucket::PutObject");
    Log(kLogTrace, "zcs", "inside");
    if (early) {
        return;
    }
    if (fail) {
        throw std::runtime_error("boom");
    }
    Log(kLogTrace, "zcs", "end");
}

TEST(LogBridge, TraceScopeIndentsAndUndoesOnEveryExit) {
    StandinLibrary library;
    library.takeLines();
    const int base = library.indent();
    {
        FunctionTrace outer("CMainDlg::OnBuild");
        traced(false, false);
        traced(true, false);
        // The throw unwinds the inner trace, so only the outer level is left here.
        EXPECT_THROW(traced(false, true), std::runtime_error);
        EXPECT_EQ(library.indent(), base + 1);
    }
    EXPECT_EQ(library.indent(), base);
    // Each level adds two spaces before the text; the early return and the throw log no end line
    // but still undo their indent.
    EXPECT_EQ(library.takeLines(), "16|func|FUNCTION: CMainDlg::OnBuild\n"
                                   "16|func|  FUNCTION: CBucket::PutObject\n"
                                   "16|zcs|    inside\n"
                                   "16|zcs|    end\n"
                                   "16|func|  FUNCTION: CBucket::PutObject\n"
                                   "16|zcs|    inside\n"
                                   "16|func|  FUNCTION: CBucket::PutObject\n"
                                   "16|zcs|    inside\n");
}

} // namespace
} // namespace glyphor::stats
