// zcsd: the storage service. Serves signed PUT, GET, HEAD and DELETE of objects in buckets,
// keeping them as files under one data folder, or in an S3 bucket that several instances share.
#include "glyphor/platform/text.h"
#include "glyphor/protocol/shipped_keys.h"
#include "glyphor/zcsd/folder_store.h"
#include "glyphor/zcsd/keys.h"
#include "glyphor/zcsd/s3_options.h"
#include "glyphor/zcsd/service.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <memory>
#include <optional>
#include <pthread.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// printUsage writes this with fputs, never as a format string, so the "%s" in the key example
// reaches the reader as written, ready to paste into a shell.
constexpr const char* kUsage =
    "usage: zcsd --listen HOST:PORT --data DIR --keys FILE [--max-age SECONDS] [--quota SIZE]\n"
    "            [--log FILE] [--max-connections N] [--max-connections-per-address N]\n"
    "       zcsd --listen HOST:PORT --s3-endpoint URL --s3-bucket NAME --keys FILE [...]\n"
    "\n"
    "Serves the storage requests of Glyphor over HTTP: signed PUT, GET (with byte ranges),\n"
    "HEAD and DELETE of objects in buckets, kept as files under DIR or in an S3 bucket.\n"
    "\n"
    "  --listen HOST:PORT  address to serve on, e.g. 127.0.0.1:8471 (loopback: this machine\n"
    "                      only) or the machine's local-network address; PORT 0 takes any\n"
    "                      free port. The first line on standard output names the address:\n"
    "                      \"zcsd listening on HOST:PORT\"\n"
    "  --data DIR          folder of the buckets (created, mode 0700, when missing)\n"
    "  --keys FILE         one access_key:secret_key pair per line; '#' starts a comment.\n"
    "                      Beyond loopback, the key pair shipped with Glyphor is refused:\n"
    "                      anyone can read it. Make a pair of your own, for example\n"
    "                        umask 077; printf '%s:%s\\n' \"$(openssl rand -hex 12)\" \\\n"
    "                            \"$(openssl rand -hex 24)\" > FILE\n"
    "  --max-age SECONDS   serve no object older than this, and sweep such objects away\n"
    "  --quota SIZE        the bytes all objects may hold together (default 1G); a number,\n"
    "                      optionally followed by K, M, G or T (powers of 1024). An upload\n"
    "                      that would pass it is answered 507 and stores nothing\n"
    "  --log FILE          append the request log to FILE (created with mode 0600) instead\n"
    "                      of standard error\n"
    "  --max-connections N              connections served at once (default 64)\n"
    "  --max-connections-per-address N  of them from one client address (default 16)\n";
// After the S3 store's options.
constexpr const char* kUsageEnd =
    "  --help              show this text\n"
    "\n"
    "Each request is logged as one line: time, method, bucket, object, status, bytes; never a\n"
    "key or a signature. SIGINT or SIGTERM stops the service. Exit status: 0 stopped, 1 could\n"
    "not start, 2 wrong usage.\n";

// An empty string or an unset optional means the option was not given; the defaults of
// ServiceOptions and ServiceLimits then stay as they are, and main copies over only what is set.
struct Arguments {
    std::string listen;
    std::string data;
    std::string keys;
    std::string log;
    std::optional<long long> maxAgeSeconds;
    std::optional<std::uint64_t> quotaBytes;
    std::optional<std::size_t> maxConnections;
    std::optional<std::size_t> maxPerAddress;
    glyphor::zcsd::S3Arguments s3;
};

// The S3 store's lines go between the general options and the closing text, so --help reads as one
// list.
void printUsage(FILE* out) {
    std::fputs(kUsage, out);
    std::fputs(glyphor::zcsd::kS3Usage, out);
    std::fputs(kUsageEnd, out);
}

// Returns 2, the exit status the usage text promises for wrong usage, so each caller can return
// its result straight from main.
int usageError(const std::string& message) {
    std::fprintf(stderr, "zcsd: %s\n", message.c_str());
    printUsage(stderr);
    return 2;
}

// The port follows the last colon, so IPv6 literals keep their own colons: "[::1]:8471" gives host
// "[::1]", stripped to "::1", and port 8471. A text with no colon, or one that starts with it (no
// host), is refused; port 0 passes and asks for any free port.
bool splitAddress(const std::string& text, std::string& host, int& port) {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) {
        return false;
    }
    host = text.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    const std::optional<std::uint64_t> number =
        glyphor::platform::parseNumber<std::uint64_t>(std::string_view(text).substr(colon + 1));
    if (!number || *number > 65535) {
        return false;
    }
    port = static_cast<int>(*number);
    return true;
}

// "1073741824", "512M", "1g": bytes; nullopt when it is not a size of at least one byte.
std::optional<std::uint64_t> parseSize(std::string_view text) {
    // The suffix becomes a shift: "512M" gives shift 20 and number 512, so 512 << 20 = 536870912
    // bytes. A plain number keeps shift 0 and its last character.
    unsigned shift = 0;
    if (!text.empty()) {
        switch (text.back()) {
        case 'k':
        case 'K':
            shift = 10;
            break;
        case 'm':
        case 'M':
            shift = 20;
            break;
        case 'g':
        case 'G':
            shift = 30;
            break;
        case 't':
        case 'T':
            shift = 40;
            break;
        default:
            break;
        }
    }
    if (shift > 0) {
        text.remove_suffix(1);
    }
    const std::optional<std::uint64_t> number = glyphor::platform::parseNumber<std::uint64_t>(text);
    // Refusing numbers above UINT64_MAX >> shift means the shift below never drops bits; zero is
    // refused because a quota of nothing stores nothing.
    if (!number || *number == 0 || *number > (UINT64_MAX >> shift)) {
        return std::nullopt;
    }
    return *number << shift;
}

// A connection count from 1 to 4096; zero and larger numbers give nullopt, which the caller turns
// into a usage error.
std::optional<std::size_t> parseCount(std::string_view text) {
    const std::optional<std::uint64_t> number = glyphor::platform::parseNumber<std::uint64_t>(text);
    if (!number || *number == 0 || *number > 4096) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(*number);
}

// Values start at 1, so no option returns 0, and they end at kS3Option + 3 = 13, below ':' and
// 'h', which getopt_long also returns; the switch in parseArguments needs all of them distinct.
enum Option {
    kListen = 1,
    kData,
    kKeys,
    kMaxAge,
    kQuota,
    kLog,
    kMaxConnections,
    kMaxPerAddress,
    kHelp,
    kS3Option, // the S3 store's, one value each after it (kS3OptionNames)
};

// getopt_long needs the all-null entry at the end; each S3 option's val is kS3Option plus its
// index in kS3OptionNames.
constexpr option kOptions[] = {
    {"listen", required_argument, nullptr, kListen},
    {"data", required_argument, nullptr, kData},
    {"keys", required_argument, nullptr, kKeys},
    {"max-age", required_argument, nullptr, kMaxAge},
    {"quota", required_argument, nullptr, kQuota},
    {"log", required_argument, nullptr, kLog},
    {"max-connections", required_argument, nullptr, kMaxConnections},
    {"max-connections-per-address", required_argument, nullptr, kMaxPerAddress},
    {"help", no_argument, nullptr, kHelp},
    {glyphor::zcsd::kS3OptionNames[0], required_argument, nullptr, kS3Option + 0},
    {glyphor::zcsd::kS3OptionNames[1], required_argument, nullptr, kS3Option + 1},
    {glyphor::zcsd::kS3OptionNames[2], required_argument, nullptr, kS3Option + 2},
    {glyphor::zcsd::kS3OptionNames[3], required_argument, nullptr, kS3Option + 3},
    {nullptr, 0, nullptr, 0},
};
// Ties the four S3 entries above, and the four cases in parseArguments, to the length of
// kS3OptionNames.
static_assert(glyphor::zcsd::kS3OptionNames.size() == 4);

// Maps a getopt_long value back to its long name, for messages and for setS3Option, which takes
// the name without "--". The terminating entry is skipped by its null name; a value no entry has
// gives the generic text.
const char* optionName(int value) {
    for (const option& o : kOptions) {
        if (o.val == value && o.name != nullptr) {
            return o.name;
        }
    }
    return "an option";
}

// Reads the command line into ARGS; returns the exit status when the program should end now.
std::optional<int> parseArguments(int argc, char** argv, Arguments& args) {
    opterr = 0; // the messages below name the option and end with the usage
    for (;;) {
        // The leading ':' makes a missing value come back as ':' rather than '?', so it is told
        // apart from an unknown option; 'h' lets -h work like --help.
        const int chosen = ::getopt_long(argc, argv, ":h", kOptions, nullptr);
        if (chosen == -1) {
            break;
        }
        // optarg is null for --help and -h, which take no value.
        const std::string value = optarg != nullptr ? optarg : "";
        switch (chosen) {
        case kHelp:
        case 'h':
            printUsage(stdout);
            return 0;
        case kListen:
            args.listen = value;
            break;
        case kData:
            args.data = value;
            break;
        case kKeys:
            args.keys = value;
            break;
        case kLog:
            args.log = value;
            break;
        case kMaxAge: {
            const std::optional<std::uint64_t> seconds =
                glyphor::platform::parseNumber<std::uint64_t>(value);
            // The upper bound, 100 years or 3153600000 seconds, keeps the value well within long
            // long and the chrono conversions made from it later.
            if (!seconds || *seconds == 0 || *seconds > 100ull * 365 * 24 * 3600) {
                return usageError("--max-age takes a whole number of seconds, at least 1");
            }
            args.maxAgeSeconds = static_cast<long long>(*seconds);
            break;
        }
        case kQuota:
            args.quotaBytes = parseSize(value);
            if (!args.quotaBytes) {
                return usageError("--quota takes a size such as 1073741824, 512M or 1G");
            }
            break;
        case kMaxConnections:
        case kMaxPerAddress: {
            const std::optional<std::size_t> count = parseCount(value);
            if (!count) {
                return usageError(std::string("--") + optionName(chosen) +
                                  " takes a whole number from 1 to 4096");
            }
            (chosen == kMaxConnections ? args.maxConnections : args.maxPerAddress) = count;
            break;
        }
        case kS3Option + 0:
        case kS3Option + 1:
        case kS3Option + 2:
        case kS3Option + 3:
            // setS3Option gets the bare name from optionName; a non-empty result is the reason the
            // value was refused.
            if (auto wrong = glyphor::zcsd::setS3Option(args.s3, optionName(chosen), value)) {
                return usageError(*wrong);
            }
            break;
        case ':':
            // After ':' optopt holds the val of the option that lacked its value, so optionName
            // can name it.
            return usageError(std::string("--") + optionName(optopt) + " needs a value");
        default: {
            // argv[optind - 1] is the word just read; cutting at '=' reports "--bogus=1" as
            // "unknown option --bogus" without echoing the value.
            const std::string word = argv[optind - 1];
            return usageError("unknown option " + word.substr(0, word.find('=')));
        }
        }
    }
    // Any word left over is not an option; zcsd takes no positional arguments.
    if (optind < argc) {
        return usageError(std::string("unexpected ") + argv[optind]);
    }
    // The S3 options replace --data; a command line that keeps both (a wrapper adding the S3
    // options to a fixed one) is served from the S3 store, and says so.
    if (!args.data.empty() && args.s3.chosen()) {
        std::fprintf(stderr,
                     "zcsd: warning: --data %s is not used: the --s3 options choose the "
                     "S3 store\n",
                     args.data.c_str());
    }
    // The S3 options stand in for --data, so either one store or the other must be chosen.
    if (args.listen.empty() || (args.data.empty() && !args.s3.chosen()) || args.keys.empty()) {
        return usageError("--listen, --data (or --s3-endpoint and --s3-bucket) and --keys are "
                          "required");
    }
    return std::nullopt;
}

// Opens FILE for appending the log: created with mode 0600, or an existing regular file of
// ours, whose mode loses any access by others (it names every object). -1 with a message on
// failure.
int openLog(const std::string& file) {
    struct stat st {};
    // lstat sees a symlink itself, so a link at the path is refused here; a path that does not
    // exist yet passes on to be created.
    if (::lstat(file.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        std::fprintf(stderr, "zcsd: the log %s is not a regular file\n", file.c_str());
        return -1;
    }
    // O_NOFOLLOW refuses a symlink put in place since the lstat; O_NONBLOCK keeps open from
    // waiting on a FIFO with no reader, and the fstat below then refuses whatever non-regular file
    // was opened.
    const int fd = ::open(
        file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::fprintf(stderr, "zcsd: cannot open the log %s: %s\n", file.c_str(),
                     std::strerror(errno));
        return -1;
    }
    // Checked again on what was opened: the path may have changed in between.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        std::fprintf(stderr, "zcsd: the log %s is not a regular file\n", file.c_str());
        ::close(fd);
        return -1;
    }
    // Keeps only the owner's read and write bits: 0644 becomes 0600. fchmod fails on a file of
    // another owner, and the log is then refused.
    if ((st.st_mode & 077) != 0 && ::fchmod(fd, st.st_mode & 0600) != 0) {
        std::fprintf(stderr, "zcsd: cannot make the log %s private: %s\n", file.c_str(),
                     std::strerror(errno));
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, O_WRONLY | O_APPEND);
    return fd;
}

// The folder store (and what it tidied), or the S3 store when its options were given; the
// reason on standard error and nullptr when it cannot be had.
std::unique_ptr<glyphor::zcsd::ObjectStore>
openStore(const Arguments& args, std::optional<glyphor::zcsd::FolderStore::Tidied>& tidied) {
    // When any S3 option was given, the S3 store is used and --data is ignored, as parseArguments
    // warned.
    if (args.s3.chosen()) {
        const std::optional<std::chrono::seconds> maxAge =
            args.maxAgeSeconds ? std::optional(std::chrono::seconds(*args.maxAgeSeconds))
                               : std::nullopt;
        auto store = glyphor::zcsd::openS3Store(
            args.s3, maxAge, glyphor::zcsd::processEnvironment(), [](std::string_view line) {
                std::fprintf(stderr, "zcsd: %.*s\n", static_cast<int>(line.size()), line.data());
            });
        if (!store) {
            std::fprintf(stderr, "zcsd: cannot use the S3 store: %s\n",
                         store.error().message.c_str());
            return nullptr;
        }
        return std::move(*store);
    }
    // The folder store is opened before its mode is checked, so a folder it had to create is
    // looked at too.
    auto store = glyphor::zcsd::FolderStore::open(args.data);
    if (!store) {
        std::fprintf(stderr, "zcsd: cannot use the data folder: %s\n",
                     store.error().message.c_str());
        return nullptr;
    }
    struct stat st {};
    if (::stat(args.data.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
        std::fprintf(stderr, "zcsd: warning: %s can be entered by other users (chmod 700 it)\n",
                     args.data.c_str());
    }
    // Only the folder store reports what it tidied; after the S3 store, TIDIED stays empty and
    // main says nothing.
    tidied = (*store)->tidied();
    return std::move(*store);
}

} // namespace

int main(int argc, char** argv) {
    Arguments args;
    // A status means --help was shown (0) or the command line was wrong (2).
    if (const std::optional<int> status = parseArguments(argc, argv, args)) {
        return *status;
    }

    glyphor::zcsd::ServiceOptions options;
    if (!splitAddress(args.listen, options.host, options.port)) {
        return usageError("--listen takes HOST:PORT, e.g. 127.0.0.1:8471");
    }
    glyphor::zcsd::ServiceLimits& limits = options.limits;
    if (args.quotaBytes) {
        limits.maxStoredBytes = *args.quotaBytes;
    }
    // Lowering --max-connections alone pulls the per-address limit down with it: --max-connections
    // 8 gives min(16, 8) = 8 per address.
    if (args.maxConnections) {
        limits.maxConnections = *args.maxConnections;
        limits.maxConnectionsPerAddress =
            std::min(limits.maxConnectionsPerAddress, limits.maxConnections);
    }
    if (args.maxPerAddress) {
        // Checked against maxConnections as already set, so against 64 when --max-connections was
        // not given.
        if (*args.maxPerAddress > limits.maxConnections) {
            return usageError("--max-connections-per-address cannot exceed --max-connections");
        }
        limits.maxConnectionsPerAddress = *args.maxPerAddress;
    }

    glyphor::Result<glyphor::zcsd::KeyRing> keys = glyphor::zcsd::KeyRing::load(args.keys);
    if (!keys) {
        std::fprintf(stderr, "zcsd: cannot use the keys: %s\n", keys.error().message.c_str());
        return 1;
    }
    struct stat st {};
    // The key file's mode is checked after it loaded, so a file that could not be read has already
    // ended the program; a readable but shared file only draws a warning.
    if (::stat(args.keys.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
        std::fprintf(stderr, "zcsd: warning: %s can be read by other users (chmod 600 it)\n",
                     args.keys.c_str());
    }
    // A host that cannot be resolved ends the program here, before the key check depends on the
    // answer.
    const glyphor::Result<bool> loopback = glyphor::zcsd::isLoopbackHost(options.host);
    if (!loopback) {
        std::fprintf(stderr, "zcsd: cannot listen on %s: %s\n", args.listen.c_str(),
                     loopback.error().message.c_str());
        return 1;
    }
    if (!*loopback && keys->holdsSecret(glyphor::protocol::kShippedSecretKey)) {
        std::fprintf(stderr,
                     "zcsd: refusing to serve on %s: the key file %s holds the key pair shipped "
                     "with Glyphor, which anyone can read, so anyone on the network could read, "
                     "replace and delete every page. Serve on loopback (127.0.0.1), or put a key "
                     "pair of your own into the key file and the program's \"debugset.ini\" "
                     "(see zcsd --help)\n",
                     args.listen.c_str(), args.keys.c_str());
        return 1;
    }
    options.keys = std::move(*keys);
    if (args.maxAgeSeconds) {
        options.maxAge = std::chrono::seconds(*args.maxAgeSeconds);
    }
    // The log is opened before the store and service, so a bad log path stops the program before
    // anything starts.
    const int logFd = args.log.empty() ? -1 : openLog(args.log);
    if (!args.log.empty() && logFd < 0) {
        return 1;
    }
    std::optional<glyphor::zcsd::FolderStore::Tidied> tidied;
    std::unique_ptr<glyphor::zcsd::ObjectStore> store = openStore(args, tidied);
    if (!store) {
        return 1;
    }

    // Every thread started from here on inherits the blocked signals; only sigwait takes them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // Blocked in the main thread before Service::start, so every service thread inherits the mask
    // and the sigwait below is the only place these signals land.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // A write to a connection the client closed then fails with EPIPE instead of ending the whole
    // process.
    std::signal(SIGPIPE, SIG_IGN);

    // Copied because OPTIONS is moved into Service::start on the next line.
    const std::string host = options.host;
    auto service = glyphor::zcsd::Service::start(std::move(options), std::move(store));
    if (!service) {
        std::fprintf(stderr, "zcsd: %s\n", service.error().message.c_str());
        return 1;
    }
    // From here on everything said goes to the log; what kept the service from starting was
    // said where its caller looks first.
    if (logFd >= 0) {
        ::dup2(logFd, STDERR_FILENO);
        ::close(logFd);
    }
    // Reported after the redirection above, so this reaches the log when one was given.
    if (tidied && (tidied->temporaryFiles > 0 || tidied->indexEntries > 0)) {
        std::fprintf(stderr,
                     "zcsd: tidied the data folder: %zu temporary files of uploads cut short, "
                     "%zu index entries of objects that are gone\n",
                     tidied->temporaryFiles, tidied->indexEntries);
    }
    // splitAddress stripped the brackets of an IPv6 literal; a colon in the host shows it is one,
    // and the brackets go back so the printed address can be split again.
    const bool ipv6 = host.find(':') != std::string::npos;
    // The port comes from the service, so with port 0 the line names the port actually bound.
    std::printf("zcsd listening on %s%s%s:%d\n", ipv6 ? "[" : "", host.c_str(), ipv6 ? "]" : "",
                (*service)->port());
    // Standard output may be a pipe and fully buffered; flushing lets a caller waiting for this
    // first line read it at once.
    std::fflush(stdout);

    int signal = 0;
    // Waits here until SIGINT or SIGTERM arrives; both stay blocked, so neither ends the process
    // by default.
    sigwait(&stopSignals, &signal);
    std::fprintf(stderr, "zcsd: stopping (%s)\n", signal == SIGINT ? "SIGINT" : "SIGTERM");
    (*service)->stop();
    // Reached only after stop() has ended every service thread, giving exit status 0.
    return 0;
}
