#include "glyphor/zcsd/request_target.h"

namespace glyphor::zcsd {
namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

} // namespace

std::optional<std::string> percentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size()) {
            return std::nullopt;
        }
        const int high = hexValue(text[i + 1]);
        const int low = hexValue(text[i + 2]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

std::size_t RequestTarget::count(std::string_view name) const {
    std::size_t n = 0;
    for (const QueryParam& param : query) {
        n += param.name == name ? 1 : 0;
    }
    return n;
}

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
    const std::string_view rawBucket = rest.substr(0, slash);
    const std::string_view rawObject =
        slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    std::optional<std::string> bucket = percentDecode(rawBucket);
    std::optional<std::string> object = percentDecode(rawObject);
    if (!bucket || !object) {
        return makeError("the path holds a broken %-escape");
    }
    result.bucket = std::move(*bucket);
    result.object = "/" + *object;

    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view item = query.substr(0, amp);
        query.remove_prefix(amp == std::string_view::npos ? query.size() : amp + 1);
        if (item.empty()) {
            continue;
        }
        const std::size_t eq = item.find('=');
        std::optional<std::string> name = percentDecode(item.substr(0, eq));
        std::optional<std::string> value =
            percentDecode(eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1));
        if (!name || !value) {
            return makeError("the query holds a broken %-escape");
        }
        result.query.push_back(QueryParam{std::move(*name), std::move(*value)});
    }
    return result;
}

} // namespace glyphor::zcsd
