#pragma once

#include "glyphor/base/result.h"
#include "glyphor/zcsd/s3_store.h"

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// zcsd's command-line options for the S3 store, apart from the rest of its options so that any
// option parser can take them: a parser hands each of these options' values to setS3Option and,
// once all are read, builds the store with openS3Store. Keys never come from the command line
// (every local user can read it): they come from AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY, or
// from a file of mode 0600 that --s3-credentials names.
namespace glyphor::zcsd {

struct S3Arguments {
    std::string endpoint;        // --s3-endpoint URL
    std::string bucket;          // --s3-bucket NAME
    std::string region;          // --s3-region NAME (else AWS_REGION, else us-east-1)
    std::string credentialsFile; // --s3-credentials FILE (else the environment)

    // Whether any S3 option was given, so the S3 store is the one asked for.
    bool chosen() const {
        return !endpoint.empty() || !bucket.empty() || !region.empty() || !credentialsFile.empty();
    }
};

// The options' names without their leading "--", each taking one value.
inline constexpr std::array<const char*, 4> kS3OptionNames = {"s3-endpoint", "s3-bucket",
                                                              "s3-region", "s3-credentials"};

// The lines of --help that describe them.
extern const char* const kS3Usage;

// Whether NAME ("--s3-bucket" or "s3-bucket") is one of them.
[[nodiscard]] bool isS3Option(std::string_view name);

// Records VALUE for the option NAME (as isS3Option takes it); the reason when VALUE is empty or
// NAME is none of them.
[[nodiscard]] std::optional<std::string> setS3Option(S3Arguments& args, std::string_view name,
                                                     std::string value);

// Reads KEY from the environment (a parameter, so tests need not change the process's own).
using EnvironmentLookup = std::function<std::optional<std::string>(const char* key)>;
EnvironmentLookup processEnvironment();

// The keys of FILE, KEY=VALUE lines as a shell or systemd's EnvironmentFile reads them
// (AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY, optionally AWS_REGION; other lines, blank lines
// and '#' comments are passed over; a value may be in single or double quotes). FILE must be a
// regular file that only its owner may read or write (mode 0600 or 0400).
struct S3CredentialsFile {
    S3Credentials credentials;
    std::string region; // empty when the file names none
};
[[nodiscard]] Result<S3CredentialsFile> readS3Credentials(const std::string& file);

// The store ARGS ask for, with MAX_AGE for its lifecycle rule; LOG receives its warnings. Fails
// with a message fit for standard error (never holding a key) when an option is missing or
// wrong, the keys cannot be had, or the bucket cannot be reached.
[[nodiscard]] Result<std::unique_ptr<S3Store>>
openS3Store(const S3Arguments& args, std::optional<std::chrono::seconds> maxAge,
            const EnvironmentLookup& environment, std::function<void(std::string_view)> log);

} // namespace glyphor::zcsd
