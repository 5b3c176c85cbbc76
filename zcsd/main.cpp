// zcsd: the local storage service. Serves signed PUT, GET, HEAD and DELETE of objects in
// buckets, keeping them as files under one data folder.
#include "glyphor/platform/text.h"
#include "glyphor/zcsd/folder_store.h"
#include "glyphor/zcsd/keys.h"
#include "glyphor/zcsd/s3_options.h"
#include "glyphor/zcsd/service.h"
#include "service_p.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <pthread.h>
#include <string>
#include <string_view>
#include <sys/stat.h>

namespace {

constexpr const char* kUsage =
    "usage: zcsd --listen HOST:PORT --data DIR --keys FILE [--max-age SECONDS]\n"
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
    "  --keys FILE         one access_key:secret_key pair per line; '#' starts a comment\n"
    "  --max-age SECONDS   serve no object older than this, and sweep such objects away\n";
// After the S3 store's options.
constexpr const char* kUsageEnd =
    "  --help              show this text\n"
    "\n"
    "Each request is logged to standard error as one line: time, method, bucket, object,\n"
    "status, bytes. SIGINT or SIGTERM stops the service. Exit status: 0 stopped, 1 could not\n"
    "start, 2 wrong usage.\n";

struct Arguments {
    std::string listen;
    std::string data;
    std::string keys;
    std::optional<long long> maxAgeSeconds;
    glyphor::zcsd::S3Arguments s3;
};

void printUsage(FILE* out) {
    std::fputs(kUsage, out);
    std::fputs(glyphor::zcsd::kS3Usage, out);
    std::fputs(kUsageEnd, out);
}

int usageError(const std::string& message) {
    std::fprintf(stderr, "zcsd: %s\n", message.c_str());
    printUsage(stderr);
    return 2;
}

// The folder store, or the S3 store when its options were given; the reason on standard error
// and nullptr when it cannot be had.
std::unique_ptr<glyphor::zcsd::ObjectStore> openStore(const Arguments& args) {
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
    auto store = glyphor::zcsd::FolderStore::open(args.data);
    if (!store) {
        std::fprintf(stderr, "zcsd: cannot use the data folder: %s\n",
                     store.error().message.c_str());
        return nullptr;
    }
    return std::move(*store);
}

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

} // namespace

int main(int argc, char** argv) {
    Arguments args;
    for (int i = 1; i < argc; ++i) {
        std::string word = argv[i];
        if (word == "--help" || word == "-h") {
            printUsage(stdout);
            return 0;
        }
        std::string value;
        const std::size_t eq = word.find('=');
        const bool inlineValue = word.rfind("--", 0) == 0 && eq != std::string::npos;
        if (inlineValue) {
            value = word.substr(eq + 1);
            word = word.substr(0, eq);
        }
        if (word != "--listen" && word != "--data" && word != "--keys" && word != "--max-age" &&
            !glyphor::zcsd::isS3Option(word)) {
            return usageError(word.rfind("--", 0) == 0 ? "unknown option " + word
                                                       : "unexpected " + word);
        }
        if (!inlineValue) {
            if (i + 1 >= argc) {
                return usageError(word + " needs a value");
            }
            value = argv[++i];
        }
        if (glyphor::zcsd::isS3Option(word)) {
            if (auto wrong = glyphor::zcsd::setS3Option(args.s3, word, value)) {
                return usageError(*wrong);
            }
        } else if (word == "--listen") {
            args.listen = value;
        } else if (word == "--data") {
            args.data = value;
        } else if (word == "--keys") {
            args.keys = value;
        } else {
            const std::optional<std::uint64_t> seconds =
                glyphor::platform::parseNumber<std::uint64_t>(value);
            if (!seconds || *seconds == 0 || *seconds > 100ull * 365 * 24 * 3600) {
                return usageError("--max-age takes a whole number of seconds, at least 1");
            }
            args.maxAgeSeconds = static_cast<long long>(*seconds);
        }
    }
    // The S3 options replace --data; a command line that keeps both (a wrapper adding the S3
    // options to a fixed one) is served from the S3 store, and says so.
    if (!args.data.empty() && args.s3.chosen()) {
        std::fprintf(stderr,
                     "zcsd: warning: --data %s is not used: the --s3 options choose the "
                     "S3 store\n",
                     args.data.c_str());
    }
    if (args.listen.empty() || (args.data.empty() && !args.s3.chosen()) || args.keys.empty()) {
        return usageError("--listen, --data (or --s3-endpoint and --s3-bucket) and --keys are "
                          "required");
    }

    glyphor::zcsd::ServiceOptions options;
    if (!splitAddress(args.listen, options.host, options.port)) {
        return usageError("--listen takes HOST:PORT, e.g. 127.0.0.1:8471");
    }
    glyphor::Result<glyphor::zcsd::KeyRing> keys = glyphor::zcsd::KeyRing::load(args.keys);
    if (!keys) {
        std::fprintf(stderr, "zcsd: cannot use the keys: %s\n", keys.error().message.c_str());
        return 1;
    }
    struct stat st {};
    if (::stat(args.keys.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
        std::fprintf(stderr, "zcsd: warning: %s can be read by other users (chmod 600 it)\n",
                     args.keys.c_str());
    }
    options.keys = std::move(*keys);
    if (args.maxAgeSeconds) {
        options.maxAge = std::chrono::seconds(*args.maxAgeSeconds);
    }
    std::unique_ptr<glyphor::zcsd::ObjectStore> store = openStore(args);
    if (!store) {
        return 1;
    }

    // Every thread started from here on inherits the blocked signals; only sigwait takes them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    const std::string host = options.host;
    auto service = glyphor::zcsd::Service::start(std::move(options), std::move(store));
    if (!service) {
        std::fprintf(stderr, "zcsd: %s\n", service.error().message.c_str());
        return 1;
    }
    const bool ipv6 = host.find(':') != std::string::npos;
    std::printf("zcsd listening on %s%s%s:%d\n", ipv6 ? "[" : "", host.c_str(), ipv6 ? "]" : "",
                (*service)->port());
    std::fflush(stdout);

    int signal = 0;
    sigwait(&stopSignals, &signal);
    std::fprintf(stderr, "zcsd: stopping (%s)\n", signal == SIGINT ? "SIGINT" : "SIGTERM");
    (*service)->stop();
    return 0;
}
