/*
 * Tests the request-checking pieces of the service: parseRequestTarget, checkSignature, and the
 * range, date, content-type and log-field helpers in detail. parseRequestTarget splits a target
 * into a percent-decoded bucket, object and query values. checkSignature judges a parsed target
 * against the request facts and a KeyRing. Signed targets come from the zcsd_test client helpers,
 * whose oracle computes each signature independently of the server code. Every test walks a table
 * of cases under SCOPED_TRACE, so a failure names its case.
 */
#include "glyphor/zcsd/request_signature.h"
#include "glyphor/zcsd/request_target.h"
#include "service_p.h"
#include "zcsd_client.h"

#include <gtest/gtest.h>

using namespace glyphor::zcsd;
using zcsd_test::kAccessKey;
using zcsd_test::kSecretKey;

namespace {

// One oracle shared by every test, built on first use.
zcsd_test::Oracle& oracle() {
    static zcsd_test::Oracle instance;
    return instance;
}

struct CheckCase {
    const char* name;
    std::string target;
    RequestFacts facts;
    SignatureCheck expected;
};

// The oracle's HMAC of the content under the secret, URL-escaped so it can stand as a query value.
std::string signFor(const std::string& content, const std::string& secret = kSecretKey) {
    return zcsd_test::urlEscape(oracle().hmacSha1Base64(secret, content));
}

TEST(Signature, ChecksEveryFieldTheClientSigns) {
    // A fixed clock value passed to checkSignature through RequestFacts, so the expiry cases never
    // depend on the real time.
    constexpr std::int64_t kNow = 1800000000;
    auto target = [](const zcsd_test::Request& r) { return zcsd_test::signedTarget(oracle(), r); };
    const RequestFacts get{"GET", "127.0.0.1", 0, kNow};
    const RequestFacts put{"PUT", "127.0.0.1", 5, kNow};
    // Built by hand in the MBOIS form, which signs the method, bucket, object, address and size
    // one per line. Changing the address or the size in the checked facts must then give Mismatch.
    const std::string sizeSigned =
        "/b/o?sign=MBOIS:" + std::string(kAccessKey) + ":" +
        signFor("MBOIS\nMethod=PUT\nBucket=b\nObject=/o\nIp=127.0.0.1\nSize=5\n");
    // The target later ends in its time parameter. The cases below edit only that parameter: new
    // digits after the last '=' keep the target well-formed but unsigned, cutting at the last '&'
    // drops the parameter, and appending x makes it non-numeric.
    const std::string later = target(zcsd_test::request("GET", "b", "/o", kNow + 100));
    // Expiry is inclusive, so a time equal to now still passes and one second earlier is Expired.
    // In the other-object and other-bucket cases, substr(4) keeps only the query, which is spliced
    // onto /b/o. A second sign parameter is Malformed rather than first-wins.
    const CheckCase cases[] = {
        {"plain", target(zcsd_test::request("GET", "b", "/o")), get, SignatureCheck::Ok},
        {"escaped names", target(zcsd_test::request("GET", "b k~", "/a/b c")), get,
         SignatureCheck::Ok},
        {"expiring later", later, get, SignatureCheck::Ok},
        {"expiring now", target(zcsd_test::request("GET", "b", "/o", kNow)), get,
         SignatureCheck::Ok},
        {"expired", target(zcsd_test::request("GET", "b", "/o", kNow - 1)), get,
         SignatureCheck::Expired},
        {"time moved", later.substr(0, later.rfind('=') + 1) + std::to_string(kNow + 9999), get,
         SignatureCheck::Mismatch},
        {"time dropped", later.substr(0, later.rfind('&')), get, SignatureCheck::Malformed},
        {"time not a number", later + "x", get, SignatureCheck::Malformed},
        {"other method", target(zcsd_test::request("PUT", "b", "/o")), get,
         SignatureCheck::Mismatch},
        {"other object", "/b/o" + target(zcsd_test::request("GET", "b", "/p")).substr(4), get,
         SignatureCheck::Mismatch},
        {"other bucket", "/b/o" + target(zcsd_test::request("GET", "c", "/o")).substr(4), get,
         SignatureCheck::Mismatch},
        {"other secret",
         target(zcsd_test::request("GET", "b", "/o", std::nullopt, "not the secret")), get,
         SignatureCheck::Mismatch},
        {"unknown key",
         target(zcsd_test::request("GET", "b", "/o", std::nullopt, kSecretKey, "nobody")), get,
         SignatureCheck::UnknownKey},
        {"no signature", "/b/o", get, SignatureCheck::Missing},
        {"two signatures", target(zcsd_test::request("GET", "b", "/o")) + "&sign=MBO:x:y", get,
         SignatureCheck::Malformed},
        {"no key part", "/b/o?sign=MBO", get, SignatureCheck::Malformed},
        {"address and size", sizeSigned, put, SignatureCheck::Ok},
        {"other size", sizeSigned, RequestFacts{"PUT", "127.0.0.1", 6, kNow},
         SignatureCheck::Mismatch},
        {"other address", sizeSigned, RequestFacts{"PUT", "10.1.1.1", 5, kNow},
         SignatureCheck::Mismatch},
    };
    // The ring holds only kAccessKey, so the key named nobody gives UnknownKey rather than
    // Mismatch.
    auto keys = KeyRing::parse(std::string(kAccessKey) + ":" + kSecretKey);
    ASSERT_TRUE(keys);
    for (const CheckCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parseRequestTarget(c.target);
        // Every target here must parse; the outcome under test is the verdict of checkSignature,
        // not the parsing.
        ASSERT_TRUE(parsed) << c.target;
        EXPECT_EQ(checkSignature(*parsed, c.facts, *keys), c.expected) << c.target;
    }
}

TEST(RequestTarget, SplitsBucketObjectAndQueryAsTheClientBuildsThem) {
    struct Case {
        const char* target;
        std::string bucket;
        std::string object;
    };
    // Only the first segment is the bucket, decoded on its own, so %2F inside it stays in the
    // name. The object is the rest, with its leading slash, decoded through %2F, NUL and dot
    // segments with no normalising. An empty object becomes /, and an absolute-form target is cut
    // down to its path.
    const Case cases[] = {
        {"/der-ador-02/page.html?sign=x", "der-ador-02", "/page.html"},
        {"/b/a%2Fb", "b", "/a/b"},
        {"/b/a/b", "b", "/a/b"},
        {"/b", "b", "/"},
        {"/b/", "b", "/"},
        {"/", "", "/"},
        {"/b%2Fc/o", "b/c", "/o"},
        {"/b%20k/%7E", "b k", "/~"},
        {"/b/%00x", "b", std::string("/\0x", 3)},
        {"/b/..%2F..%2Fetc", "b", "/../../etc"},
        {"http://127.0.0.1:8471/b/o?sign=x", "b", "/o"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        auto parsed = parseRequestTarget(c.target);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->bucket, c.bucket);
        EXPECT_EQ(parsed->object, c.object);
    }
    // Refused: bad or truncated percent escapes in the path or the query, a target not starting
    // with /, and the empty string.
    for (const char* broken : {"/b/%zz", "/b/o%", "/b/o%4", "b/o", "", "/b/o?x=%G1"}) {
        SCOPED_TRACE(broken);
        EXPECT_FALSE(parseRequestTarget(broken));
    }
}

TEST(RequestTarget, DecodesQueryValuesAndKeepsPlusSigns) {
    // A literal + is kept rather than read as a space, while %2B and %3D decode; a bare name gets
    // an empty value.
    auto parsed = parseRequestTarget("/b/o?sign=MBO:ak:a%2Bb+c%3D&&flag&time=60&time=61");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->single("sign"), "MBO:ak:a+b+c=");
    EXPECT_EQ(parsed->single("flag"), "");
    // single gives nullopt both for an absent name and for a repeated one; count exposes the
    // repeats.
    EXPECT_EQ(parsed->count("time"), 2u);
    EXPECT_FALSE(parsed->single("time"));
    EXPECT_FALSE(parsed->single("absent"));
}

TEST(ServiceParts, ByteRangesAgainstTheObjectSize) {
    using Kind = detail::RangeAnswer::Kind;
    struct Case {
        const char* header;
        std::uint64_t size;
        Kind kind;
        std::uint64_t first;
        std::uint64_t length;
    };
    // For example, bytes=-3 on 10 bytes gives first 7, length 3; a suffix larger than the size is
    // capped, and an end past the size is cut. A start at or past the size, a zero suffix, or any
    // range on an empty object is Unsatisfiable. Reversed, multi-range, non-bytes, non-numeric or
    // 64-bit-overflowing ranges fall back to Whole. The unit is matched case-insensitively.
    const Case cases[] = {
        {"", 10, Kind::Whole, 0, 0},
        {"bytes=0-0", 10, Kind::Part, 0, 1},
        {"bytes=2-4", 10, Kind::Part, 2, 3},
        {"bytes=5-", 10, Kind::Part, 5, 5},
        {"bytes=-3", 10, Kind::Part, 7, 3},
        {"bytes=-30", 10, Kind::Part, 0, 10},
        {"bytes=3-100", 10, Kind::Part, 3, 7},
        {"BYTES=1-1", 10, Kind::Part, 1, 1},
        {"bytes=9-9", 10, Kind::Part, 9, 1},
        {"bytes=10-", 10, Kind::Unsatisfiable, 0, 0},
        {"bytes=10-20", 10, Kind::Unsatisfiable, 0, 0},
        {"bytes=-0", 10, Kind::Unsatisfiable, 0, 0},
        {"bytes=0-", 0, Kind::Unsatisfiable, 0, 0},
        {"bytes=-1", 0, Kind::Unsatisfiable, 0, 0},
        {"bytes=4-2", 10, Kind::Whole, 0, 0},
        {"bytes=1-2,4-5", 10, Kind::Whole, 0, 0},
        {"items=1-2", 10, Kind::Whole, 0, 0},
        {"bytes=a-b", 10, Kind::Whole, 0, 0},
        {"bytes=-", 10, Kind::Whole, 0, 0},
        {"bytes=99999999999999999999-", 10, Kind::Whole, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header);
        const detail::RangeAnswer answer = detail::resolveRange(c.header, c.size);
        EXPECT_EQ(answer.kind, c.kind);
        // first and length are compared only for Part, since the other kinds carry no range.
        if (c.kind == Kind::Part) {
            EXPECT_EQ(answer.first, c.first);
            EXPECT_EQ(answer.length, c.length);
        }
    }
}

TEST(ServiceParts, DatesTypesAndLogFields) {
    // One instant formatted two ways: the HTTP date-header form and the UTC form used in the log.
    const auto rfcExample = std::chrono::system_clock::from_time_t(784111777);
    EXPECT_EQ(detail::httpDate(rfcExample), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(detail::logTime(rfcExample), "1994-11-06T08:49:37Z");
    EXPECT_EQ(detail::contentTypeFor("/Zenku_obj_20140305101500.html"), "text/html; charset=utf-8");
    EXPECT_EQ(detail::contentTypeFor("/A.HTM"), "text/html; charset=utf-8");
    EXPECT_EQ(detail::contentTypeFor("/notes.txt"), "text/plain; charset=utf-8");
    // The type follows the extension, matched case-insensitively; a name that is only html, with
    // no dot, has no extension.
    EXPECT_EQ(detail::contentTypeFor("/html"), "application/octet-stream");
    EXPECT_EQ(detail::logField(""), "-");
    // Space, percent, control bytes and bytes above 0x7F become %XX, so each field stays one token
    // on one line; an empty field is written as -.
    EXPECT_EQ(detail::logField("/a b%\n\x01\xC3\xA9"), "/a%20b%25%0A%01%C3%A9");
}

} // namespace
