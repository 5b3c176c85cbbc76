/*
 * Checks the client's request signing against an independent HMAC. Each expected URL is built from
 * the text that should be signed, which is signed with the openssl command-line tool, and is then
 * compared whole with what generate_url or sign_request returns. The case table fixes how names
 * are normalised and escaped, and which options become flag letters, signed lines or query
 * parameters, in what order. Further tests cover per-request host and key overrides, a
 * caller-supplied URL, length limits, malformed numbers and url_escape on its own.
 */
#include "glyphor/cloud/signing.h"
#include "glyphor/cloud/zcs_sdk.h"
#include "run_command.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace glyphor::cloud {
namespace {

namespace fs = std::filesystem;

// The access key appears in clear in every expected URL; the secret key only keys the HMAC and is
// checked never to appear in one.
constexpr const char* kAccessKey = "Kx8rYy4UhDo0Ze3Pr8";
constexpr const char* kSecretKey = "Xq7Lm2Pw9Rt4Vb8Nc3Hd6Jf1Gk5Sz0";

// HMAC-SHA1 and Base64 by the openssl tool, escaped the way the URL carries them; an
// independent check of the whole signature.
std::string opensslSignature(const std::string& content, const std::string& key) {
    // mkstemp rewrites the trailing XXXXXX in place, so the template must be a writable array, not
    // a literal.
    char tmpl[] = "/tmp/glyphor-sign-XXXXXX";
    const int fd = ::mkstemp(tmpl);
    EXPECT_GE(fd, 0);
    ::close(fd);
    // The content goes through a file rather than the command line, so its line breaks never meet
    // shell quoting; binary mode keeps each LF as one byte.
    std::ofstream(tmpl, std::ios::binary) << content;
    const std::string command = std::string(OPENSSL_COMMAND) + " dgst -sha1 -hmac '" + key +
                                "' -binary '" + tmpl + "' | " + OPENSSL_COMMAND + " base64 -A";
    const std::string out = platform::testing::runCommand(command).out;
    fs::remove(tmpl);
    // A SHA-1 digest is 20 bytes, which Base64 writes as 28 characters: 27 from the data and one
    // '=' of padding.
    EXPECT_EQ(out.size(), 28u) << out;
    std::string escaped;
    for (char c : out) {
        escaped += c == '+' ? "%2B" : c == '/' ? "%2F" : c == '=' ? "%3D" : std::string(1, c);
    }
    return escaped;
}

// One worked example: the expected URL is before + "?sign=" + flags + ":" + access key + ":" +
// signature of content + after, so any wrong part shows in a single comparison.
struct UrlCase {
    const char* name;
    std::string bucket;
    std::string object;
    std::string method;
    zcs_options options;
    std::string content; // what is signed
    std::string before;  // URL up to "?sign="
    std::string flags;
    std::string after; // URL after the signature
};

TEST(Signing, WorkedExamplesMatchAnIndependentHmac) {
    const std::string host = "zcs.example.test";
    const UrlCase cases[] = {
        {"a GET without options",
         "der-ador-02",
         "/Zenku_obj_20140305101500.html",
         "GET",
         {},
         "MBO\nMethod=GET\nBucket=der-ador-02\nObject=/Zenku_obj_20140305101500.html\n",
         "http://zcs.example.test/der-ador-02/Zenku_obj_20140305101500.html",
         "MBO",
         ""},
        {"runs of slashes collapse; inner ones are escaped",
         "der-ador-02",
         "a//b",
         "PUT",
         {},
         "MBO\nMethod=PUT\nBucket=der-ador-02\nObject=/a/b\n",
         "http://zcs.example.test/der-ador-02/a%2Fb",
         "MBO",
         ""},
        {"an empty object is the root",
         "b",
         "",
         "DELETE",
         {},
         "MBO\nMethod=DELETE\nBucket=b\nObject=/\n",
         "http://zcs.example.test/b/",
         "MBO",
         ""},
        {"the object / is the root",
         "b",
         "/",
         "HEAD",
         {},
         "MBO\nMethod=HEAD\nBucket=b\nObject=/\n",
         "http://zcs.example.test/b/",
         "MBO",
         ""},
        {"space and tilde in a bucket",
         "my bucket~1",
         "o",
         "GET",
         {},
         "MBO\nMethod=GET\nBucket=my bucket~1\nObject=/o\n",
         "http://zcs.example.test/my%20bucket%7E1/o",
         "MBO",
         ""},
        {"https only for exactly 1",
         "b",
         "o",
         "GET",
         {{"https", "1"}},
         "MBO\nMethod=GET\nBucket=b\nObject=/o\n",
         "https://zcs.example.test/b/o",
         "MBO",
         ""},
        {"https=true stays http",
         "b",
         "o",
         "GET",
         {{"https", "true"}},
         "MBO\nMethod=GET\nBucket=b\nObject=/o\n",
         "http://zcs.example.test/b/o",
         "MBO",
         ""},
        {"a time is signed and sent",
         "b",
         "o",
         "GET",
         {{"Time", "60"}},
         "MBOT\nMethod=GET\nBucket=b\nObject=/o\nTime=60\n",
         "http://zcs.example.test/b/o",
         "MBOT",
         "&time=60"},
        {"address and size are signed, not sent",
         "b",
         "o",
         "PUT",
         {{"Ip", "10.0.0.7"}, {"Size", "1234"}},
         "MBOIS\nMethod=PUT\nBucket=b\nObject=/o\nIp=10.0.0.7\nSize=1234\n",
         "http://zcs.example.test/b/o",
         "MBOIS",
         ""},
        {"all flags, optional parts in their order",
         "b",
         "o",
         "GET",
         {{"Time", "1700000000"},
          {"Ip", "1.2.3.4"},
          {"Size", "9"},
          {"versioning", "1"},
          {"versions", "1"},
          {"superfile", "1"},
          {"start", "5"},
          {"limit", "10"},
          {"querystring_opt", "uncopyable=1"}},
         "MBOTIS\nMethod=GET\nBucket=b\nObject=/o\nTime=1700000000\nIp=1.2.3.4\nSize=9\n",
         "http://zcs.example.test/b/o",
         "MBOTIS",
         "&x-zs-versioning=1&x-zs-versions=1&superfile=1&start=5&limit=10&uncopyable=1"
         "&time=1700000000"},
        {"options other than 1 add nothing",
         "b",
         "o",
         "GET",
         {{"versioning", "yes"}, {"versions", "0"}, {"superfile", ""}},
         "MBO\nMethod=GET\nBucket=b\nObject=/o\n",
         "http://zcs.example.test/b/o",
         "MBO",
         ""},
    };
    const zcs_sdk client(kAccessKey, kSecretKey, host);
    for (const UrlCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string signature = opensslSignature(c.content, kSecretKey);
        EXPECT_EQ(generate_url(client, c.bucket, c.object, c.method, &c.options),
                  c.before + "?sign=" + c.flags + ":" + kAccessKey + ":" + signature + c.after);
    }
}

TEST(Signing, SignRequestSignsTheRecordsLinesInFlagOrder) {
    signing_record record;
    record.access_key = kAccessKey;
    record.secret_key = kSecretKey;
    record.flags = "MBOT";
    record.method = "GET";
    record.bucket = "der-ador-02";
    record.object = "/Zenku_obj_20140305101500.html";
    // With T among the flags, the time is signed as its decimal text on a last "Time=" line.
    record.time = 1394014500;
    EXPECT_EQ(sign_request(record),
              opensslSignature("MBOT\nMethod=GET\nBucket=der-ador-02\n"
                               "Object=/Zenku_obj_20140305101500.html\nTime=1394014500\n",
                               kSecretKey));
    record.flags = "MBOX";
    // A single letter outside the known set empties the whole signature instead of skipping that
    // line.
    EXPECT_EQ(sign_request(record), "") << "an unknown flag signs nothing";
}

TEST(Signing, PerRequestHostAndKeysReplaceTheClients) {
    const zcs_sdk client(kAccessKey, kSecretKey, "default.test");
    // The host's trailing slash is dropped when the URL is built, as the expected
    // "other.test:8080/b/o" shows.
    const zcs_options options{{"host", "other.test:8080/"}, {"ak", "AK2"}, {"sk", "SK2"}};
    const std::string expected = "http://other.test:8080/b/o?sign=MBO:AK2:" +
                                 opensslSignature("MBO\nMethod=GET\nBucket=b\nObject=/o\n", "SK2");
    EXPECT_EQ(generate_url(client, "b", "o", "GET", &options), expected);
    EXPECT_EQ(expected.find("SK2"), std::string::npos);
    EXPECT_EQ(expected.find(kSecretKey), std::string::npos);
}

TEST(Signing, DiyUrlIsReturnedUnchanged) {
    const zcs_sdk client(kAccessKey, kSecretKey, "h");
    // Even an unparsable Time goes unchecked once diy_url is given: that URL comes back verbatim
    // and https is ignored.
    const zcs_options options{{"diy_url", "http://x/y?z"}, {"https", "1"}, {"Time", "bad"}};
    EXPECT_EQ(generate_url(client, "b", "o", "GET", &options), "http://x/y?z");
}

TEST(Signing, NamesTooLongToEscapeAndNonNumbersFailInsteadOfBeingCut) {
    const zcs_sdk client(kAccessKey, kSecretKey, "h");
    // Every byte of these escapes to three, the worst case.
    const std::string fits(682, '~');
    const std::string tooLong(683, '~');
    EXPECT_NE(generate_url(client, fits, "o", "GET", nullptr), "");
    EXPECT_NE(generate_url(client, "b", fits, "GET", nullptr), "");
    // A leading slash on the object adds nothing to the escaped length, so this still fits.
    EXPECT_NE(generate_url(client, "b", "/" + fits, "GET", nullptr), "");
    EXPECT_EQ(generate_url(client, tooLong, "o", "GET", nullptr), "");
    EXPECT_EQ(generate_url(client, "b", tooLong, "GET", nullptr), "");
    // Plain bytes need no room to escape, so far longer names fit.
    EXPECT_NE(generate_url(client, "b", std::string(2046, 'a'), "GET", nullptr), "");
    EXPECT_EQ(generate_url(client, "b", std::string(2047, 'a'), "GET", nullptr), "");

    // Each value fails as a whole: empty, a trailing unit, a hexadecimal prefix, a leading blank,
    // and a number far past 64 bits. None is cut down to a number.
    for (const char* bad : {"", "60s", "0x10", " 60", "99999999999999999999999"}) {
        SCOPED_TRACE(bad);
        const zcs_options time{{"Time", bad}};
        const zcs_options size{{"Size", bad}};
        EXPECT_EQ(generate_url(client, "b", "o", "GET", &time), "");
        EXPECT_EQ(generate_url(client, "b", "o", "GET", &size), "");
    }
}

TEST(Signing, UrlEscapeKeepsOnlyUnreservedBytes) {
    EXPECT_EQ(url_escape("AZaz09-._"), "AZaz09-._");
    // Tilde is escaped although RFC 3986 lists it as unreserved; only letters, digits, "-", "."
    // and "_" pass through.
    EXPECT_EQ(url_escape("~ /%+=?&#"), "%7E%20%2F%25%2B%3D%3F%26%23");
    EXPECT_EQ(url_escape(std::string("\0\x7F\x80\xFF", 4)), "%00%7F%80%FF");
    // Non-ASCII text is escaped byte by byte from its UTF-8 form, in upper-case hex.
    EXPECT_EQ(url_escape("长"), "%E9%95%BF");
}

} // namespace
} // namespace glyphor::cloud
