#pragma once

#include "glyphor/base/result.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What a request's target names: the bucket, the object and the query parameters.
namespace glyphor::zcsd {

struct QueryParam {
    std::string name;  // percent-decoded
    std::string value; // percent-decoded; '+' stays '+'
};

struct RequestTarget {
    std::string bucket; // percent-decoded; may hold any byte, NUL included
    // "/" followed by the percent-decoded rest of the path, exactly as the client signs it; "/"
    // alone when the path names only a bucket.
    std::string object;
    std::vector<QueryParam> query;

    std::size_t count(std::string_view name) const;
    // The value of NAME when it appears exactly once; nullopt when absent or repeated.
    std::optional<std::string_view> single(std::string_view name) const;
};

// Splits an origin-form target "/BUCKET/OBJECT?QUERY" (an absolute-form "http://host/..." as a
// proxy may send it is accepted too). The bucket ends at the first '/' after the leading one;
// escaped slashes (%2F) belong to the name they are in.
[[nodiscard]] Result<RequestTarget> parseRequestTarget(std::string_view target);

} // namespace glyphor::zcsd
