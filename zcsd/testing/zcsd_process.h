#pragma once

// Starts the real zcsd for a test: a fresh temporary folder with the data folder, a keys file
// (mode 0600) and the service's log, and a free loopback port. Header only; link
// glyphor::zcsd_testing, which also names the binary (GLYPHOR_ZCSD) and builds it first.
//
//     ZcsdProcess zcsd;                         // the shipped keys, no --max-age
//     ASSERT_TRUE(zcsd.started()) << zcsd.error();
//     std::string host = zcsd.hostPort();       // "127.0.0.1:PORT"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace glyphor::zcsd::testing {

// The keys the program ships with (res/GlyphorRes/storage.ini).
inline constexpr const char* kShippedAccessKey = "Kx4mTq8WnLp2Rv7Ya1";
inline constexpr const char* kShippedSecretKey = "Xq7Lm2Pw9Rt4Vb8Nc3Hd6Jf1Gk5Sz0";

class ZcsdProcess {
public:
    struct Options {
        // The keys file's text; the shipped pair by default.
        std::string keys = std::string(kShippedAccessKey) + ":" + kShippedSecretKey + "\n";
        int maxAgeSeconds = 0; // 0: no --max-age
        std::vector<std::string> extraArguments;
        // In place of "--data DIR" when given: another store's options (--s3-endpoint ...).
        std::vector<std::string> storeArguments;
        // "NAME=VALUE" entries added to zcsd's environment (the S3 store's keys).
        std::vector<std::string> environment;
    };

    ZcsdProcess()
        : ZcsdProcess(Options()) {}
    explicit ZcsdProcess(const Options& options) { start(options); }
    ~ZcsdProcess() {
        stop();
        if (!folder_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(folder_, ec);
        }
    }
    ZcsdProcess(const ZcsdProcess&) = delete;
    ZcsdProcess& operator=(const ZcsdProcess&) = delete;

    bool started() const { return port_ > 0; }
    const std::string& error() const { return error_; }
    int port() const { return port_; }
    std::string hostPort() const { return "127.0.0.1:" + std::to_string(port_); }
    pid_t pid() const { return pid_; }
    // The temporary folder holding data/, keys and zcsd.log; removed with this object.
    const std::filesystem::path& folder() const { return folder_; }
    std::filesystem::path dataFolder() const { return folder_ / "data"; }
    // What zcsd wrote to standard error so far (its request log).
    std::string log() const {
        std::ifstream in(folder_ / "zcsd.log", std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // SIGTERM, then waits up to 20 s (SIGKILL after that); returns the exit status, or -1.
    int stop() {
        if (pid_ <= 0) {
            return exitStatus_;
        }
        ::kill(pid_, SIGTERM);
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        pid_t done = 0;
        while ((done = ::waitpid(pid_, &status, WNOHANG)) == 0 &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (done == 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
        pid_ = -1;
        if (stdout_ >= 0) {
            ::close(stdout_);
            stdout_ = -1;
        }
        exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return exitStatus_;
    }

private:
    void start(const Options& options) {
        char pattern[] = "/tmp/glyphor-zcsd-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) {
            error_ = std::string("mkdtemp: ") + std::strerror(errno);
            return;
        }
        folder_ = pattern;
        const std::filesystem::path keys = folder_ / "keys";
        {
            std::ofstream out(keys, std::ios::binary);
            out << options.keys;
        }
        ::chmod(keys.c_str(), 0600);

        std::vector<std::string> args = {GLYPHOR_ZCSD, "--listen", "127.0.0.1:0", "--keys",
                                         keys.string()};
        if (options.storeArguments.empty()) {
            args.push_back("--data");
            args.push_back(dataFolder().string());
        } else {
            args.insert(args.end(), options.storeArguments.begin(), options.storeArguments.end());
        }
        if (options.maxAgeSeconds > 0) {
            args.push_back("--max-age");
            args.push_back(std::to_string(options.maxAgeSeconds));
        }
        args.insert(args.end(), options.extraArguments.begin(), options.extraArguments.end());
        std::vector<char*> argv;
        for (std::string& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);

        int pipeFds[2];
        if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
            error_ = std::string("pipe: ") + std::strerror(errno);
            return;
        }
        const std::string logFile = (folder_ / "zcsd.log").string();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, logFile.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        // The added entries first: getenv takes the first of a name.
        std::vector<std::string> added = options.environment;
        std::vector<char*> envp;
        for (std::string& entry : added) {
            envp.push_back(entry.data());
        }
        for (char** entry = environ; *entry != nullptr; ++entry) {
            envp.push_back(*entry);
        }
        envp.push_back(nullptr);
        const int spawned =
            ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipeFds[1]);
        stdout_ = pipeFds[0];
        if (spawned != 0) {
            pid_ = -1;
            error_ = std::string("cannot start zcsd: ") + std::strerror(spawned);
            return;
        }
        // The first line names the address: "zcsd listening on 127.0.0.1:PORT".
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (line.find('\n') == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
            pollfd pfd{stdout_, POLLIN, 0};
            if (left <= 0 || ::poll(&pfd, 1, static_cast<int>(left)) <= 0) {
                break;
            }
            char chunk[256];
            const ssize_t n = ::read(stdout_, chunk, sizeof chunk);
            if (n <= 0) {
                break;
            }
            line.append(chunk, static_cast<std::size_t>(n));
        }
        const std::size_t colon = line.rfind(':');
        if (line.rfind("zcsd listening on ", 0) != 0 || colon == std::string::npos) {
            error_ = "zcsd did not start; it said: " + line + log();
            stop();
            return;
        }
        port_ = std::atoi(line.c_str() + colon + 1);
    }

    std::filesystem::path folder_;
    pid_t pid_ = -1;
    int stdout_ = -1;
    int port_ = -1;
    int exitStatus_ = -1;
    std::string error_;
};

} // namespace glyphor::zcsd::testing
