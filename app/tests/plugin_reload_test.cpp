/*
 * Checks that startPluginReload runs the configuration tool in the folder named by a registry
 * value, from that folder and with its reload arguments, and that it fails without the value or
 * the tool. The registry lives under a scratch root set through an environment variable, and a
 * shell script stands in for the tool, noting its working folder and arguments.
 */
#include "byte_files.h"
#include "glyphor/app/plugin_reload.h"
#include "glyphor/platform/registry.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>

namespace glyphor::app {
namespace {

namespace fs = std::filesystem;

// Polls at most 500 times 10 ms, about five seconds, then reads the file whether or not it
// appeared.
std::string readWhenPresent(const fs::path& file) {
    // The tool runs detached; give it a bounded time to leave its note.
    for (int i = 0; i < 500 && !fs::exists(file); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return platform::testing::readText(file);
}

TEST(PluginReload, StartsTheConfigurationToolWithItsParametersInItsFolder) {
    const fs::path root =
        fs::temp_directory_path() / ("glyphor-reload-" + std::to_string(::getpid()));
    const fs::path install = root / "zenku pinyin";
    fs::create_directories(install);
    const fs::path note = root / "note.txt";
    {
        std::ofstream script(install / "imeconfig");
        // Writing to a .tmp file and renaming it makes the note appear only when complete, so the
        // poll never reads half of it.
        script << "#!/bin/sh\n{ pwd; for a in \"$@\"; do echo \"[$a]\"; done; } > '"
               << note.string() << ".tmp' && mv '" << note.string() << ".tmp' '" << note.string()
               << "'\n";
    }
    fs::permissions(install / "imeconfig", fs::perms::owner_all);

    ::setenv(platform::kRegistryRootVariable, (root / "registry").c_str(), 1);
    platform::RegistryHive machine(platform::registryHivePath(platform::RegistryRoot::Machine));
    ASSERT_TRUE(machine.write("Software\\Zenku\\ZenkuPinyin", "exePath",
                              {platform::RegistryType::String, install.string(), 0}));
    ASSERT_EQ(configuredInstallFolder(), install);

    ASSERT_TRUE(startPluginReload(configuredInstallFolder()));
    // The first line is the tool's working folder, and each argument follows in brackets.
    EXPECT_EQ(readWhenPresent(note),
              install.string() + "\n[--plugin-reload=Glyphor]\n[--Hotkey=R]\n");

    // No value, no tool; a folder without the tool fails cleanly.
    ASSERT_TRUE(machine.remove("Software\\Zenku\\ZenkuPinyin", "exePath"));
    EXPECT_TRUE(configuredInstallFolder().empty());
    EXPECT_FALSE(startPluginReload(configuredInstallFolder()));
    EXPECT_FALSE(startPluginReload(root / "nowhere"));
    ::unsetenv(platform::kRegistryRootVariable);
    fs::remove_all(root);
}

} // namespace
} // namespace glyphor::app
