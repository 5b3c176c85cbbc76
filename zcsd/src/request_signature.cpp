/*
 * Checks a request's sign query parameter against the keys in a KeyRing. It splits the parameter
 * into FLAGS:ACCESS_KEY:SIGNATURE, rebuilds the signed fields from the target and the request
 * facts, recomputes the signature with the key's secret and compares the two in constant time. The
 * checks run in a fixed order, so a request that is both forged and out of date reports Mismatch,
 * not Expired.
 */
#include "glyphor/zcsd/request_signature.h"

#include "glyphor/platform/crypto.h"
#include "glyphor/platform/text.h"
#include "glyphor/protocol/signing.h"

namespace glyphor::zcsd {

SignatureCheck checkSignature(const RequestTarget& target, const RequestFacts& facts,
                              const KeyRing& keys) {
    const std::size_t signs = target.count("sign");
    if (signs == 0) {
        return SignatureCheck::Missing;
    }
    // count is above zero here, so a null from single means sign was repeated.
    const std::optional<std::string_view> sign = target.single("sign");
    if (!sign) {
        return SignatureCheck::Malformed;
    }
    // FLAGS:ACCESS_KEY:SIGNATURE; Base64 holds no ':'.
    const std::size_t first = sign->find(':');
    // With no first colon, second stays npos as well; 'T:ak:xyz' gives flags 'T', key 'ak' and
    // signature 'xyz'.
    const std::size_t second = first == std::string_view::npos ? first : sign->find(':', first + 1);
    if (second == std::string_view::npos) {
        return SignatureCheck::Malformed;
    }
    protocol::SignedFields fields;
    fields.flags = std::string(sign->substr(0, first));
    const std::string_view accessKey = sign->substr(first + 1, second - first - 1);
    const std::string_view given = sign->substr(second + 1);
    if (!protocol::isClientFlags(fields.flags)) {
        return SignatureCheck::Malformed;
    }
    fields.method = facts.method;
    fields.bucket = target.bucket;
    fields.object = target.object;
    fields.address = facts.clientAddress;
    fields.size = static_cast<std::int64_t>(facts.contentBytes);
    // Flag 'T' makes a time parameter required; that time joins the signed fields and sets the
    // expiry.
    const bool expires = fields.flags.find('T') != std::string::npos;
    if (expires) {
        const std::optional<std::string_view> timeText = target.single("time");
        const std::optional<std::int64_t> time =
            timeText ? platform::parseNumber<std::int64_t>(*timeText)
                     : std::optional<std::int64_t>();
        if (!time) {
            return SignatureCheck::Malformed;
        }
        fields.time = *time;
    }

    // An unknown key is reported before any hashing is done.
    const std::string* secret = keys.secretFor(accessKey);
    if (secret == nullptr) {
        return SignatureCheck::UnknownKey;
    }
    const std::string expected = protocol::signatureOf(*secret, *protocol::contentToSign(fields));
    // An empty expected signature counts as a mismatch, so an empty given value cannot match it.
    if (expected.empty() || !platform::crypto::constantTimeEqual(expected, given)) {
        return SignatureCheck::Mismatch;
    }
    // Expiry is checked only after the signature matched; a time equal to nowSeconds still passes.
    if (expires && facts.nowSeconds > fields.time) {
        return SignatureCheck::Expired;
    }
    return SignatureCheck::Ok;
}

} // namespace glyphor::zcsd
