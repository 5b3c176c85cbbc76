/*
 * Wraps libgcrypt for in-place AES-128 in ECB mode, one-shot and streaming MD5, SHA-256 and
 * HMAC-SHA1, and adds kernel random bytes, a constant-time comparison and base64 encoding. Each
 * gcrypt-backed entry first calls ready(), which initialises the library once per process and
 * reports whether its version check passed. Each then opens a handle, uses it and closes it within
 * the same call. Md5Stream keeps its handle in a private State for the stream's lifetime, and
 * md5() is simply one update followed by finish().
 */
#include "glyphor/platform/crypto.h"

#include <algorithm>
#include <cerrno>
#include <gcrypt.h>
#include <mutex>
#include <sys/random.h>

namespace glyphor::platform::crypto {
namespace {

// libgcrypt wants its user to initialise it once before any other call. Secure memory is for
// long-lived secrets; these calls hold keys only for their own duration.
bool ready() {
    static std::once_flag once;
    static bool initialised = false;
    // The lambda runs at most once even under concurrent callers; if the version check fails,
    // initialised stays false and every later call returns false without retrying.
    std::call_once(once, [] {
        if (gcry_check_version(GCRYPT_VERSION) == nullptr) {
            return;
        }
        // Skipped when something else in the process already finished initialisation, so its
        // settings are left as they are.
        if (!gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) {
            gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
            gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
        }
        initialised = true;
    });
    return initialised;
}

bool aes(const Aes128Key& key, std::uint8_t* data, std::size_t length, bool encrypt) {
    if ((data == nullptr && length != 0) || !ready()) {
        return false;
    }
    gcry_cipher_hd_t cipher = nullptr;
    if (gcry_cipher_open(&cipher, GCRY_CIPHER_AES128, GCRY_CIPHER_MODE_ECB, 0) != 0) {
        return false;
    }
    // Only whole 16-byte blocks are transformed and a trailing partial block is left unchanged;
    // for example, length 37 gives whole 32, and the last 5 bytes are untouched.
    const std::size_t whole = length - length % 16;
    bool ok = gcry_cipher_setkey(cipher, key.data(), key.size()) == 0;
    if (ok && whole > 0) {
        ok = (encrypt ? gcry_cipher_encrypt(cipher, data, whole, nullptr, 0)
                      : gcry_cipher_decrypt(cipher, data, whole, nullptr, 0)) == 0;
    }
    // Reached on every path after a successful open, including a rejected key, so the handle is
    // always released.
    gcry_cipher_close(cipher);
    return ok;
}

template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> readDigest(gcry_md_hd_t md, int algorithm) {
    const unsigned char* digest = gcry_md_read(md, algorithm);
    // The length check makes copy_n read exactly the library's output, and the copy must happen
    // before the handle is closed, since the pointer belongs to the handle.
    if (digest == nullptr || gcry_md_get_algo_dlen(algorithm) != N) {
        return std::nullopt;
    }
    std::array<std::uint8_t, N> result;
    std::copy_n(digest, N, result.begin());
    return result;
}

} // namespace

bool aes128EcbEncrypt(const Aes128Key& key, std::uint8_t* data, std::size_t length) {
    return aes(key, data, length, true);
}

bool aes128EcbDecrypt(const Aes128Key& key, std::uint8_t* data, std::size_t length) {
    return aes(key, data, length, false);
}

std::optional<Md5Digest> md5(std::string_view data) {
    Md5Stream stream;
    stream.update(data);
    return stream.finish();
}

std::optional<Sha256Digest> sha256(std::string_view data) {
    if (!ready()) {
        return std::nullopt;
    }
    Sha256Digest digest;
    gcry_md_hash_buffer(GCRY_MD_SHA256, digest.data(), data.data(), data.size());
    return digest;
}

bool randomBytes(std::uint8_t* out, std::size_t length) {
    while (length > 0) {
        // getrandom may return fewer bytes than asked, so the loop advances past what arrived and
        // asks for the rest; EINTR is retried, while zero or any other error returns false,
        // possibly after partial output was written.
        const ssize_t got = ::getrandom(out, length, 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        out += got;
        length -= static_cast<std::size_t>(got);
    }
    return true;
}

std::optional<Sha1Digest> hmacSha1(std::string_view key, std::string_view data) {
    if (!ready()) {
        return std::nullopt;
    }
    gcry_md_hd_t md = nullptr;
    if (gcry_md_open(&md, GCRY_MD_SHA1, GCRY_MD_FLAG_HMAC) != 0) {
        return std::nullopt;
    }
    std::optional<Sha1Digest> result;
    if (gcry_md_setkey(md, key.data(), key.size()) == 0) {
        gcry_md_write(md, data.data(), data.size());
        result = readDigest<20>(md, GCRY_MD_SHA1);
    }
    gcry_md_close(md);
    return result;
}

struct Md5Stream::State {
    gcry_md_hd_t md = nullptr;
};

Md5Stream::Md5Stream()
    : state_(std::make_unique<State>()) {
    // When ok_ is false, update() does nothing and finish() returns nullopt.
    ok_ = ready() && gcry_md_open(&state_->md, GCRY_MD_MD5, 0) == 0;
}

Md5Stream::~Md5Stream() {
    if (state_->md != nullptr) {
        gcry_md_close(state_->md);
    }
}

void Md5Stream::update(std::string_view data) {
    if (ok_) {
        gcry_md_write(state_->md, data.data(), data.size());
    }
}

std::optional<Md5Digest> Md5Stream::finish() {
    if (!ok_) {
        return std::nullopt;
    }
    // Cleared before reading, so a second finish() returns nullopt; the handle stays open until
    // the destructor.
    ok_ = false;
    return readDigest<16>(state_->md, GCRY_MD_MD5);
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    // volatile keeps the compiler from stopping at the first difference.
    volatile unsigned char difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // OR-ing the XORs collects every differing bit while always walking the full length, so
        // the time depends only on the size.
        difference = difference | static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return difference == 0;
}

std::string base64(std::string_view bytes) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Four characters per three bytes, rounded up; for example, 5 bytes reserve 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const auto triple = static_cast<std::uint32_t>(
            static_cast<std::uint8_t>(bytes[i]) << 16 |
            static_cast<std::uint8_t>(bytes[i + 1]) << 8 | static_cast<std::uint8_t>(bytes[i + 2]));
        // The 24-bit group is split into four 6-bit alphabet indexes, from the high bits down.
        out += kAlphabet[triple >> 18];
        out += kAlphabet[(triple >> 12) & 0x3F];
        out += kAlphabet[(triple >> 6) & 0x3F];
        out += kAlphabet[triple & 0x3F];
    }
    // One leftover byte yields two characters plus "==", and two yield three plus "="; for
    // example, "M" (0x4D) gives indexes 19 and 16, which produces "TQ==".
    if (const std::size_t rest = bytes.size() - i; rest > 0) {
        const std::uint32_t first = static_cast<std::uint8_t>(bytes[i]);
        const std::uint32_t second = rest == 2 ? static_cast<std::uint8_t>(bytes[i + 1]) : 0;
        out += kAlphabet[first >> 2];
        out += kAlphabet[((first & 0x03) << 4) | (second >> 4)];
        out += rest == 2 ? kAlphabet[(second & 0x0F) << 2] : '=';
        out += '=';
    }
    return out;
}

} // namespace glyphor::platform::crypto
