/*
 * Splits an HTTP request target into a percent-decoded bucket, an object path and an ordered list
 * of query parameters, and looks parameters up by name. The query keeps repeated names in their
 * order. count and single together let a caller tell an absent parameter from a repeated one.
 */
#include "glyphor/zcsd/request_target.h"

#include "glyphor/platform/text.h"

namespace glyphor::zcsd {

std::size_t RequestTarget::count(std::string_view name) const {
    std::size_t n = 0;
    for (const QueryParam& param : query) {
        n += param.name == name ? 1 : 0;
    }
    return n;
}

// Null both when NAME is absent and when it appears more than once; only a single occurrence
// yields its value, which points into this target.
std::optional<std::string_view> RequestTarget::single(std::string_view name) const {
    const QueryParam* found = nullptr;
    for (const QueryParam& param : query) {
        if (param.name == name) {
            if (found != nullptr) {
                return std::nullopt;
            }
            found = &param;
        }
    }
    if (found == nullptr) {
        return std::nullopt;
    }
    return std::string_view(found->value);
}

Result<RequestTarget> parseRequestTarget(std::string_view target) {
    // A proxy may forward the absolute form; only the path and query matter here.
    for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
        if (target.substr(0, scheme.size()) == scheme) {
            const std::size_t pathStart = target.find('/', scheme.size());
            target = pathStart == std::string_view::npos ? std::string_view("/")
                                                         : target.substr(pathStart);
            break;
        }
    }
    if (target.empty() || target.front() != '/') {
        return makeError("the request target is not a path");
    }
    const std::size_t queryStart = target.find('?');
    const std::string_view path = target.substr(0, queryStart);
    std::string_view query =
        queryStart == std::string_view::npos ? std::string_view() : target.substr(queryStart + 1);

    RequestTarget result;
    const std::string_view rest = path.substr(1);
    const std::size_t slash = rest.find('/');
    // The path is split before it is decoded, so an escaped '%2F' stays inside the bucket name.
    // '/b/a/c' gives bucket 'b' and object '/a/c'; '/b' gives object '/', and so does '/', with an
    // empty bucket.
    const std::string_view rawBucket = rest.substr(0, slash);
    const std::string_view rawObject =
        slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    std::optional<std::string> bucket = platform::percentDecode(rawBucket);
    std::optional<std::string> object = platform::percentDecode(rawObject);
    if (!bucket || !object) {
        return makeError("the path holds a broken %-escape");
    }
    result.bucket = std::move(*bucket);
    // The object always starts with '/', even when the path names only a bucket.
    result.object = "/" + *object;

    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view item = query.substr(0, amp);
        query.remove_prefix(amp == std::string_view::npos ? query.size() : amp + 1);
        // Empty items, as in 'a=1&&b=2' or after a trailing '&', are skipped.
        if (item.empty()) {
            continue;
        }
        const std::size_t eq = item.find('=');
        std::optional<std::string> name = platform::percentDecode(item.substr(0, eq));
        // An item without '=' gets an empty value: 'list' gives name 'list' and value ''.
        std::optional<std::string> value = platform::percentDecode(
            eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1));
        if (!name || !value) {
            return makeError("the query holds a broken %-escape");
        }
        result.query.push_back(QueryParam{std::move(*name), std::move(*value)});
    }
    return result;
}

} // namespace glyphor::zcsd
