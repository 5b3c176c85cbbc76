/*
 * Builds the text printed for --version and --help, and checks the environment before the window
 * is shown. usageText joins a fixed heading with three tables of Entry rows (command words, files,
 * environment), each laid out by appendTable. The heading and versionText both take the version
 * from programVersion, which returns the build's GLYPHOR_VERSION; the file refuses to compile
 * without it. displayNamed and noDisplayMessage read the display variables to explain a missing
 * display, and isInstalledCopy checks for a marker file in the program folder.
 */
#include "glyphor/app/startup.h"

#include <array>
#include <cstdlib>
#include <sys/stat.h>

#ifndef GLYPHOR_VERSION
#error "GLYPHOR_VERSION comes from the build (the project's version)"
#endif

namespace glyphor::app {
namespace {

// One help row: a name line, then a meaning that may span several lines split by '\n'. Both point
// at string literals, so the tables can be constexpr.
struct Entry {
    const char* name;
    const char* meaning;
};

// One row a command word. Words the program learns later join here, and --help shows them.
// clang-format off
constexpr std::array kCommandWords = {
    Entry{"--quit",           "end the running window, if any, and exit"},
    Entry{"--install",        "ask the input method's configuration tool (imeconfig in the folder\n"
                              "the registry value exePath names) to reload the plug-in, and exit"},
    Entry{"--install --show", "the same, then open the window or bring it forward"},
    Entry{"--lan",            "open the window; the storage service it starts for itself serves\n"
                              "the local network, so a phone on it can open shared pages"},
    Entry{"--help, -h",       "print this text and exit"},
    Entry{"--version",        "print the version and exit"},
};

// PROGRAM_FOLDER and the $XDG_ names are printed as they stand, not expanded.
constexpr std::array kFiles = {
    Entry{"PROGRAM_FOLDER/GlyphorRes/",
          "the skin, its pictures, the page template and the storage settings"},
    Entry{"PROGRAM_FOLDER/GlyphorRes/QRCode.bmp",
          "the symbol on screen, as a bitmap (a copy run from its build folder)"},
    Entry{"$XDG_CACHE_HOME/Zenku/Glyphor/QRCode.bmp",
          "the same, for an installed copy or a read-only resource folder"},
    Entry{"$XDG_DATA_HOME/Zenku/ZenkuPinyin/",
          "the input method's settings (common.ini, user.ini), statistics, debugset.ini\n"
          "(storage host and keys), Glyphor/PagesToDelete.txt (shared pages to delete),\n"
          "Glyphor/zcsd/ (the window's own storage service: keys, data, zcsd.log)"},
    Entry{"$XDG_CONFIG_HOME/zenku/registry.ini",
          "the input method's registry values (the machine's: /etc/zenku/registry.ini)"},
    Entry{"$XDG_RUNTIME_DIR/ZenkuIme_Glyphor_Mutex.lock",
          "one window per desktop session (and the socket beside it)"},
};

constexpr std::array kEnvironment = {
    Entry{"DISPLAY, WAYLAND_DISPLAY", "the desktop the window opens on"},
    Entry{"QT_QPA_PLATFORM",          "Qt's display platform (xcb, wayland, offscreen), when set"},
    Entry{"XDG_CACHE_HOME, XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_RUNTIME_DIR",
                                      "the folders above (~/.cache, ~/.config, ~/.local/share)"},
    Entry{"GLYPHOR_REGISTRY_ROOT",    "a folder that holds both registry files instead\n"
                                      "(machine/registry.ini, user/registry.ini)"},
    Entry{"http_proxy, HTTP_PROXY",   "the desktop's proxy, when the input method's settings\n"
                                      "say to use it"},
};
// clang-format on

template <typename Table> void appendTable(std::string& out, const char* title, const Table& rows) {
    // Each row becomes the name indented by two spaces, then each meaning line indented by six.
    out += title;
    out += ":\n";
    for (const Entry& row : rows) {
        out += "  ";
        out += row.name;
        out += '\n';
        // Each line of the meaning, indented under its name.
        std::string_view meaning = row.meaning;
        // Worked example: a meaning of "a\nb" gives the lines "      a" and "      b". When no
        // '\n' is left, find returns npos, substr takes the rest and the view is emptied. A
        // trailing '\n' adds no empty line, and an empty meaning prints nothing under its name.
        while (!meaning.empty()) {
            const std::size_t end = meaning.find('\n');
            out += "      ";
            out += meaning.substr(0, end);
            out += '\n';
            meaning = end == std::string_view::npos ? std::string_view() : meaning.substr(end + 1);
        }
    }
}

// A variable that is set to the empty string counts as unset.
bool isSet(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

} // namespace

// The macro is a string literal from the build, so the view stays valid for the whole run.
std::string_view programVersion() {
    return GLYPHOR_VERSION;
}

std::string versionText() {
    return "glyphor " + std::string(programVersion()) + "\n";
}

std::string usageText() {
    std::string out = "Usage: glyphor [COMMAND WORD]\n"
                      "Glyphor " +
                      std::string(programVersion()) +
                      ", the QR Code window of the ZenkuPinyin input method: it turns a short\n"
                      "text, a business card or a long text (shared as a web page) into a symbol\n"
                      "to scan with a phone.\n\n"
                      "Without a command word it opens the window, or brings forward the one\n"
                      "already open on this desktop session.\n\n";
    appendTable(out, "Command words", kCommandWords);
    out += '\n';
    appendTable(out, "Files", kFiles);
    out += '\n';
    appendTable(out, "Environment", kEnvironment);
    // The exit codes listed here are only text; this file does not return them.
    out += "\nExit status: 0 done; 1 no display to show the window on, a skin that cannot be\n"
           "used, or a running window that does not answer --quit.\n";
    return out;
}

// Only says that some display is named, not that it can be opened.
bool displayNamed() {
    return isSet("QT_QPA_PLATFORM") || isSet("DISPLAY") || isSet("WAYLAND_DISPLAY");
}

// With none named, the message advises how to set one. Otherwise it lists each named variable with
// its value, for example "(DISPLAY=:1 cannot be used; ...)".
std::string noDisplayMessage() {
    std::string message = "no display was found to show the window on";
    if (!displayNamed()) {
        return message + " (set DISPLAY or WAYLAND_DISPLAY, or start it in a desktop session).";
    }
    std::string named;
    // Each name is printed only when isSet has passed, so getenv does not return null here, and
    // the names are joined with ", " in this order.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        if (isSet(name)) {
            named += (named.empty() ? "" : ", ") + std::string(name) + "=" + std::getenv(name);
        }
    }
    return message + " (" + named + " cannot be used; Qt's messages below say why).";
}

// An empty folder gives false without calling stat. A missing marker or a folder in its place also
// gives false, while stat follows links, so a link to a regular file counts.
bool isInstalledCopy(const std::filesystem::path& programFolder) {
    struct stat info {};
    return !programFolder.empty() &&
           ::stat((programFolder / kInstalledMarker).c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

} // namespace glyphor::app
