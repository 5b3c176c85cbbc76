#pragma once

// The Ceph cluster that the tests labelled ceph share, one per ctest run (tests/s3/CMakeLists.txt):
// its S3 endpoint and keys, from the env file that scripts/ceph_cluster.sh wrote and that
// GLYPHOR_CEPH_ENV names. A binary made with glyphor_add_tests(NAME ... CEPH) gets both the
// variable and the fixture that starts the cluster first. In a test:
//
//     GLYPHOR_CEPH_S3(s3); // skipped without root (no cluster can run); fails without one
//     std::string url = s3.endpoint + "/" + bucket + "/" + key; // path-style buckets
//
// Every signed request needs the header x-amz-content-sha256 (libcurl 7.88 does not add it), and
// a sub-resource without a value needs its "=" (?lifecycle=), or the signature does not match.
// The cluster is shared: a test uses buckets of its own name and deletes what it made. The
// gateway makes a lifecycle pass every 2 s, in which a rule of one day expires objects older
// than 2 s; `radosgw-admin -c <cephConf> lc process` makes one at once.

#include "glyphor/platform/file_io.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>

namespace glyphor::testing {

struct CephS3 {
    std::string accessKey;
    std::string secretKey;
    std::string region;   // for the scope of a signature
    std::string endpoint; // http://127.0.0.1:PORT
    std::string cephConf; // the cluster's configuration, for radosgw-admin -c
};

struct CephS3Lookup {
    std::optional<CephS3> s3;
    bool skip = false; // not root: the cluster cannot run here
    std::string reason;
};

namespace detail {

// The KEY=VALUE lines of the env file; nothing when one of the five is missing or empty.
inline std::optional<CephS3> parseCephEnv(std::string_view text) {
    CephS3 s3;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) {
            continue;
        }
        const std::string_view key = line.substr(0, equals);
        const std::string value(line.substr(equals + 1));
        if (key == "AWS_ACCESS_KEY_ID") {
            s3.accessKey = value;
        } else if (key == "AWS_SECRET_ACCESS_KEY") {
            s3.secretKey = value;
        } else if (key == "AWS_REGION") {
            s3.region = value;
        } else if (key == "S3_ENDPOINT") {
            s3.endpoint = value;
        } else if (key == "CEPH_CONF") {
            s3.cephConf = value;
        }
    }
    if (s3.accessKey.empty() || s3.secretKey.empty() || s3.region.empty() || s3.endpoint.empty() ||
        s3.cephConf.empty()) {
        return std::nullopt;
    }
    return s3;
}

} // namespace detail

inline CephS3Lookup findCephS3() {
    CephS3Lookup result;
    if (::geteuid() != 0) {
        result.skip = true;
        result.reason = "the Ceph cluster needs root";
        return result;
    }
    const char* path = std::getenv("GLYPHOR_CEPH_ENV");
    if (path == nullptr || *path == '\0') {
        result.reason = "GLYPHOR_CEPH_ENV is not set: run this test through ctest, which starts "
                        "the cluster (test ceph_cluster_start)";
        return result;
    }
    const Result<std::string> file = platform::readRegularFile(path, 4096);
    if (!file) {
        result.reason = file.error().message + " (did the test ceph_cluster_start pass?)";
        return result;
    }
    result.s3 = detail::parseCephEnv(*file);
    if (!result.s3) {
        result.reason = std::string(path) + " lacks one of the five settings";
    }
    return result;
}

} // namespace glyphor::testing

// In a test body: NAME becomes the cluster's CephS3, or the test is skipped (no root) or fails.
#define GLYPHOR_CEPH_S3(name)                                                                      \
    const ::glyphor::testing::CephS3Lookup name##Lookup = ::glyphor::testing::findCephS3();        \
    if (name##Lookup.skip) {                                                                       \
        GTEST_SKIP() << name##Lookup.reason;                                                       \
    }                                                                                              \
    ASSERT_TRUE(name##Lookup.s3.has_value()) << name##Lookup.reason;                               \
    const ::glyphor::testing::CephS3& name = *name##Lookup.s3
