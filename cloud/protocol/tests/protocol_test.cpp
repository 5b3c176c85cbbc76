/*
 * Checks the protocol's signing, escaping and content digests against independent results from
 * Python's standard library and the openssl command line, both run through runCommand. Each
 * signing case pairs a SignedFields with the exact text it must produce, and its signature is
 * compared with Python's HMAC over that text. The digest tests cover the un-inverted checksum, a
 * hasher fed in uneven pieces, and which fast-put parameters parse.
 */
#include "glyphor/platform/text.h"
#include "glyphor/protocol/content_digest.h"
#include "glyphor/protocol/signing.h"
#include "run_command.h"

#include <gtest/gtest.h>
#include <string>

namespace glyphor::protocol {
namespace {

constexpr const char* kSecretKey = "Xq7Lm2Pw9Rt4Vb8Nc3Hd6Jf1Gk5Sz0";

// One answer from Python's standard library, with every argument passed as hex so any bytes
// reach it unchanged.
std::string python(const std::string& expression, std::string_view a, std::string_view b = "") {
    // Every argument is wrapped in single quotes and passed as hex, so no byte of it can break the
    // quoting; the expression itself must contain no single quote.
    const std::string command =
        std::string(GLYPHOR_SYSTEM_PYTHON) +
        " -c 'import base64,hashlib,hmac,sys,zlib; a=bytes.fromhex(sys.argv[1]); "
        "b=bytes.fromhex(sys.argv[2]); print(" +
        expression + ")' '" + platform::hexLower(a.data(), a.size()) + "' '" +
        platform::hexLower(b.data(), b.size()) + "'";
    std::string out = platform::testing::runCommand(command).out;
    // print ends its output with a newline, which is stripped so the answer compares with a bare
    // string.
    while (!out.empty() && out.back() == '\n') {
        out.pop_back();
    }
    return out;
}

struct SignCase {
    SignedFields fields;
    const char* content;
};

// The cases cover each optional letter, a bucket with a space, the bare root object and non-ASCII
// bytes, all of which are signed raw rather than escaped.
const SignCase kSignCases[] = {
    {{"MBO", "GET", "der-ador-02", "/Zenku_obj_20140305101500.html", 0, "", 0},
     "MBO\nMethod=GET\nBucket=der-ador-02\nObject=/Zenku_obj_20140305101500.html\n"},
    {{"MBOT", "PUT", "der-ador-02", "/a/b", 60, "", 0},
     "MBOT\nMethod=PUT\nBucket=der-ador-02\nObject=/a/b\nTime=60\n"},
    {{"MBOIS", "DELETE", "b k", "/", 0, "10.0.0.7", 5},
     "MBOIS\nMethod=DELETE\nBucket=b k\nObject=/\nIp=10.0.0.7\nSize=5\n"},
    {{"MBOTIS", "HEAD", "b", "/~x\xE9\x95\xBF", 1700000000, "::1", 262144},
     "MBOTIS\nMethod=HEAD\nBucket=b\nObject=/~x\xE9\x95\xBF\nTime=1700000000\nIp=::1\n"
     "Size=262144\n"},
};

TEST(Signature, SignedTextAndDigestMatchAnIndependentHmac) {
    for (const SignCase& c : kSignCases) {
        SCOPED_TRACE(c.content);
        const std::optional<std::string> content = contentToSign(c.fields);
        ASSERT_TRUE(content);
        EXPECT_EQ(*content, c.content);
        const std::string signature = signatureOf(kSecretKey, *content);
        // 28 is the padded Base64 length of a 20-byte SHA-1 digest: 20 bytes make 7 groups of
        // three (the last one short), and each group becomes 4 characters.
        EXPECT_EQ(signature.size(), 28u);
        EXPECT_EQ(signature,
                  python("base64.b64encode(hmac.new(a, b, hashlib.sha1).digest()).decode()",
                         kSecretKey, c.content));
    }
    // The same worked example through the openssl command-line tool.
    const std::string openssl =
        platform::testing::runCommand(std::string("printf 'MBO\\nMethod=GET\\nBucket=der-ador-02\\n"
                                                  "Object=/Zenku_obj_20140305101500.html\\n' | ") +
                                      OPENSSL_COMMAND + " dgst -sha1 -hmac " + kSecretKey +
                                      " -binary | " + OPENSSL_COMMAND + " base64 -A")
            .out;
    // Asserted first, so a command that failed stops the test here instead of showing up as a
    // wrong signature.
    ASSERT_EQ(openssl.size(), 28u);
    EXPECT_EQ(signatureOf(kSecretKey, kSignCases[0].content), openssl);
}

TEST(Signature, ClientFlagsAreMboThenTimeAddressAndSizeInOrder) {
    for (const char* flags : {"MBO", "MBOT", "MBOI", "MBOS", "MBOTI", "MBOTS", "MBOIS", "MBOTIS"}) {
        SCOPED_TRACE(flags);
        EXPECT_TRUE(isClientFlags(flags));
    }
    // "MBOST" fails because S comes before T, "MBOTT" because T repeats, and "mbo" because the
    // letters are case-sensitive.
    for (const char* flags : {"", "MB", "MBX", "MBOX", "MBOST", "MBOTT", "OBM", "mbo"}) {
        SCOPED_TRACE(flags);
        EXPECT_FALSE(isClientFlags(flags));
    }
    // Lines follow the letters as given; a letter outside the six signs nothing.
    EXPECT_EQ(contentToSign(SignedFields{"OM", "GET", "b", "/o", 0, "", 0}),
              "OM\nObject=/o\nMethod=GET\n");
    EXPECT_FALSE(contentToSign(SignedFields{"MBOX", "GET", "b", "/o", 0, "", 0}));
}

TEST(Escaping, OnlyLettersDigitsAndDashDotUnderscoreStay) {
    EXPECT_EQ(urlEscape("AZaz09-._"), "AZaz09-._");
    // Even "~" and "%" are escaped; only the three marks in kUnescapedBytes stay as they are.
    EXPECT_EQ(urlEscape("~ /%+=?&#"), "%7E%20%2F%25%2B%3D%3F%26%23");
    EXPECT_EQ(urlEscape(std::string("\0\x7F\x80\xFF", 4)), "%00%7F%80%FF");
    EXPECT_EQ(urlEscape("长"), "%E9%95%BF");
}

TEST(ContentDigest, ChecksumIsTheReflectedTableWithoutInversion) {
    // Values of the register that starts at 0 and is never inverted; "123456789" would give
    // the familiar 0xCBF43926 (3421780262) with the inversions.
    EXPECT_EQ(contentChecksum(0, ""), 0u);
    EXPECT_EQ(contentChecksum(0, "a"), 984961486u);
    EXPECT_EQ(contentChecksum(0, "123456789"), 771566984u);
    EXPECT_EQ(contentChecksum(contentChecksum(0, "1234"), "56789"), 771566984u)
        << "fed in pieces, the same as in one";
}

TEST(ContentDigest, HasherAgreesWithPythonOnContentFedInPieces) {
    std::string data;
    // The char conversion keeps the low 8 bits of (i * 131) ^ (i >> 7), which the Python generator
    // below reproduces with & 0xFF.
    for (int i = 0; i < 300000; ++i) {
        data += static_cast<char>((i * 131) ^ (i >> 7));
    }
    ContentHasher hasher;
    // 300000 = 4 × 65521 + 37916, so the last piece is short and the piece boundaries fall at odd
    // offsets.
    for (std::size_t at = 0; at < data.size(); at += 65521) {
        hasher.update(std::string_view(data).substr(at, 65521));
    }
    const std::optional<ContentDigest> digest = hasher.finish();
    ASSERT_TRUE(digest);
    // Python makes the same bytes itself (an argument that long would not pass exec).
    const std::string same = "bytes(((i * 131) ^ (i >> 7)) & 0xFF for i in range(300000))";
    EXPECT_EQ(digest->md5Hex, python("hashlib.md5(" + same + ").hexdigest()", ""));
    EXPECT_EQ(digest->sizeBytes, data.size());
    // zlib.crc32 inverts; the protocol's register does not: crc32(x, start=~0) ^ ~0.
    EXPECT_EQ(std::to_string(digest->checksum),
              python("zlib.crc32(" + same + ", 0xFFFFFFFF) ^ 0xFFFFFFFF", ""));
}

TEST(ContentDigest, OnlyWellFormedFastPutParametersNameADigest) {
    const std::string md5 = "D41D8CD98F00B204E9800998ECF8427E";
    // 4294967295 is the largest checksum that fits in 32 bits; one more, among the broken cases,
    // is refused.
    const std::optional<ContentDigest> parsed = parseContentDigest(md5, "262144", "4294967295");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, (ContentDigest{"d41d8cd98f00b204e9800998ecf8427e", 262144, 4294967295u}));
    struct Case {
        std::string md5, length, checksum;
    };
    // Each case breaks one parameter: the MD5's length or a non-hex digit, a length that is empty,
    // negative or led by a space, and a checksum past 32 bits or written in hex.
    const Case broken[] = {
        {md5.substr(1), "1", "1"},
        {md5 + "0", "1", "1"},
        {"g" + md5.substr(1), "1", "1"},
        {md5, "", "1"},
        {md5, "-1", "1"},
        {md5, "1", "4294967296"},
        {md5, "1", "0x1"},
        {md5, " 1", "1"},
    };
    for (const Case& c : broken) {
        SCOPED_TRACE(c.md5 + " " + c.length + " " + c.checksum);
        EXPECT_FALSE(parseContentDigest(c.md5, c.length, c.checksum));
    }
}

} // namespace
} // namespace glyphor::protocol
