#pragma once

// Starts the real zcsd for a test: a fresh temporary folder with the data folder, a keys file
// (mode 0600) and the service's log, and a free loopback port. Header only; link
// glyphor::zcsd_testing, which also names the binary (GLYPHOR_ZCSD), builds it first and brings
// glyphor::test_support.
//
//     ZcsdProcess zcsd;                         // the shipped keys, no --max-age
//     ASSERT_TRUE(zcsd.started()) << zcsd.error();
//     std::string host = zcsd.hostPort();       // "127.0.0.1:PORT"

#include "byte_files.h"
#include "child_process.h"
#include "glyphor/protocol/shipped_keys.h"
#include "temp_folder.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <vector>

namespace glyphor::zcsd::testing {

// The keys the program ships with (res/GlyphorRes/storage.ini).
inline constexpr const char* kShippedAccessKey = protocol::kShippedAccessKey.data();
inline constexpr const char* kShippedSecretKey = protocol::kShippedSecretKey.data();

class ZcsdProcess {
public:
    struct Options {
        // The keys file's text; the shipped pair by default.
        std::string keys = std::string(kShippedAccessKey) + ":" + kShippedSecretKey + "\n";
        int maxAgeSeconds = 0; // 0: no --max-age
        std::vector<std::string> extraArguments;
        std::string listen = "127.0.0.1:0";
        // A data folder of the caller's (kept when this object goes); folder()/data when empty.
        std::filesystem::path dataFolder;
        // In place of "--data DIR" when given: another store's options (--s3-endpoint ...).
        std::vector<std::string> storeArguments;
        // "NAME=VALUE" entries added to zcsd's environment (the S3 store's keys).
        std::vector<std::string> environment;
    };

    ZcsdProcess()
        : ZcsdProcess(Options()) {}
    explicit ZcsdProcess(const Options& options) { start(options); }
    ~ZcsdProcess() { stop(); }
    ZcsdProcess(const ZcsdProcess&) = delete;
    ZcsdProcess& operator=(const ZcsdProcess&) = delete;

    bool started() const { return port_ > 0; }
    const std::string& error() const { return error_; }
    int port() const { return port_; }
    // "HOST:PORT" as zcsd named it ("127.0.0.1:PORT" unless Options::listen says otherwise).
    std::string hostPort() const { return host_ + ":" + std::to_string(port_); }
    pid_t pid() const { return child_ && !child_->waitStatus() ? child_->pid() : -1; }
    // The temporary folder holding data/, keys and zcsd.log; removed with this object.
    const std::filesystem::path& folder() const { return folder_.path(); }
    std::filesystem::path dataFolder() const { return data_; }
    // What zcsd wrote to standard error so far (its request log).
    std::string log() const { return platform::testing::readText(folder_ / "zcsd.log"); }

    // SIGTERM, then waits up to 20 s (SIGKILL after that); returns the exit status, or -1.
    int stop() { return end(false); }
    // Ends zcsd at once, as a crash or a power cut would; -1 (it had no exit status).
    int kill() { return end(true); }

private:
    int end(bool now) {
        if (child_ && !child_->waitStatus()) {
            std::optional<int> status;
            if (now) {
                child_->kill();
                status = child_->waitStatus();
            } else {
                status = child_->stop(std::chrono::seconds(20));
            }
            exitStatus_ = status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
        }
        return exitStatus_;
    }

    void start(const Options& options) {
        data_ = options.dataFolder.empty() ? folder_ / "data" : options.dataFolder;
        const std::filesystem::path keys = folder_ / "keys";
        platform::testing::writeText(keys, options.keys);
        ::chmod(keys.c_str(), 0600);

        std::vector<std::string> args = {GLYPHOR_ZCSD, "--listen", options.listen, "--keys",
                                         keys.string()};
        if (options.storeArguments.empty()) {
            args.push_back("--data");
            args.push_back(data_.string());
        } else {
            args.insert(args.end(), options.storeArguments.begin(), options.storeArguments.end());
        }
        if (options.maxAgeSeconds > 0) {
            args.push_back("--max-age");
            args.push_back(std::to_string(options.maxAgeSeconds));
        }
        args.insert(args.end(), options.extraArguments.begin(), options.extraArguments.end());
        platform::testing::ChildOptions child;
        child.out = platform::testing::OutputTarget::capture();
        child.err = platform::testing::OutputTarget::toFile(folder_ / "zcsd.log");
        for (const std::string& entry : options.environment) {
            const std::size_t equals = entry.find('=');
            child.environment.set[entry.substr(0, equals)] =
                equals == std::string::npos ? std::string() : entry.substr(equals + 1);
        }
        child_ = std::make_unique<platform::testing::ChildProcess>(args, child);
        if (!child_->started()) {
            error_ = "cannot start zcsd: " + child_->error();
            return;
        }
        // The first line names the address: "zcsd listening on 127.0.0.1:PORT".
        const std::string line = child_->readOutputUntil("\n", std::chrono::seconds(30));
        constexpr std::string_view kListening = "zcsd listening on ";
        const std::size_t colon = line.rfind(':');
        if (!line.starts_with(kListening) || colon == std::string::npos ||
            line.find('\n') == std::string::npos) {
            error_ = "zcsd did not start; it said: " + line + log();
            stop();
            return;
        }
        port_ = std::atoi(line.c_str() + colon + 1);
        host_ = line.substr(kListening.size(), colon - kListening.size());
    }

    platform::testing::TempFolder folder_{"zcsd"};
    std::filesystem::path data_;
    std::string host_ = "127.0.0.1";
    std::unique_ptr<platform::testing::ChildProcess> child_;
    int port_ = -1;
    int exitStatus_ = -1;
    std::string error_;
};

} // namespace glyphor::zcsd::testing
