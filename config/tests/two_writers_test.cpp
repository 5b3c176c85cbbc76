#include "config_files.h"
#include "glyphor/config/configure.h"
#include "glyphor/platform/text.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>

extern char** environ;

namespace glyphor::config {
namespace {
using testing::ConfigFolderFixture;
using testing::FixedClock;

pid_t startWriter(const ConfigFolderFixture& files, const std::string& prefix, int count) {
    std::string install = files.install().string();
    std::string data = files.data().string();
    std::string countText = std::to_string(count);
    std::string program = CONFIG_WRITER_PATH;
    char* argv[] = {program.data(),   install.data(),
                    data.data(),      const_cast<char*>(prefix.c_str()),
                    countText.data(), nullptr};
    pid_t pid = -1;
    EXPECT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
    return pid;
}

int exitStatus(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) {
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Two processes that share the configuration folder, each writing its own keys into the same
// two files at the same time: every write of both must be there afterwards.
TEST(TwoWriterProcesses, LoseNoWrite) {
    constexpr int kWrites = 1000;
    ConfigFolderFixture files;
    const pid_t a = startWriter(files, "alpha", kWrites);
    const pid_t b = startWriter(files, "beta", kWrites);
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    EXPECT_EQ(exitStatus(a), 0);
    EXPECT_EQ(exitStatus(b), 0);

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
