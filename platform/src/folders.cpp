/*
 * Finds the per-user folders: home from HOME or the password database, the XDG data, config and
 * cache folders from their variables or a fallback under home, and the runtime folder from its
 * variable alone. It also finds the folder of the module holding this code and creates folder
 * trees. An empty path means the folder is unknown, and environment values count only when
 * absolute.
 */
#include "glyphor/platform/folders.h"

#include "glyphor/platform/file_io.h"

#include <cstdlib>
#include <dlfcn.h>
#include <pwd.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace glyphor::platform {
namespace fs = std::filesystem;
namespace {

fs::path absoluteVariable(const char* name) {
    const char* value = std::getenv(name);
    // An unset, empty or relative value is treated as absent, so callers fall back instead of
    // using a path relative to the working folder.
    if (value == nullptr || value[0] != '/') {
        return {};
    }
    return fs::path(value);
}

fs::path xdgFolder(const char* variable, const char* fallbackUnderHome) {
    fs::path folder = absoluteVariable(variable);
    if (!folder.empty()) {
        return folder;
    }
    fs::path home = homeFolder();
    // With no home, the result is empty rather than a relative path such as ".config".
    return home.empty() ? fs::path() : home / fallbackUnderHome;
}

} // namespace

fs::path homeFolder() {
    fs::path home = absoluteVariable("HOME");
    if (!home.empty()) {
        return home;
    }
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf may report no limit (-1), hence the 16384-byte fallback; if that is too small, the
    // lookup fails and home stays empty.
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] == '/') {
        return fs::path(found->pw_dir);
    }
    return {};
}

fs::path userDataHome() {
    return xdgFolder("XDG_DATA_HOME", ".local/share");
}
fs::path userConfigHome() {
    return xdgFolder("XDG_CONFIG_HOME", ".config");
}
fs::path userCacheHome() {
    return xdgFolder("XDG_CACHE_HOME", ".cache");
}
fs::path runtimeFolder() {
    return absoluteVariable("XDG_RUNTIME_DIR");
}

fs::path moduleFolder() {
    Dl_info info{};
    // dladdr on this function's own address names the object that contains it, so a shared library
    // reports its own folder rather than the program's.
    if (dladdr(reinterpret_cast<void*>(&moduleFolder), &info) != 0 && info.dli_fname != nullptr &&
        info.dli_fname[0] == '/') {
        return fs::path(info.dli_fname).parent_path();
    }
    // The main program is reported by the name it was started with; the kernel knows its path.
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : exe.parent_path();
}

Result<void> createFolders(const fs::path& folder) {
    if (folder.empty()) {
        return makeError(ErrorKind::Invalid, "no folder given");
    }
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) {
        return errnoError(ec.value(),
                          "cannot create folder " + folder.string() + ": " + ec.message());
    }
    // Confirms that the path really ends up as a folder before reporting success.
    if (!fs::is_directory(folder, ec)) {
        return makeError("cannot create folder " + folder.string() + ": not a folder");
    }
    return {};
}

} // namespace glyphor::platform
