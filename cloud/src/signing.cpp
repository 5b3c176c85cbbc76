#include "glyphor/cloud/signing.h"

#include "glyphor/cloud/zcs_sdk.h"
#include "glyphor/platform/crypto.h"

#include <array>
#include <charconv>
#include <optional>

namespace glyphor::cloud {
namespace {

const std::string* findOption(const zcs_options* options, const std::string& key) {
    if (options == nullptr) {
        return nullptr;
    }
    auto it = options->find(key);
    return it == options->end() ? nullptr : &it->second;
}

bool optionIsOne(const zcs_options* options, const std::string& key) {
    const std::string* value = findOption(options, key);
    return value != nullptr && *value == "1";
}

// The whole text must be a decimal number: what is signed is the number, what is sent is the
// text, and the two must agree.
std::optional<std::int64_t> parseDecimal(std::string_view text) {
    std::int64_t value = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || ptr != end) {
        return std::nullopt;
    }
    return value;
}

// "/" in front, runs of "/" collapsed.
std::string normaliseObject(std::string_view object) {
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
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string result;
    result.reserve(text.size() * 3);
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        const bool plain = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                           (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' ||
                           byte == '_';
        if (plain) {
            result += c;
        } else {
            result += '%';
            result += kHex[byte >> 4];
            result += kHex[byte & 0x0F];
        }
    }
    return result;
}

std::string sign_request(const signing_record& record) {
    std::string content = record.flags + "\n";
    for (char flag : record.flags) {
        switch (flag) {
        case 'M':
            content += "Method=" + record.method + "\n";
            break;
        case 'B':
            content += "Bucket=" + record.bucket + "\n";
            break;
        case 'O':
            content += "Object=" + record.object + "\n";
            break;
        case 'T':
            content += "Time=" + std::to_string(record.time) + "\n";
            break;
        case 'I':
            content += "Ip=" + record.ip + "\n";
            break;
        case 'S':
            content += "Size=" + std::to_string(record.size) + "\n";
            break;
        default:
            return {};
        }
    }

    const std::optional<platform::crypto::Sha1Digest> digest =
        platform::crypto::HmacSha1(record.secret_key, content);
    if (!digest) {
        return {};
    }
    const std::string base64 = platform::crypto::Base64(
        std::string_view(reinterpret_cast<const char*>(digest->data()), digest->size()));
    std::string signature = url_escape(base64);
    if (signature.size() > kMaxEscapedBytes) {
        return {};
    }
    return signature;
}

std::string generate_url(const zcs_sdk& client, std::string_view bucket, std::string_view object,
                         std::string_view method, const zcs_options* options) {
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
    const std::string* timeText = findOption(options, "Time");
    if (timeText != nullptr) {
        const auto time = parseDecimal(*timeText);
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
        const auto size = parseDecimal(*sizeText);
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
