#include "glyphor/stats/report.h"

#include <limits>
#include <memory>
#include <openssl/evp.h>

namespace glyphor::stats {
namespace {

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

bool aesEcb(std::size_t length, const std::uint8_t* key, std::uint8_t* data, bool encrypt) {
    if (key == nullptr || data == nullptr || length < 16) {
        return false;
    }
    length -= length % 16;
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx ||
        EVP_CipherInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, key, nullptr, encrypt ? 1 : 0) !=
            1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
        return false;
    }
    // EVP takes int lengths; walk large buffers in chunks that fit.
    constexpr std::size_t kChunk = std::size_t{1} << 30;
    for (std::size_t done = 0; done < length;) {
        std::size_t n = std::min(kChunk, length - done);
        int out = 0;
        if (EVP_CipherUpdate(ctx.get(), data + done, &out, data + done, static_cast<int>(n)) != 1 ||
            static_cast<std::size_t>(out) != n) {
            return false;
        }
        done += n;
    }
    return true;
}

} // namespace

AesKey defaultStatisticsKey() {
    return *statisticsKeyFromText(kDefaultStatisticsKeyText);
}

std::optional<AesKey> statisticsKeyFromText(std::string_view text) {
    AesKey key{};
    if (text.size() != key.size()) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < key.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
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
