#include "glyphor/stats/report.h"

#include <algorithm>
#include <limits>
#include <memory>

// The statistics file is read and written at every start, and OpenSSL's EVP interface pulls in
// its provider machinery for that (about 2 MB of resident memory, a sixth of the window's
// footprint beyond a bare Qt window). The block-cipher calls do the same AES without it; they
// are deprecated, so an OpenSSL built without them falls back to EVP.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/aes.h>
#include <openssl/evp.h>

namespace glyphor::stats {
namespace {

#ifndef OPENSSL_NO_DEPRECATED_3_0

bool aesEcbBlocks(std::size_t length, const std::uint8_t* key, std::uint8_t* data, bool encrypt) {
    AES_KEY schedule;
    const int prepared = encrypt ? AES_set_encrypt_key(key, 128, &schedule)
                                 : AES_set_decrypt_key(key, 128, &schedule);
    if (prepared != 0) {
        return false;
    }
    for (std::size_t done = 0; done < length; done += 16) {
        AES_ecb_encrypt(data + done, data + done, &schedule, encrypt ? AES_ENCRYPT : AES_DECRYPT);
    }
    OPENSSL_cleanse(&schedule, sizeof schedule);
    return true;
}

#else

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

bool aesEcbBlocks(std::size_t length, const std::uint8_t* key, std::uint8_t* data, bool encrypt) {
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

#endif

bool aesEcb(std::size_t length, const std::uint8_t* key, std::uint8_t* data, bool encrypt) {
    if (key == nullptr || data == nullptr || length < 16) {
        return false;
    }
    return aesEcbBlocks(length - length % 16, key, data, encrypt);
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
