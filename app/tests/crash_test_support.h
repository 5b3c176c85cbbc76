#pragma once

// Helpers for the crash tests: a scratch folder, and a child process run with its own environment
// and its standard output captured, waited for with a time limit.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace glyphor::app::testing {

namespace fs = std::filesystem;

class ScratchFolder {
public:
    ScratchFolder() {
        std::string pattern = (fs::temp_directory_path() / "glyphor-crash-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            ADD_FAILURE() << "mkdtemp failed";
        }
        path_ = pattern;
    }
    ~ScratchFolder() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

inline std::string readFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void writeFile(const fs::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary) << text;
}

struct ChildResult {
    pid_t pid = -1;
    bool finished = false; // false: killed after the time limit
    int status = 0;        // as waitpid reports it
    std::string out;       // standard output (shared with anything the child starts)
    std::string err;

    bool diedBy(int signalNumber) const {
        return finished && WIFSIGNALED(status) && WTERMSIG(status) == signalNumber;
    }
    bool exitedWith(int code) const {
        return finished && WIFEXITED(status) && WEXITSTATUS(status) == code;
    }
    std::string describe() const {
        std::string text = !finished             ? "timed out"
                           : WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                                 : "exit " + std::to_string(WEXITSTATUS(status));
        return text + "\nstdout:\n" + out + "stderr:\n" + err;
    }
    // The value of a "key=value" line of standard output; empty when absent.
    std::string value(const std::string& key) const {
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) {
            if (line.starts_with(key + "=")) {
                return line.substr(key.size() + 1);
            }
        }
        return {};
    }
};

// How a child is run beyond its arguments.
struct RunOptions {
    std::map<std::string, std::string> changes; // environment variables set
    std::vector<std::string> unset;             // and removed
    std::chrono::seconds limit{60};             // killed when still running after this
    // Once this text shows on standard output or error, the child gets `grace` more to end by
    // itself and is killed after that (for a program that would run on, as a window does).
    std::string stopAfter;
    std::chrono::milliseconds grace{2000};
};

// Runs argv[0] with the test's environment changed as asked; stdout and stderr are read until
// every process holding them has closed them (a reporter the child starts inherits them), then
// the child is reaped. A child still running after the limit is killed.
inline ChildResult runProcess(const std::vector<std::string>& argv, const RunOptions& options);

inline ChildResult runProcess(const std::vector<std::string>& argv,
                              const std::map<std::string, std::string>& changes = {},
                              std::chrono::seconds limit = std::chrono::seconds(60)) {
    RunOptions options;
    options.changes = changes;
    options.limit = limit;
    return runProcess(argv, options);
}

inline ChildResult runProcess(const std::vector<std::string>& argv, const RunOptions& options) {
    const auto& changes = options.changes;
    ChildResult result;
    std::map<std::string, std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const auto equals = text.find('=');
        variables[text.substr(0, equals)] =
            equals == std::string::npos ? "" : text.substr(equals + 1);
    }
    for (const auto& [name, value] : changes) {
        variables[name] = value;
    }
    for (const auto& name : options.unset) {
        variables.erase(name);
    }
    std::vector<std::string> envText;
    for (const auto& [name, value] : variables) {
        envText.push_back(name + "=" + value);
    }
    std::vector<char*> envp;
    for (auto& text : envText) {
        envp.push_back(text.data());
    }
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (auto& text : args) {
        argp.push_back(text.data());
    }
    argp.push_back(nullptr);

    int outPipe[2];
    int errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe failed";
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(outPipe[1]);
    close(errPipe[1]);
    if (spawned != 0) {
        close(outPipe[0]);
        close(errPipe[0]);
        ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(spawned);
        return result;
    }
    result.pid = pid;
    auto deadline = std::chrono::steady_clock::now() + options.limit;
    bool seen = options.stopAfter.empty();
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = 2;
    bool timedOut = false;
    while (open > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timedOut = true;
            break;
        }
        if (poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) {
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            char buffer[4096];
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
                if (!seen && sinks[i]->find(options.stopAfter) != std::string::npos) {
                    seen = true;
                    deadline = std::min(deadline, std::chrono::steady_clock::now() + options.grace);
                }
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (auto& fd : fds) {
        if (fd.fd >= 0) {
            close(fd.fd);
        }
    }
    if (timedOut) {
        kill(pid, SIGKILL);
    }
    while (waitpid(pid, &result.status, 0) < 0 && errno == EINTR) {
    }
    result.finished = !timedOut;
    return result;
}

} // namespace glyphor::app::testing
