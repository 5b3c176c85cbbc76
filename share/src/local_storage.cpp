/*
 * Runs this user's own storage service, the zcsd program, as a child process, and prepares what it
 * needs: a folder only this user may enter, a data folder, a key file of mode 0600 and a log.
 * Start checks the folders, loads or makes the keys and opens the log, then forks. The child's
 * standard input is /dev/null, its output goes to a pipe and its errors go to the log. The parent
 * reads the first line the child prints to learn the address it listens on, and keeps it as
 * endpoint_ until Running finds the child ended or Stop ends it. FindStorageServiceProgram and
 * LocalNetworkAddress find the program and the address a service for the local network listens on.
 */
#include "glyphor/share/local_storage.h"

#include "glyphor/platform/crypto.h"
#include "glyphor/platform/file_io.h"
#include "glyphor/platform/folders.h"
#include "glyphor/stats/log.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace glyphor::share {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kModule = "Glyphor";
// The key file is read only up to this many bytes.
constexpr std::size_t kMaxKeyFileBytes = 4096;
constexpr std::size_t kAccessKeyLength = 20;
constexpr std::size_t kSecretKeyLength = 40;
// A log past 1 MiB is moved to "zcsd.log.1" when the service is next started, so at most one older
// log is kept.
constexpr std::uintmax_t kMaxLogBytes = 1u << 20;
// The first line the child must print on its output, followed by HOST:PORT.
constexpr std::string_view kListeningPrefix = "zcsd listening on ";
constexpr std::size_t kMaxFirstLineBytes = 512;

// Reads errno when it is called, so it must run before any other call that may change errno.
std::string errnoText() {
    return std::strerror(errno);
}

bool isKeyCharacter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Letters and digits, each equally likely: bytes past the last whole multiple of 62 are drawn
// again rather than folded in.
std::optional<std::string> randomKey(std::size_t length) {
    static constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string key;
    while (key.size() < length) {
        std::array<std::uint8_t, 64> bytes{};
        if (!platform::crypto::randomBytes(bytes.data(), bytes.size())) {
            return std::nullopt;
        }
        for (std::uint8_t b : bytes) {
            // 248 is 4 × 62, so each of the 62 characters gets exactly four byte values and
            // 248..255 are dropped; e.g. 247 % 62 = 61 gives '9'. A batch of 64 bytes that yields
            // too few keeps the loop drawing.
            if (b < 248 && key.size() < length) {
                key += kAlphabet[b % kAlphabet.size()];
            }
        }
    }
    return key;
}

// Only the first line that is neither empty nor a '#' comment counts, and later lines are ignored.
// The secret is everything after the first colon, so "AK:S:K" fails because ':' is not a key
// character. A file with no such line gives nullopt.
std::optional<StorageKeys> parseKeys(std::string_view text) {
    while (!text.empty()) {
        // find gives npos on a last line without '\n'; min turns that into the whole rest, and the
        // second min keeps remove_prefix within the text.
        const std::size_t end = std::min(text.find('\n'), text.size());
        std::string_view line = text.substr(0, end);
        text.remove_prefix(std::min(end + 1, text.size()));
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (line.empty() || line.front() == '#') {
            continue;
        }
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            return std::nullopt;
        }
        StorageKeys keys{std::string(line.substr(0, colon)), std::string(line.substr(colon + 1))};
        const auto usable = [](const std::string& key) {
            return !key.empty() && std::all_of(key.begin(), key.end(), isKeyCharacter);
        };
        if (!usable(keys.accessKey) || !usable(keys.secretKey)) {
            return std::nullopt;
        }
        return keys;
    }
    return std::nullopt;
}

// Owner and mode are checked with fstat on the descriptor that is then read, so the checks apply
// to the very file whose bytes are used. Any group or other bit is refused, e.g. mode 0640.
Result<StorageKeys> readKeys(const fs::path& file) {
    Result<platform::UniqueFd> opened =
        platform::openRegularFile(file, O_RDONLY, platform::FollowLinks::No);
    if (!opened) {
        return opened.error();
    }
    struct stat info {};
    if (::fstat(opened->get(), &info) != 0) {
        return makeError("cannot examine " + file.string() + ": " + errnoText());
    }
    if (info.st_uid != ::geteuid()) {
        return makeError(file.string() + " belongs to another user");
    }
    if ((info.st_mode & 077) != 0) {
        return makeError(file.string() + " may be read by other users (it must be mode 0600)");
    }
    const Result<std::string> content =
        platform::readBounded(opened->get(), kMaxKeyFileBytes, file.string());
    if (!content) {
        return content.error();
    }
    std::optional<StorageKeys> keys = parseKeys(*content);
    if (!keys) {
        return makeError(file.string() + " holds no ACCESS:SECRET pair of letters and digits");
    }
    return *keys;
}

// A folder of this user that nobody else may enter; made when missing, its mode tightened to
// 0700 when it is ours but open to others.
Result<void> privateFolder(const fs::path& folder) {
    // lstat does not follow a link, so a symbolic link put where the folder should be is reported
    // as not a folder. chmod runs only when some group or other bit is set.
    if (Result<void> made = platform::createFolders(folder); !made) {
        return made;
    }
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) {
        return makeError("cannot examine " + folder.string() + ": " + errnoText());
    }
    if (!S_ISDIR(info.st_mode)) {
        return makeError(folder.string() + " is not a folder");
    }
    if (info.st_uid != ::geteuid()) {
        return makeError(folder.string() + " belongs to another user");
    }
    if ((info.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) {
        return makeError("cannot make " + folder.string() + " private: " + errnoText());
    }
    return {};
}

// Only root or this user may have put the program there, and nobody else may change it.
bool trustworthyProgram(const fs::path& program) {
    // The program must be a regular file the owner may run, writable by neither group nor others,
    // and owned by root or this user. Its folder must meet the same ownership and write rules, so
    // nobody else can swap the file.
    struct stat info {};
    if (::stat(program.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
        (info.st_mode & S_IXUSR) == 0 || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0 ||
        (info.st_uid != 0 && info.st_uid != ::geteuid())) {
        return false;
    }
    struct stat folder {};
    return ::stat(program.parent_path().c_str(), &folder) == 0 &&
           (folder.st_mode & (S_IWGRP | S_IWOTH)) == 0 &&
           (folder.st_uid == 0 || folder.st_uid == ::geteuid());
}

// The log of the service: appended to, and moved aside once it has grown past kMaxLogBytes.
Result<platform::UniqueFd> openLog(const fs::path& log) {
    // A failed rename is only logged: the log is still opened and appended to.
    struct stat info {};
    if (::lstat(log.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        static_cast<std::uintmax_t>(info.st_size) > kMaxLogBytes) {
        const fs::path old = log.string() + ".1";
        if (::rename(log.c_str(), old.c_str()) != 0) {
            stats::Log(stats::kLogFailure, kModule, "cannot move %s aside: %s", log.c_str(),
                       errnoText().c_str());
        }
    }
    return platform::openRegularFile(log, O_WRONLY | O_CREAT | O_APPEND, platform::FollowLinks::No,
                                     0600);
}

// Reads the child's first line from fd until deadline: the listening address, or nullopt.
std::optional<std::string> readFirstLine(int fd, std::chrono::steady_clock::time_point deadline) {
    // Each poll waits only for the time left, and EINTR retries without losing the deadline. Bytes
    // after the newline are discarded, and more than kMaxFirstLineBytes without a newline gives
    // nullopt.
    std::string line;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) {
            return std::nullopt;
        }
        pollfd polled{fd, POLLIN, 0};
        const int ready = ::poll(&polled, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return std::nullopt;
        }
        char buffer[128];
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return std::nullopt; // it ended without saying where it listens
        }
        line.append(buffer, static_cast<std::size_t>(got));
        if (const std::size_t end = line.find('\n'); end != std::string::npos) {
            line.resize(end);
            return line;
        }
        if (line.size() > kMaxFirstLineBytes) {
            return std::nullopt;
        }
    }
}

} // namespace

// Keys are made only when the file is absent (ENOENT); any other lstat failure is returned. The
// file is always read back through readKeys, so the keys used are the ones on disk with their
// owner and mode checked, whoever made them.
Result<StorageKeys> LoadOrMakeStorageKeys(const fs::path& file) {
    struct stat info {};
    if (::lstat(file.c_str(), &info) != 0) {
        if (errno != ENOENT) {
            return makeError("cannot examine " + file.string() + ": " + errnoText());
        }
        const std::optional<std::string> access = randomKey(kAccessKeyLength);
        const std::optional<std::string> secret = randomKey(kSecretKeyLength);
        if (!access || !secret) {
            return makeError("the system's random source gave no bytes for a key");
        }
        // Another window may make the keys at the same moment: the first file made wins, and
        // both use it.
        const Result<platform::CreateOutcome> made = platform::createFileAtomically(
            file,
            "# The storage keys of this user's own zcsd; keep this file private.\n" + *access +
                ":" + *secret + "\n",
            platform::Durability::Flush, 0600);
        if (!made) {
            return made.error();
        }
    }
    return readKeys(file);
}

// canonical resolves links and "..", and the resolved path is what gets checked and returned; the
// first candidate that passes wins, in the order listed.
std::optional<fs::path> FindStorageServiceProgram(const fs::path& programFolder) {
    for (const fs::path& candidate :
         {programFolder / "zcsd", programFolder / ".." / "zcsd" / "zcsd",
          programFolder / ".." / ".." / "bin" / "zcsd"}) {
        std::error_code ec;
        const fs::path real = fs::canonical(candidate, ec);
        if (!ec && trustworthyProgram(real)) {
            return real;
        }
    }
    return std::nullopt;
}

Result<std::string> LocalNetworkAddress() {
    platform::UniqueFd probe(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!probe) {
        return makeError("no socket to find the local-network address: " + errnoText());
    }
    // Connecting a datagram socket sends nothing; it only picks the route and the address the
    // packets would leave from.
    sockaddr_in outside{};
    outside.sin_family = AF_INET;
    outside.sin_port = htons(53);
    ::inet_pton(AF_INET, "192.0.2.1", &outside.sin_addr);
    // With no route this fails at once, which is reported as having no network.
    if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&outside), sizeof outside) != 0) {
        return makeError("this machine has no route to a network: " + errnoText());
    }
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::getsockname(probe.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        return makeError("cannot read the local-network address: " + errnoText());
    }
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
    if ((ntohl(local.sin_addr.s_addr) >> 24) == 127 || local.sin_addr.s_addr == 0) {
        return makeError("this machine has no local-network address, only " + std::string(text));
    }
    return std::string(text);
}

CLocalStorageService::CLocalStorageService(LocalServiceSettings settings)
    : settings_(std::move(settings)) {}

CLocalStorageService::~CLocalStorageService() {
    // Bounds closing to half a second of waiting before the child is killed.
    Stop(500ms);
}

bool CLocalStorageService::Running() {
    if (pid_ <= 0) {
        return false;
    }
    int status = 0;
    // WNOHANG returns 0 while the child runs; any other result means it was reaped or cannot be
    // waited for, and the endpoint is dropped so the next Start launches a new child.
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == 0) {
        return true;
    }
    stats::Log(stats::kLogFailure, kModule, "the storage service (pid %d) has ended (status %d)",
               static_cast<int>(pid_), status);
    pid_ = -1;
    endpoint_.reset();
    return false;
}

void CLocalStorageService::Stop(std::chrono::milliseconds timeout) {
    // Nothing to do when no child was started or it was already reaped.
    if (pid_ <= 0) {
        return;
    }
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    pid_t done = 0;
    // Polls every 5 ms until the deadline; a child still running then gets SIGKILL and a blocking
    // waitpid, so no zombie is left.
    while ((done = ::waitpid(pid_, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    if (done == 0) {
        ::kill(pid_, SIGKILL);
        (void)::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    endpoint_.reset();
}

CLocalStorageService::Started CLocalStorageService::Start() {
    using Kind = LocalServiceProblem::Kind;
    // A child still running with a known endpoint is reused rather than started again.
    if (Running() && endpoint_) {
        return {endpoint_, {}};
    }
    if (Result<void> folder = privateFolder(settings_.folder); !folder) {
        return {std::nullopt, {Kind::Folder, folder.error().message}};
    }
    const fs::path data = settings_.folder / "data";
    if (Result<void> folder = privateFolder(data); !folder) {
        return {std::nullopt, {Kind::Folder, folder.error().message}};
    }
    const fs::path keysFile = settings_.folder / "keys";
    Result<StorageKeys> keys = LoadOrMakeStorageKeys(keysFile);
    if (!keys) {
        return {std::nullopt, {Kind::Keys, keys.error().message}};
    }
    const fs::path logFile = settings_.folder / "zcsd.log";
    Result<platform::UniqueFd> log = openLog(logFile);
    if (!log) {
        return {std::nullopt, {Kind::Folder, log.error().message}};
    }
    // /dev/null becomes the child's input. Both pipe ends are close-on-exec, so only the copies
    // dup2 makes survive execv.
    platform::UniqueFd nothing(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    int pipeEnds[2];
    if (!nothing || ::pipe2(pipeEnds, O_CLOEXEC) != 0) {
        return {std::nullopt,
                {Kind::StartFailed, "no pipe for the storage service: " + errnoText()}};
    }
    platform::UniqueFd readEnd(pipeEnds[0]);
    platform::UniqueFd writeEnd(pipeEnds[1]);

    // Everything the child needs is made before fork: between fork and exec only calls that are
    // safe in a copy of a threaded process run.
    const std::string listen = settings_.listenHost + ":0";
    const std::string maxAge = std::to_string(settings_.maxAgeSeconds);
    std::vector<std::string> words = {
        settings_.program.string(), "--listen",  listen, "--data", data.string(), "--keys",
        keysFile.string(),          "--max-age", maxAge};
    // argv points into words, which must stay alive and unchanged until execv; they live to the
    // end of Start.
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    // Taken before fork so the child can tell whether its parent already ended before
    // PR_SET_PDEATHSIG took effect.
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child < 0) {
        return {std::nullopt,
                {Kind::StartFailed, "cannot start the storage service: " + errnoText()}};
    }
    if (child == 0) {
        // The service ends with the thread that started it, even when that is killed.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // getppid differing means the parent is gone and no signal would ever arrive, so the child
        // quits.
        if (::getppid() != parent) {
            ::_exit(127);
        }
        // The child inherits the forking thread's signal mask; clearing it lets SIGTERM reach
        // zcsd.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        if (::dup2(nothing.get(), 0) < 0 || ::dup2(writeEnd.get(), 1) < 0 ||
            ::dup2(log->get(), 2) < 0) {
            ::_exit(127);
        }
        // No descriptor of the window (its single-instance lock, its sockets) reaches zcsd.
        ::syscall(SYS_close_range, 3u, ~0u, 0u);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    pid_ = child;
    // The parent drops its write end so that, once the child exits, the only write end is closed
    // and read reports end of file instead of waiting out the timeout.
    writeEnd.reset();
    const std::optional<std::string> line =
        readFirstLine(readEnd.get(), std::chrono::steady_clock::now() + settings_.startTimeout);
    const std::string expected = std::string(kListeningPrefix) + settings_.listenHost + ":";
    if (!line || !line->starts_with(expected) || line->size() == expected.size()) {
        Stop(500ms);
        return {std::nullopt,
                {Kind::StartFailed, "the storage service " + settings_.program.string() +
                                        " did not start; see " + logFile.string()}};
    }
    endpoint_ = LocalServiceEndpoint{line->substr(kListeningPrefix.size()), std::move(*keys)};
    stats::Log(stats::kLogNotice, kModule, "the storage service (pid %d) listens on %s",
               static_cast<int>(pid_), endpoint_->host.c_str());
    return {endpoint_, {}};
}

} // namespace glyphor::share
