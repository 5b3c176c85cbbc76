#include "../standin_library.h"
#include "glyphor/stats/log.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace glyphor::stats {
namespace {
using testing::StandinLibrary;

// Every thread races to resolve the library on its first call.
TEST(LogBridge, ManyThreadsLogWhileTheLibraryIsFound) {
    StandinLibrary library;
    // Drains whatever was logged before the threads start, so the count below sees only their
    // lines.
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
    // 4 × 200 = 800: a line lost or run together with another while the threads race would change
    // this count.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), kThreads * kLines);
    EXPECT_NE(lines.find("16|Messenger|thread 3 line 199\n"), std::string::npos);
}

} // namespace
} // namespace glyphor::stats
