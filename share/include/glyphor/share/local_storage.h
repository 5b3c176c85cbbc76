#pragma once

#include "glyphor/base/result.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>

// The storage service a window starts for itself when the user has configured none: a zcsd of
// its own, as a child process that never outlives the window, with a key pair made for this
// user. Trust comes by construction: the window reads the service's address from a pipe only it
// holds, and signs with keys only this user can read; nothing that merely answers on a port is
// ever taken for it.
namespace glyphor::share {

inline constexpr int kLocalServiceMaxAgeSeconds = 600;

// Access and secret key, letters and digits only. The secret key is never logged or shown.
struct StorageKeys {
    std::string accessKey;
    std::string secretKey;
};

// The keys in file ("ACCESS:SECRET" on one line; '#' starts a comment line), made on first use
// from the kernel's random source and written atomically with mode 0600. A file that is not a
// regular file of this user (a link, a FIFO, someone else's) or that others may read is refused,
// and so is one without a usable pair; it is never replaced.
[[nodiscard]] Result<StorageKeys> LoadOrMakeStorageKeys(const std::filesystem::path& file);

// The zcsd program installed with this one: beside it, in the build tree's zcsd folder, or in
// the bin folder of the prefix it is installed under (PREFIX/lib/glyphor beside PREFIX/bin).
// Only a regular, executable file that neither others nor any other user but root may change is
// taken. nullopt when there is none.
[[nodiscard]] std::optional<std::filesystem::path>
FindStorageServiceProgram(const std::filesystem::path& programFolder);

// This machine's IPv4 address on its local network: the one its default route leaves from. An
// error when there is none (no network, or only loopback).
[[nodiscard]] Result<std::string> LocalNetworkAddress();

struct LocalServiceSettings {
    std::filesystem::path folder;  // keys, data/ and zcsd.log; made with mode 0700
    std::filesystem::path program; // zcsd
    std::string listenHost = "127.0.0.1";
    int maxAgeSeconds = kLocalServiceMaxAgeSeconds;
    std::chrono::milliseconds startTimeout{5000};
};

struct LocalServiceEndpoint {
    std::string host; // "HOST:PORT", as the service says it listens
    StorageKeys keys;
};

// Why the service is not there.
struct LocalServiceProblem {
    enum class Kind {
        Folder,      // its folder cannot be made, or is not a private folder of this user
        Keys,        // the key file is refused or cannot be made
        StartFailed, // zcsd did not start or did not say where it listens in time
    };
    Kind kind = Kind::StartFailed;
    std::string detail; // English, for the log; names the file where there is one
};

// One zcsd child. Start and Stop on the window thread (the child is told to end when the thread
// that started it ends).
class CLocalStorageService {
public:
    explicit CLocalStorageService(LocalServiceSettings settings);
    // Stops the child (see Stop), with a short wait.
    ~CLocalStorageService();
    CLocalStorageService(const CLocalStorageService&) = delete;
    CLocalStorageService& operator=(const CLocalStorageService&) = delete;

    struct Started {
        std::optional<LocalServiceEndpoint> endpoint;
        LocalServiceProblem problem; // when there is no endpoint
    };
    // The running service's endpoint, or a new child's: folder and keys checked (and made), the
    // log rotated past 1 MiB, zcsd started with its standard error appended to the log, and its
    // first line read within the start timeout. A child that has ended is started again (on a new
    // port).
    [[nodiscard]] Started Start();
    // Whether the child still runs (an ended one is reaped).
    [[nodiscard]] bool Running();
    // SIGTERM, then SIGKILL once timeout has passed; returns when the child is gone.
    void Stop(std::chrono::milliseconds timeout);

    // Where the next start listens (the address may change between shares).
    void SetListenHost(std::string host) { settings_.listenHost = std::move(host); }

    pid_t Pid() const { return pid_; }
    const LocalServiceSettings& Settings() const { return settings_; }

private:
    LocalServiceSettings settings_;
    pid_t pid_ = -1;
    std::optional<LocalServiceEndpoint> endpoint_;
};

} // namespace glyphor::share
