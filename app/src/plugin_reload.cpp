#include "glyphor/app/plugin_reload.h"

#include "glyphor/app/command_line.h"
#include "glyphor/config/environment.h"
#include "glyphor/platform/text.h"
#include "glyphor/stats/log.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

extern char** environ;

namespace glyphor::app {

std::filesystem::path configuredInstallFolder() {
    return platform::utf16ToUtf8(
        config::ReadRegistryString(config::RegistryRoot::Machine, u"exePath"));
}

bool startPluginReload(const std::filesystem::path& installFolder) {
    if (installFolder.empty()) {
        return false;
    }
    // The folder is taken as configured, like the input method's own tools do.
    const std::string tool = installFolder.string() + "/" + kConfigToolName;
    std::vector<std::string> arguments = tokenizeCommandLine(kPluginReloadParameters);
    arguments.insert(arguments.begin(), tool);
    std::vector<char*> argv;
    for (auto& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // "Hidden": no terminal of ours for its input or output.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, installFolder.c_str());
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);

    pid_t pid = -1;
    const int error = posix_spawn(&pid, tool.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) {
        stats::Log(stats::kLogFailure, "app", "cannot start %s: %s", tool.c_str(),
                   std::strerror(error));
        return false;
    }
    // Nobody waits for the result; a reaper keeps it from lingering as a zombie while we run.
    std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
    return true;
}

} // namespace glyphor::app
