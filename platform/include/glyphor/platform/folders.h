#pragma once

#include "glyphor/base/result.h"

#include <filesystem>

// The XDG base directories that stand in for the Windows known folders. Each reads the
// environment on every call, so a test that points XDG_* at a temporary folder sees it at once.
namespace glyphor::platform {

// $HOME, or the password database's home when HOME is unset or relative; empty when neither.
std::filesystem::path homeFolder();

// $XDG_DATA_HOME, else ~/.local/share: where per-user application data lives (the stand-in for
// the local application-data known folder). Relative XDG values are ignored, as the XDG rules say.
std::filesystem::path userDataHome();
// $XDG_CONFIG_HOME, else ~/.config.
std::filesystem::path userConfigHome();
// $XDG_CACHE_HOME, else ~/.cache.
std::filesystem::path userCacheHome();
// $XDG_RUNTIME_DIR; empty when the session has none.
std::filesystem::path runtimeFolder();

// The folder of the executable or shared object that holds this code.
std::filesystem::path moduleFolder();

// Creates the folder and every missing parent; an existing folder is success.
Result<void> createFolders(const std::filesystem::path& folder);

} // namespace glyphor::platform
