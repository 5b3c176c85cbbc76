/*
 * Runs InitConfiguration in direct mode against a temporary install folder, registry folder and
 * data folder. It checks that the process-wide configuration and clock take their folder from the
 * AppData registry value. It also checks that writes land in common.ini as UTF-16LE.
 * InitConfiguration succeeds only once per process, so the test expects that nothing in its
 * process has started the configuration before it.
 */
#include "byte_files.h"
#include "glyphor/config/configure_inst.h"
#include "scoped_env.h"
#include "temp_folder.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace glyphor::config {
namespace {
namespace fs = std::filesystem;
using platform::testing::readBytes;
using platform::testing::ScopedEnv;
using platform::testing::utf16le;

// The start-up path of the main dialog, through the process-wide objects and the input method's
// registry values, in a folder of its own.
TEST(InitConfiguration, DirectModeThroughTheProcessWideInstance) {
    const platform::testing::TempFolder folder("config-process");
    const fs::path& root = folder.path();
    fs::create_directories(root / "install");
    fs::create_directories(root / "reg" / "user");
    {
        // Only the file's presence matters; it holds no content.
        std::ofstream(root / "install" / "ZenkuPinyin") << "";
        std::ofstream(root / "reg" / "user" / "registry.ini")
            << "[Software\\Zenku\\ZenkuPinyin]\nAppData=" << (root / "data").string() << "\n";
    }
    // Registry lookups read root/reg, where user/registry.ini sets AppData to root/data.
    // XDG_DATA_HOME points elsewhere, so the checks below show that the registry value, not that
    // variable, chooses the folder.
    ScopedEnv registry("GLYPHOR_REGISTRY_ROOT", (root / "reg").string());
    ScopedEnv dataHome("XDG_DATA_HOME", (root / "xdg").string());

    EXPECT_FALSE(IsConfigurationStarted());
    ASSERT_TRUE(InitConfiguration(kConfigModeDirect));
    EXPECT_TRUE(IsConfigurationStarted());
    // The second call must fail and leave the started instance as it was.
    EXPECT_FALSE(InitConfiguration(kConfigModeDirect)) << "once per process";

    IConfigureInst& config = GetConfigureInst();
    ASSERT_TRUE(config.SetInt(u"/Common/ProxyType", 3));
    ASSERT_TRUE(config.SetString(u"/Common/ProxyServer", u"127.0.0.1"));
    ASSERT_TRUE(config.SetString(u"/Common/ProxyPort", u"8888"));
    int type = 0;
    std::u16string server;
    std::u16string port;
    EXPECT_TRUE(config.GetInt(u"/Common/ProxyType", type));
    EXPECT_TRUE(GetConfigString(config, u"/Common/ProxyServer", server));
    EXPECT_TRUE(GetConfigString(config, u"/Common/ProxyPort", port));
    EXPECT_EQ(type, 3);
    EXPECT_EQ(server, u"127.0.0.1");
    EXPECT_EQ(port, u"8888");

    // The file starts with the UTF-16LE byte order mark FF FE. The section header and the three
    // keys follow in the order they were set, each line ending in CRLF.
    std::vector<std::uint8_t> expected{0xFF, 0xFE};
    const auto body = utf16le(u"[Common]\r\n/Common/ProxyType=3\r\n"
                              u"/Common/ProxyServer=127.0.0.1\r\n/Common/ProxyPort=8888\r\n");
    expected.insert(expected.end(), body.begin(), body.end());
    EXPECT_EQ(readBytes(root / "data" / "common.ini"), expected);
    // The clock's Time.ini goes to the same AppData folder as common.ini.
    EXPECT_EQ(static_cast<CClockInst&>(GetClockInst()).file(), root / "data" / "Time.ini");
}

} // namespace
} // namespace glyphor::config
