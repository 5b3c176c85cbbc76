#pragma once

#include <filesystem>

namespace glyphor::app {

// Arguments the input method's configuration tool takes to reload this plug-in.
inline constexpr const char* kPluginReloadParameters = " --plugin-reload=Glyphor --Hotkey=R";
inline constexpr const char* kConfigToolName = "imeconfig";

// Starts installFolder/imeconfig with the reload parameters, in installFolder, detached from
// our terminal and session, and does not wait for it. False when installFolder is empty or the
// tool cannot be started.
bool startPluginReload(const std::filesystem::path& installFolder);

// The install folder as the machine hive's "exePath" value names it; empty when unset.
std::filesystem::path configuredInstallFolder();

} // namespace glyphor::app
