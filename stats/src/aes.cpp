/*
 * Implements the statistics cipher and keys declared in the report header: both cipher calls go
 * through one helper that checks its inputs, copies the 16-byte key and hands the data to the
 * platform's AES-128 ECB routines.
 */
#include "glyphor/platform/crypto.h"
#include "glyphor/stats/log.h"
#include "glyphor/stats/report.h"

#include <algorithm>

namespace glyphor::stats {
namespace {

bool aesEcb(std::size_t length, const std::uint8_t* key, std::uint8_t* data, bool encrypt) {
    if (key == nullptr || data == nullptr || length < 16) {
        return false;
    }
    platform::crypto::Aes128Key cipherKey;
    // Reads exactly 16 bytes from key, so the caller's buffer must hold at least that many.
    std::copy_n(key, cipherKey.size(), cipherKey.begin());
    const bool done = encrypt ? platform::crypto::aes128EcbEncrypt(cipherKey, data, length)
                              : platform::crypto::aes128EcbDecrypt(cipherKey, data, length);
    if (!done) {
        Log(kLogFailure, "stats", "the statistics cipher failed");
    }
    return done;
}

} // namespace

AesKey defaultStatisticsKey() {
    // The optional is dereferenced without a check; this relies on the default text being 16 ASCII
    // characters.
    return *statisticsKeyFromText(kDefaultStatisticsKeyText);
}

std::optional<AesKey> statisticsKeyFromText(std::string_view text) {
    AesKey key{};
    if (text.size() != key.size()) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < key.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        // A zero byte or any byte above 0x7F refuses the whole text, so non-ASCII UTF-8 gives no
        // key.
        if (c == 0 || c > 0x7F) {
            return std::nullopt;
        }
        key[i] = c;
    }
    return key;
}

bool CryptEncrypt_AesEcb(std::size_t length, const std::uint8_t* key, std::uint8_t* data) {
    return aesEcb(length, key, data, true);
}

bool CryptDecrypt_AesEcb(std::size_t length, const std::uint8_t* key, std::uint8_t* data) {
    return aesEcb(length, key, data, false);
}

} // namespace glyphor::stats
