/*
 * Tests the crypto helpers by comparing hex text against fixed expected strings. It also checks
 * properties that need no fixed value: two random fills differ and reach the end of their buffers,
 * a chunked MD5 stream matches the one-shot digest, AES leaves a partial tail alone and
 * round-trips, and base64 pads as shown.
 */
#include "glyphor/platform/crypto.h"
#include "glyphor/platform/text.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace glyphor::platform::crypto {
namespace {

std::string hex(const std::uint8_t* bytes, std::size_t size) {
    return hexLower(bytes, size);
}

// N comes from the array type, so a digest of any fixed size prints without passing its length.
template <std::size_t N> std::string hex(const std::array<std::uint8_t, N>& bytes) {
    return hex(bytes.data(), N);
}

// Published test vectors: RFC 1321 (MD5), RFC 2202 (HMAC-SHA1), FIPS-197 appendix C.1 (AES-128).
TEST(Crypto, DigestsMatchTheirPublishedVectors) {
    EXPECT_EQ(hex(*md5("")), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(hex(*md5("abc")), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(hex(*md5("12345678901234567890123456789012345678901234567890123456789012345678901234"
                       "567890")),
              "57edf4a22be3c955ac49da2e2107b67a");
    EXPECT_EQ(hex(*hmacSha1(std::string(20, '\x0b'), "Hi There")),
              "b617318655057264e28bc0b6fb378c8ef146be00");
    EXPECT_EQ(hex(*hmacSha1("Jefe", "what do ya want for nothing?")),
              "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
    // A key longer than the block is hashed first.
    EXPECT_EQ(hex(*hmacSha1(std::string(80, '\xaa'),
                            "Test Using Larger Than Block-Size Key - Hash Key First")),
              "aa4ae5e15272d00e95705637ce8a3b55ed402112");
    // FIPS 180-2 appendix B.1.
    EXPECT_EQ(hex(*sha256("abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Two equal 1000-byte random fills are too unlikely to happen by chance, so equality would mean
// the fill is not random or did not run.
TEST(Crypto, RandomBytesFillTheWholeBufferAndDifferEachTime) {
    std::vector<std::uint8_t> first(1000, 0);
    std::vector<std::uint8_t> second(1000, 0);
    ASSERT_TRUE(randomBytes(first.data(), first.size()));
    ASSERT_TRUE(randomBytes(second.data(), second.size()));
    EXPECT_NE(first, second);
    // 1000 bytes that are all zero in their last 100 would mean the fill stopped short.
    EXPECT_TRUE(std::any_of(first.end() - 100, first.end(), [](std::uint8_t b) { return b != 0; }));
}

TEST(Crypto, AStreamedDigestEqualsTheDigestOfTheWhole) {
    std::string data;
    // i * 7 wraps as it is cast to char, giving a repeating byte pattern that covers every value
    // of the low byte.
    for (int i = 0; i < 100000; ++i) {
        data += static_cast<char>(i * 7);
    }
    Md5Stream stream;
    ASSERT_TRUE(stream.ok());
    // 4093 does not divide 100000, so the stream gets 24 full chunks and a last one of 1768 bytes.
    // substr clamps that last chunk at the end of the data.
    for (std::size_t at = 0; at < data.size(); at += 4093) {
        stream.update(std::string_view(data).substr(at, 4093));
    }
    EXPECT_EQ(stream.finish(), md5(data));
    EXPECT_FALSE(stream.finish()) << "a spent stream gives nothing";
}

TEST(Crypto, AesEncryptsWholeBlocksInPlaceAndDecryptsBack) {
    Aes128Key key;
    // The key bytes are 0, 1, …, 15 and each block holds 0x00, 0x11, …, 0xff.
    for (std::size_t i = 0; i < key.size(); ++i) {
        key[i] = static_cast<std::uint8_t>(i);
    }
    // Two copies of the FIPS-197 block and a 5-byte tail, which stays as it was.
    std::vector<std::uint8_t> data;
    for (int copy = 0; copy < 2; ++copy) {
        for (int i = 0; i < 16; ++i) {
            data.push_back(static_cast<std::uint8_t>(i * 0x11));
        }
    }
    const std::vector<std::uint8_t> tail{1, 2, 3, 4, 5};
    data.insert(data.end(), tail.begin(), tail.end());
    const std::vector<std::uint8_t> plain = data;

    ASSERT_TRUE(aes128EcbEncrypt(key, data.data(), data.size()));
    // ECB encrypts equal blocks to equal ciphertext, so both blocks compare against the same text.
    EXPECT_EQ(hex(data.data(), 16), "69c4e0d86a7b0430d8cdb78070b4c55a");
    EXPECT_EQ(hex(data.data() + 16, 16), "69c4e0d86a7b0430d8cdb78070b4c55a");
    EXPECT_EQ(std::vector<std::uint8_t>(data.end() - 5, data.end()), tail);
    ASSERT_TRUE(aes128EcbDecrypt(key, data.data(), data.size()));
    EXPECT_EQ(data, plain);
}

TEST(Crypto, Base64MatchesRfc4648) {
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : cases) {
        EXPECT_EQ(base64(plain), encoded) << plain;
    }
    // The length 3 keeps the zero byte, which a plain C string would cut off.
    EXPECT_EQ(base64(std::string("\xff\xfe\x00", 3)), "//4A");
}

} // namespace
} // namespace glyphor::platform::crypto
