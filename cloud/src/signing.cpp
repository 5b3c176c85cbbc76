/*
 * Builds signed request addresses for the storage service. generate_url takes the host and keys
 * from the client, letting the options map override each, and fills a signing_record whose flags
 * grow from "MBO" by one letter for each optional field given. It normalises the object path and
 * asks sign_request for the signature. sign_request hands the record to the protocol layer's
 * content builder and signature function, then URL-escapes the base64 result. An unparsable
 * number, an escaped part over kMaxEscapedBytes or a failed signature yields an empty string,
 * which callers treat as failure.
 */
#include "glyphor/cloud/signing.h"

#include "glyphor/cloud/zcs_sdk.h"
#include "glyphor/platform/text.h"
#include "glyphor/protocol/signing.h"

#include <optional>

namespace glyphor::cloud {
namespace {

// A null map means no options. The returned pointer points into the map and is valid only as long
// as that entry.
const std::string* findOption(const zcs_options* options, const std::string& key) {
    if (options == nullptr) {
        return nullptr;
    }
    auto it = options->find(key);
    return it == options->end() ? nullptr : &it->second;
}

// Only the exact text "1" switches an option on, so "true" or "yes" leave it off.
bool optionIsOne(const zcs_options* options, const std::string& key) {
    const std::string* value = findOption(options, key);
    return value != nullptr && *value == "1";
}

// "/" in front, runs of "/" collapsed.
std::string normaliseObject(std::string_view object) {
    // For example, "a//b" becomes "/a/b", "//a" becomes "/a" and "" becomes "/". A trailing slash
    // is kept, so "x/" becomes "/x/".
    std::string result;
    result.reserve(object.size() + 1);
    if (object.empty() || object.front() != '/') {
        result += '/';
    }
    for (char c : object) {
        if (c == '/' && !result.empty() && result.back() == '/') {
            continue;
        }
        result += c;
    }
    return result;
}

} // namespace

std::string url_escape(std::string_view text) {
    return protocol::urlEscape(text);
}

std::string sign_request(const signing_record& record) {
    const std::optional<std::string> content =
        protocol::contentToSign({record.flags, record.method, record.bucket, record.object,
                                 record.time, record.ip, record.size});
    // The protocol layer refuses the record, for example on fields it cannot encode, and the empty
    // result tells generate_url to give up.
    if (!content) {
        return {};
    }
    const std::string base64 = protocol::signatureOf(record.secret_key, *content);
    std::string signature = protocol::urlEscape(base64);
    // An empty base64 text means signing failed. An escaped signature longer than kMaxEscapedBytes
    // is refused like an overlong bucket or path.
    if (base64.empty() || signature.size() > kMaxEscapedBytes) {
        return {};
    }
    return signature;
}

std::string generate_url(const zcs_sdk& client, std::string_view bucket, std::string_view object,
                         std::string_view method, const zcs_options* options) {
    // A ready-made address is returned as it stands: no signing, and none of the other options are
    // applied.
    if (const std::string* diy = findOption(options, "diy_url")) {
        return *diy;
    }
    const std::string* hostOption = findOption(options, "host");
    const std::string* akOption = findOption(options, "ak");
    const std::string* skOption = findOption(options, "sk");
    const std::string& host = hostOption != nullptr ? *hostOption : client.host();

    signing_record record;
    record.access_key = akOption != nullptr ? *akOption : client.access_key();
    record.secret_key = skOption != nullptr ? *skOption : client.secret_key();
    record.flags = "MBO";
    // The same Time text is signed through the T flag and also sent as &time= at the end. With
    // Time, Ip and Size all given, the flags read "MBOTIS".
    const std::string* timeText = findOption(options, "Time");
    if (timeText != nullptr) {
        const auto time = platform::parseNumber<std::int64_t>(*timeText);
        if (!time) {
            return {};
        }
        record.flags += 'T';
        record.time = *time;
    }
    if (const std::string* ip = findOption(options, "Ip")) {
        record.flags += 'I';
        record.ip = *ip;
    }
    if (const std::string* sizeText = findOption(options, "Size")) {
        const auto size = platform::parseNumber<std::int64_t>(*sizeText);
        if (!size) {
            return {};
        }
        record.flags += 'S';
        record.size = *size;
    }
    record.method = method;
    record.bucket = bucket;
    record.object = normaliseObject(object);

    const std::string escapedBucket = url_escape(bucket);
    // The object "/" gives an empty path, so the address ends in "bucket/". Otherwise the leading
    // slash is dropped before escaping, because the bucket's separator supplies it.
    const std::string escapedPath = record.object == "/"
                                        ? std::string()
                                        : url_escape(std::string_view(record.object).substr(1));
    if (escapedBucket.size() > kMaxEscapedBytes || escapedPath.size() > kMaxEscapedBytes) {
        return {};
    }
    const std::string signature = sign_request(record);
    if (signature.empty()) {
        return {};
    }

    std::string url = optionIsOne(options, "https") ? "https://" : "http://";
    url += host;
    if (host.empty() || host.back() != '/') {
        url += '/';
    }
    url += escapedBucket;
    url += '/';
    url += escapedPath;
    url += "?sign=" + record.flags + ":" + record.access_key + ":" + signature;
    if (optionIsOne(options, "versioning")) {
        url += "&x-zs-versioning=1";
    }
    if (optionIsOne(options, "versions")) {
        url += "&x-zs-versions=1";
    }
    if (optionIsOne(options, "superfile")) {
        url += "&superfile=1";
    }
    // start, limit and querystring_opt are copied into the query verbatim, without escaping.
    if (const std::string* start = findOption(options, "start")) {
        url += "&start=" + *start;
    }
    if (const std::string* limit = findOption(options, "limit")) {
        url += "&limit=" + *limit;
    }
    if (const std::string* query = findOption(options, "querystring_opt")) {
        url += "&" + *query;
    }
    if (timeText != nullptr) {
        url += "&time=" + *timeText;
    }
    return url;
}

} // namespace glyphor::cloud
