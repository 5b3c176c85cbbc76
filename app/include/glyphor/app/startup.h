#pragma once

#include <filesystem>
#include <string>
#include <string_view>

// What the program says about itself, and what it finds out about where it runs before Qt is
// started.
namespace glyphor::app {

// The project's version, as CMake knows it ("0.1.0").
std::string_view programVersion();

// What `glyphor --help` prints: what the program does, its command words, the files it reads and
// writes and the environment it heeds.
std::string usageText();
// What `glyphor --version` prints: "glyphor 0.1.0" and a line feed.
std::string versionText();

// Whether a display is named (DISPLAY or WAYLAND_DISPLAY) or the user chose Qt's platform
// (QT_QPA_PLATFORM); when none is, the window cannot open, and the program says so before Qt
// starts, so that its own message is the first line the user reads.
bool displayNamed();
// What the program says when no display can be used: without one named, how to name one;
// with one, which one failed (Qt's own messages, which follow, say why).
std::string noDisplayMessage();

// The file `cmake --install` puts beside an installed program. A copy that has it never writes
// into its own folder, whoever runs it (root could), so that removing the package leaves nothing
// behind; a copy without it (a build tree) keeps its preview in its resource folder.
inline constexpr const char* kInstalledMarker = "glyphor.installed";
// Whether programFolder holds kInstalledMarker as a regular file.
bool isInstalledCopy(const std::filesystem::path& programFolder);

} // namespace glyphor::app
