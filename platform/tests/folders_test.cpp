/*
 * Checks the per-user folder lookups and folder creation. Data, config and cache folders follow
 * their XDG variable only when it holds an absolute path; otherwise they fall back to a fixed
 * folder under HOME. HOME itself falls back to the password database entry for the current user
 * id. createFolders makes missing parents, accepts a folder that already exists, and fails with a
 * message naming the blocking path.
 */
#include "glyphor/platform/folders.h"
#include "scoped_env.h"
#include "temp_folder.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

namespace glyphor::platform {
namespace {
namespace fs = std::filesystem;
using testing::ScopedEnv;

TEST(Folders, XdgVariablesWinWhenAbsolute) {
    ScopedEnv home("HOME", "/home/tester");
    struct Case {
        const char* variable;
        fs::path (*get)();
        const char* fallback;
    };
    const Case cases[] = {
        {"XDG_DATA_HOME", &userDataHome, "/home/tester/.local/share"},
        {"XDG_CONFIG_HOME", &userConfigHome, "/home/tester/.config"},
        {"XDG_CACHE_HOME", &userCacheHome, "/home/tester/.cache"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.variable);
        {
            ScopedEnv set(c.variable, "/srv/xdg");
            EXPECT_EQ(c.get(), fs::path("/srv/xdg"));
        }
        {
            // A relative value is not resolved against the working folder; it is ignored, so the
            // result equals the HOME-based fallback.
            ScopedEnv relative(c.variable, "relative/dir");
            EXPECT_EQ(c.get(), fs::path(c.fallback));
        }
        // Unsetting the variable must also reach the fallback, just as an empty or relative value
        // does.
        ScopedEnv unset(c.variable, std::nullopt);
        EXPECT_EQ(c.get(), fs::path(c.fallback));
    }
}

TEST(Folders, HomeFallsBackToPasswordDatabase) {
    ScopedEnv home("HOME", std::nullopt);
    passwd* entry = ::getpwuid(::getuid());
    ASSERT_NE(entry, nullptr);
    // With HOME unset, the data folder is built under the password entry's folder as well, not
    // only homeFolder itself.
    EXPECT_EQ(homeFolder(), fs::path(entry->pw_dir));
    ScopedEnv data("XDG_DATA_HOME", std::nullopt);
    EXPECT_EQ(userDataHome(), fs::path(entry->pw_dir) / ".local/share");
}

TEST(Folders, ModuleFolderHoldsThisTestProgram) {
    fs::path folder = moduleFolder();
    ASSERT_FALSE(folder.empty());
    EXPECT_TRUE(fs::exists(folder / "glyphor_platform_tests")) << folder;
}

TEST(Folders, CreateFoldersMakesParentsAndReportsFailure) {
    testing::TempFolder folder("folders");
    const fs::path dir = folder.path();
    EXPECT_TRUE(createFolders(dir / "a" / "b" / "c"));
    EXPECT_TRUE(fs::is_directory(dir / "a" / "b" / "c"));
    EXPECT_TRUE(createFolders(dir / "a")); // already there
    std::ofstream(dir / "plain") << "x";
    // A regular file in the middle of the path blocks creation, and the error message must name
    // that file.
    auto blocked = createFolders(dir / "plain" / "sub");
    ASSERT_FALSE(blocked);
    EXPECT_NE(blocked.error().message.find("plain"), std::string::npos);
    EXPECT_FALSE(createFolders(dir / "plain")); // a file is not a folder
    EXPECT_FALSE(createFolders(""));
}

} // namespace
} // namespace glyphor::platform
