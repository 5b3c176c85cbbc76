#include "glyphor/stats/log.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace glyphor::stats {
namespace {

// The stand-in library is loaded by the test, as another component of the input method would
// load the real one; the bridge must find it without loading anything itself.
class StandinLibrary {
public:
    StandinLibrary() {
        handle_ = dlopen(ZKXLOG_STANDIN_PATH, RTLD_NOW | RTLD_LOCAL);
        if (handle_ == nullptr) {
            throw std::runtime_error(dlerror());
        }
        take_ = reinterpret_cast<size_t (*)(char*, size_t)>(dlsym(handle_, "ZkxStandinTakeLines"));
        indent_ = reinterpret_cast<int (*)()>(dlsym(handle_, "ZkxStandinIndent"));
    }
    std::string takeLines() {
        std::string out(1 << 16, '\0');
        size_t n = take_(out.data(), out.size());
        out.resize(std::min(n, out.size() - 1));
        return out;
    }
    int indent() { return indent_(); }

private:
    void* handle_;
    size_t (*take_)(char*, size_t);
    int (*indent_)();
};

bool standinMapped() {
    void* handle = dlopen("libzkxlog.so", RTLD_NOW | RTLD_NOLOAD);
    if (handle != nullptr) {
        dlclose(handle);
    }
    return handle != nullptr;
}

TEST(LogBridge, SilentWithoutLibraryThenResolvesOnceLoaded) {
    if (standinMapped()) {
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
    Log(kLogAccessViolation, nullptr, "%s", "\xE8\xBE\x93\xE5\x85\xA5");
    EXPECT_EQ(library.takeLines(),
              "80|CReportWork|Write log info for Glyphor:UseCnt to /tmp/x.dat\n"
              "48||ReportToFile CreateFile Filed\n"
              "64||\xE8\xBE\x93\xE5\x85\xA5\n");
}

void traced(bool early, bool fail) {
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
        EXPECT_THROW(traced(false, true), std::runtime_error);
        EXPECT_EQ(library.indent(), base + 1);
    }
    EXPECT_EQ(library.indent(), base);
    EXPECT_EQ(library.takeLines(), "16|func|FUNCTION: CMainDlg::OnBuild\n"
                                   "16|func|  FUNCTION: CBucket::PutObject\n"
                                   "16|zcs|    inside\n"
                                   "16|zcs|    end\n"
                                   "16|func|  FUNCTION: CBucket::PutObject\n"
                                   "16|zcs|    inside\n"
                                   "16|func|  FUNCTION: CBucket::PutObject\n"
                                   "16|zcs|    inside\n");
}

TEST(LogBridge, ManyThreadsLogWhileTheLibraryIsFound) {
    StandinLibrary library;
    library.takeLines();
    constexpr int kThreads = 4;
    constexpr int kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) {
                Log(kLogTrace, "Messenger", "thread %d line %d", t, i);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    std::string lines = library.takeLines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), kThreads * kLines);
    EXPECT_NE(lines.find("16|Messenger|thread 3 line 199\n"), std::string::npos);
}

} // namespace
} // namespace glyphor::stats
