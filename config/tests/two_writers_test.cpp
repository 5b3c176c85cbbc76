#include "child_process.h"
#include "config_files.h"
#include "glyphor/config/configure.h"
#include "glyphor/platform/text.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace glyphor::config {
namespace {
using platform::testing::ChildProcess;
using testing::ConfigFolderFixture;
using testing::FixedClock;

std::vector<std::string> writerArguments(const ConfigFolderFixture& files,
                                         const std::string& prefix, int count) {
    return {CONFIG_WRITER_PATH, files.install().string(), files.data().string(), prefix,
            std::to_string(count)};
}

// The exit code of a child that has ended, 128 + the signal for one a signal ended.
int exitCode(std::optional<int> status) {
    if (!status) {
        return -1;
    }
    return WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
}

// Two processes that share the configuration folder, each writing its own keys into the same
// two files at the same time: every write of both must be there afterwards.
TEST(TwoWriterProcesses, LoseNoWrite) {
    constexpr int kWrites = 1000;
    ConfigFolderFixture files;
    ChildProcess a(writerArguments(files, "alpha", kWrites));
    ChildProcess b(writerArguments(files, "beta", kWrites));
    ASSERT_TRUE(a.started()) << a.error();
    ASSERT_TRUE(b.started()) << b.error();
    EXPECT_EQ(exitCode(a.wait()), 0);
    EXPECT_EQ(exitCode(b.wait()), 0);

    FixedClock clock(0);
    for (ConfigMode mode : {ConfigMode::Direct, ConfigMode::Cached}) {
        CConfigure store(mode, files.folders(), &clock);
        int missing = 0;
        for (const std::string prefix : {"alpha", "beta"}) {
            for (int i = 0; i < kWrites; ++i) {
                const std::string key = i % 2 == 0 ? "/Common/" + prefix + std::to_string(i)
                                                   : "/" + prefix + "/Key" + std::to_string(i);
                std::u16string value;
                if (!store.GetString(platform::utf8ToUtf16(key).c_str(), value) ||
                    value != platform::utf8ToUtf16(prefix + "-" + std::to_string(i))) {
                    ++missing;
                }
            }
        }
        EXPECT_EQ(missing, 0) << (mode == ConfigMode::Direct ? "direct" : "cached");
    }
}

} // namespace
} // namespace glyphor::config
