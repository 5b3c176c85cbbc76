#include "glyphor/zcsd/request_signature.h"

#include <array>
#include <charconv>
#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace glyphor::zcsd {
namespace {

bool validFlags(std::string_view flags) {
    if (flags.substr(0, 3) != "MBO") {
        return false;
    }
    flags.remove_prefix(3);
    for (char optional : {'T', 'I', 'S'}) {
        if (!flags.empty() && flags.front() == optional) {
            flags.remove_prefix(1);
        }
    }
    return flags.empty();
}

std::optional<std::int64_t> parseDecimal(std::string_view text) {
    std::int64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || stop != end) {
        return std::nullopt;
    }
    return value;
}

} // namespace

std::optional<std::string> contentToSign(const SignedFields& fields) {
    if (!validFlags(fields.flags)) {
        return std::nullopt;
    }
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
        }
        content += '\n';
    }
    return content;
}

std::string signatureOf(std::string_view secretKey, std::string_view content) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    std::size_t digestLength = 0;
    if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA1", nullptr, secretKey.data(), secretKey.size(),
                  reinterpret_cast<const unsigned char*>(content.data()), content.size(),
                  digest.data(), digest.size(), &digestLength) == nullptr) {
        return {};
    }
    // Four characters for every three bytes, padded, plus the terminating zero.
    std::array<unsigned char, (EVP_MAX_MD_SIZE + 2) / 3 * 4 + 1> text{};
    const int textLength =
        EVP_EncodeBlock(text.data(), digest.data(), static_cast<int>(digestLength));
    return std::string(reinterpret_cast<const char*>(text.data()),
                       static_cast<std::size_t>(textLength));
}

SignatureCheck checkSignature(const RequestTarget& target, const RequestFacts& facts,
                              const KeyRing& keys) {
    const std::size_t signs = target.count("sign");
    if (signs == 0) {
        return SignatureCheck::Missing;
    }
    const std::optional<std::string_view> sign = target.single("sign");
    if (!sign) {
        return SignatureCheck::Malformed;
    }
    // FLAGS:ACCESS_KEY:SIGNATURE; Base64 holds no ':'.
    const std::size_t first = sign->find(':');
    const std::size_t second = first == std::string_view::npos ? first : sign->find(':', first + 1);
    if (second == std::string_view::npos) {
        return SignatureCheck::Malformed;
    }
    SignedFields fields;
    fields.flags = std::string(sign->substr(0, first));
    const std::string_view accessKey = sign->substr(first + 1, second - first - 1);
    const std::string_view given = sign->substr(second + 1);
    if (!validFlags(fields.flags)) {
        return SignatureCheck::Malformed;
    }
    fields.method = facts.method;
    fields.bucket = target.bucket;
    fields.object = target.object;
    fields.address = facts.clientAddress;
    fields.size = static_cast<std::int64_t>(facts.contentBytes);
    const bool expires = fields.flags.find('T') != std::string::npos;
    if (expires) {
        const std::optional<std::string_view> timeText = target.single("time");
        const std::optional<std::int64_t> time =
            timeText ? parseDecimal(*timeText) : std::optional<std::int64_t>();
        if (!time) {
            return SignatureCheck::Malformed;
        }
        fields.time = *time;
    }

    const std::string* secret = keys.secretFor(accessKey);
    if (secret == nullptr) {
        return SignatureCheck::UnknownKey;
    }
    const std::string expected = signatureOf(*secret, *contentToSign(fields));
    if (expected.empty() || expected.size() != given.size() ||
        CRYPTO_memcmp(expected.data(), given.data(), given.size()) != 0) {
        return SignatureCheck::Mismatch;
    }
    if (expires && facts.nowSeconds > fields.time) {
        return SignatureCheck::Expired;
    }
    return SignatureCheck::Ok;
}

} // namespace glyphor::zcsd
