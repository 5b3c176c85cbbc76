#pragma once

// The real services the storage client's tests talk to, each started by the test on a free
// loopback port and stopped (by its process id) when dropped: zcsd (from zcsd_process.h),
// tinyproxy, and a listener that accepts connections and never answers.

#include "byte_files.h"
#include "child_process.h"
#include "loopback_port.h"
#include "run_command.h"
#include "temp_folder.h"
#include "zcsd_process.h"

#include <arpa/inet.h>
#include <chrono>
#include <filesystem>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace glyphor::cloud::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::testing::TempFolder;
using zcsd::testing::ZcsdProcess;

// The program's shipped keys, which zcsd is started with.
inline constexpr const char* kAccessKey = zcsd::testing::kShippedAccessKey;
inline constexpr const char* kSecretKey = zcsd::testing::kShippedSecretKey;

// zcsd, started or the test stops here.
inline std::unique_ptr<ZcsdProcess> startZcsd() {
    auto process = std::make_unique<ZcsdProcess>();
    if (!process->started()) {
        throw std::runtime_error("zcsd did not start: " + process->error());
    }
    return process;
}

// Generous: CI machines are small and busy.
inline constexpr auto kStartPatience = 30s;

using platform::testing::freeLoopbackPort;
using platform::testing::readText;
using platform::testing::writeText;

inline bool acceptsConnections(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

#ifdef TINYPROXY_PATH
// tinyproxy on a free port, optionally asking for basic authentication. Its log names every
// request it forwarded, with the whole URL.
class Tinyproxy {
public:
    explicit Tinyproxy(std::optional<std::pair<std::string, std::string>> basicAuth = {})
        : folder_("tinyproxy") {
        for (int attempt = 0; attempt < 5 && !process_; ++attempt) {
            port_ = freeLoopbackPort();
            std::string config = "Port " + std::to_string(port_) +
                                 "\nListen 127.0.0.1\nTimeout 60\nMaxClients 32\n"
                                 "Allow 127.0.0.1\nLogLevel Connect\nDisableViaHeader Yes\n"
                                 "LogFile \"" +
                                 logFile().string() + "\"\n";
            if (basicAuth) {
                config += "BasicAuth " + basicAuth->first + " " + basicAuth->second + "\n";
            }
            writeText(folder_.path() / "tinyproxy.conf", config);
            platform::testing::ChildOptions options;
            options.out = platform::testing::OutputTarget::toFile(folder_.path() / "stderr.log");
            options.err = platform::testing::OutputTarget::sameAsOut();
            auto process = std::make_unique<platform::testing::ChildProcess>(
                std::vector<std::string>{TINYPROXY_PATH, "-d", "-c",
                                         (folder_.path() / "tinyproxy.conf").string()},
                options);
            if (!process->started()) {
                throw std::runtime_error(process->error());
            }
            const auto deadline = std::chrono::steady_clock::now() + kStartPatience;
            while (std::chrono::steady_clock::now() < deadline && !process->exited()) {
                if (acceptsConnections(port_)) {
                    process_ = std::move(process);
                    break;
                }
                std::this_thread::sleep_for(20ms);
            }
        }
        if (!process_) {
            throw std::runtime_error("tinyproxy did not start: " +
                                     readText(folder_.path() / "stderr.log"));
        }
    }

    int port() const { return port_; }
    std::string log() const { return readText(logFile()); }
    fs::path logFile() const { return folder_.path() / "tinyproxy.log"; }

private:
    TempFolder folder_;
    std::unique_ptr<platform::testing::ChildProcess> process_;
    int port_ = 0;
};
#endif

// Accepts connections (the kernel completes them) and never reads or answers: a service that
// has stalled.
class StallingListener {
public:
    StallingListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("cannot listen");
        }
        port_ = ntohs(address.sin_port);
    }
    ~StallingListener() { ::close(fd_); }
    StallingListener(const StallingListener&) = delete;
    StallingListener& operator=(const StallingListener&) = delete;
    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// Runs a command line through the shell and returns its standard output.
inline std::string run(const std::string& command) {
    return platform::testing::runCommand(command).out;
}

} // namespace glyphor::cloud::testing
