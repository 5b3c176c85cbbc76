/*
 * Builds the pieces of a request signature: escaping, the flag strings clients may send, the text
 * to sign and its Base64 HMAC-SHA1. contentToSign and signatureOf are used in that order, the
 * first's output being the second's content. isClientFlags lets a checker refuse flag strings that
 * contentToSign would accept but clients never send, such as "OM".
 */
#include "glyphor/protocol/signing.h"

#include "glyphor/platform/crypto.h"
#include "glyphor/platform/text.h"

namespace glyphor::protocol {

std::string urlEscape(std::string_view text) {
    return platform::percentEncode(text, kUnescapedBytes);
}

bool isClientFlags(std::string_view flags) {
    if (!flags.starts_with("MBO")) {
        return false;
    }
    flags.remove_prefix(3);
    // Each optional letter is taken at most once and only in the order T, I, S, so "MBOST" or
    // "MBOTT" leave a letter behind and fail.
    for (char optional : {'T', 'I', 'S'}) {
        if (!flags.empty() && flags.front() == optional) {
            flags.remove_prefix(1);
        }
    }
    return flags.empty();
}

std::optional<std::string> contentToSign(const SignedFields& fields) {
    std::string content = fields.flags + "\n";
    for (char flag : fields.flags) {
        switch (flag) {
        case 'M':
            content += "Method=" + fields.method;
            break;
        case 'B':
            content += "Bucket=" + fields.bucket;
            break;
        case 'O':
            content += "Object=" + fields.object;
            break;
        case 'T':
            content += "Time=" + std::to_string(fields.time);
            break;
        case 'I':
            content += "Ip=" + fields.address;
            break;
        case 'S':
            content += "Size=" + std::to_string(fields.size);
            break;
        default:
            // An unknown letter ends the whole text with nullopt rather than being skipped, so the
            // flags line never names a letter without its line.
            return std::nullopt;
        }
        content += '\n';
    }
    return content;
}

std::string signatureOf(std::string_view secretKey, std::string_view content) {
    const std::optional<platform::crypto::Sha1Digest> digest =
        platform::crypto::hmacSha1(secretKey, content);
    if (!digest) {
        return {};
    }
    return platform::crypto::base64(
        std::string_view(reinterpret_cast<const char*>(digest->data()), digest->size()));
}

} // namespace glyphor::protocol
