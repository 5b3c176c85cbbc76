/*
 * Turns the --s3-* command-line options and the environment into the settings of an S3Store, then
 * opens it. setS3Option fills S3Arguments one option at a time. openS3Store then checks that
 * endpoint and bucket were both given and takes the keys from a credentials file through
 * readS3Credentials, or else from two environment variables through an EnvironmentLookup. It picks
 * the region and hands everything to S3Store::open. The environment arrives as a function, so a
 * caller can supply its own lookup in place of processEnvironment.
 */
#include "glyphor/zcsd/s3_options.h"

#include "glyphor/platform/file_io.h"
#include "glyphor/platform/text.h"

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>

namespace glyphor::zcsd {

// The wrapping is done by hand: each continuation line is padded so its text lines up under the
// first description column.
const char* const kS3Usage =
    "  --s3-endpoint URL   keep the objects in an S3-compatible store at URL (http://HOST:PORT\n"
    "                      or https://HOST:PORT; buckets by path) instead of under --data,\n"
    "                      so that several zcsd over the same bucket serve the same objects\n"
    "  --s3-bucket NAME    the S3 bucket that holds every bucket of the service (made when\n"
    "                      missing; zcsd sets its lifecycle rule)\n"
    "  --s3-region NAME    the region signatures name (default: AWS_REGION, else us-east-1)\n"
    "  --s3-credentials FILE  the S3 keys as AWS_ACCESS_KEY_ID=... and\n"
    "                      AWS_SECRET_ACCESS_KEY=... lines, in a file of mode 0600; without\n"
    "                      it, those two environment variables. Never on the command line\n";

namespace {

// Upper bound handed to readBounded for the credentials file, whatever the file's real size.
constexpr std::size_t kMaxCredentialsBytes = 64 * 1024;

// Lets a name be given with or without its leading "--", so "--s3-bucket" and "s3-bucket" compare
// alike; only one pair of dashes is removed.
std::string_view withoutDashes(std::string_view name) {
    if (name.starts_with("--")) {
        name.remove_prefix(2);
    }
    return name;
}

// Strips one pair of matching quotes, single or double, as shell-style files write them: 'abc'
// gives abc, while "abc' keeps both quotes and a lone quote stays as it is.
std::string_view unquoted(std::string_view value) {
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
        value = value.substr(1, value.size() - 2);
    }
    return value;
}

} // namespace

// The comparison is exact, so a prefix or a different letter case does not match any entry of
// kS3OptionNames.
bool isS3Option(std::string_view name) {
    const std::string_view bare = withoutDashes(name);
    return std::any_of(kS3OptionNames.begin(), kS3OptionNames.end(),
                       [&](const char* known) { return bare == known; });
}

// Reports problems as a message instead of storing anything: an unknown name or an empty value is
// refused first, and nullopt means the value was taken. A repeated option overwrites the earlier
// value.
std::optional<std::string> setS3Option(S3Arguments& args, std::string_view name,
                                       std::string value) {
    const std::string_view bare = withoutDashes(name);
    if (!isS3Option(bare)) {
        return "unknown option --" + std::string(bare);
    }
    if (value.empty()) {
        return "--" + std::string(bare) + " needs a value";
    }
    if (bare == "s3-endpoint") {
        args.endpoint = std::move(value);
    } else if (bare == "s3-bucket") {
        args.bucket = std::move(value);
    } else if (bare == "s3-region") {
        args.region = std::move(value);
    } else {
        // Any accepted name that is none of the first three lands here, as the path of the
        // credentials file.
        args.credentialsFile = std::move(value);
    }
    return std::nullopt;
}

// Wraps getenv; a variable that is set but empty counts as unset, so an empty AWS_REGION falls
// through to the next region source in openS3Store.
EnvironmentLookup processEnvironment() {
    return [](const char* key) -> std::optional<std::string> {
        const char* value = std::getenv(key);
        if (value == nullptr || *value == '\0') {
            return std::nullopt;
        }
        return std::string(value);
    };
}

// Reads a dotenv-style key file after checking its permissions on the open descriptor. Any group
// or other bit fails the mode & 077 test: 0600 passes, while 0640 leaves 040 and is refused before
// a byte is read.
Result<S3CredentialsFile> readS3Credentials(const std::string& file) {
    Result<platform::UniqueFd> opened = platform::openRegularFile(file, O_RDONLY);
    if (!opened) {
        return makeError(opened.error().kind,
                         "cannot read the S3 keys from " + file + ": " + opened.error().message);
    }
    struct stat st {};
    if (::fstat(opened->get(), &st) != 0) {
        return makeError("cannot examine " + file);
    }
    if ((st.st_mode & 077) != 0) {
        return makeError(file + " can be read or written by other users: chmod 600 it");
    }
    const Result<std::string> content =
        platform::readBounded(opened->get(), kMaxCredentialsBytes, file);
    if (!content) {
        return makeError(content.error().kind,
                         "cannot read the S3 keys from " + file + ": " + content.error().message);
    }
    S3CredentialsFile out;
    std::string_view text = *content;
    // Lines are split at '\n' and trimmed of spaces, tabs and '\r', so CRLF files parse the same;
    // the last line needs no newline.
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = platform::trimBlanks(text.substr(0, end), " \t\r");
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        // A shell "export " prefix is dropped, so export AWS_REGION=x and AWS_REGION=x mean the
        // same.
        if (line.starts_with("export ")) {
            line = platform::trimBlanks(line.substr(7));
        }
        const std::size_t equals = line.find('=');
        // Blank lines, # comments and lines without '=' are skipped rather than rejected.
        if (line.empty() || line.front() == '#' || equals == std::string_view::npos) {
            continue;
        }
        const std::string_view key = platform::trimBlanks(line.substr(0, equals));
        const std::string value(unquoted(platform::trimBlanks(line.substr(equals + 1))));
        // Other keys are ignored, and when a key repeats its last value wins. Example:
        // AWS_SECRET_ACCESS_KEY = 'k2' stores k2 after trimming and unquoting.
        if (key == "AWS_ACCESS_KEY_ID") {
            out.credentials.accessKey = value;
        } else if (key == "AWS_SECRET_ACCESS_KEY") {
            out.credentials.secretKey = value;
        } else if (key == "AWS_REGION") {
            out.region = value;
        }
    }
    // Both keys must end up non-empty; a region in the file is optional.
    if (out.credentials.accessKey.empty() || out.credentials.secretKey.empty()) {
        return makeError(file + " lacks AWS_ACCESS_KEY_ID=... or AWS_SECRET_ACCESS_KEY=...");
    }
    return out;
}

// maxAge and log pass straight into S3StoreOptions. Only the presence of endpoint and bucket is
// checked here; their form is checked by S3Store::open.
Result<std::unique_ptr<S3Store>> openS3Store(const S3Arguments& args,
                                             std::optional<std::chrono::seconds> maxAge,
                                             const EnvironmentLookup& environment,
                                             std::function<void(std::string_view)> log) {
    if (args.endpoint.empty() || args.bucket.empty()) {
        return makeError("the S3 store needs both --s3-endpoint and --s3-bucket");
    }
    S3StoreOptions options;
    options.endpoint = args.endpoint;
    options.bucket = args.bucket;
    options.maxAge = maxAge;
    options.log = std::move(log);
    std::string fileRegion;
    // A named credentials file is the only key source: when it fails, the environment keys are not
    // tried.
    if (!args.credentialsFile.empty()) {
        Result<S3CredentialsFile> file = readS3Credentials(args.credentialsFile);
        if (!file) {
            return file.error();
        }
        options.credentials = std::move(file->credentials);
        fileRegion = std::move(file->region);
    } else {
        const std::optional<std::string> access = environment("AWS_ACCESS_KEY_ID");
        const std::optional<std::string> secret = environment("AWS_SECRET_ACCESS_KEY");
        if (!access || !secret) {
            return makeError("the S3 store needs its keys: set AWS_ACCESS_KEY_ID and "
                             "AWS_SECRET_ACCESS_KEY, or name a file of mode 0600 holding them "
                             "with --s3-credentials");
        }
        options.credentials = {*access, *secret};
    }
    // Region precedence is --s3-region, then AWS_REGION from the keys file, then the AWS_REGION
    // and AWS_DEFAULT_REGION variables; with none of them options.region keeps its default.
    if (!args.region.empty()) {
        options.region = args.region;
    } else if (!fileRegion.empty()) {
        options.region = fileRegion;
    } else if (std::optional<std::string> region = environment("AWS_REGION")) {
        options.region = *region;
    } else if (std::optional<std::string> fallback = environment("AWS_DEFAULT_REGION")) {
        options.region = *fallback;
    }
    return S3Store::open(std::move(options));
}

} // namespace glyphor::zcsd
