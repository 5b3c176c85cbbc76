// The S3 store's parts that need no S3 service: its key layout, the XML it reads and writes, its
// options and keys, and how it fails when the service is not there. Against a real gateway:
// s3_store_ceph_test.cpp.
#include "glyphor/zcsd/s3_options.h"
#include "glyphor/zcsd/s3_store.h"
#include "loopback_port.h"
#include "run_command.h"
#include "s3_client_p.h"
#include "s3_store_p.h"
#include "temp_folder.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <netinet/in.h>
#include <set>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace glyphor::zcsd;
using glyphor::platform::testing::TempFolder;
using Clock = std::chrono::system_clock;

namespace {

bool onlyKeyBytes(std::string_view key) {
    for (char c : key) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~' ||
                        c == '/';
        if (!ok) {
            return false;
        }
    }
    return true;
}

TEST(S3KeyLayout, GivesEveryNameAKeyOfPlainBytesDistinctFromEveryOther) {
    const std::vector<std::string> names = {
        "page.html",
        "_5F",
        "_",
        "%5F",
        ".",
        "..",
        ".content",
        "a/b",
        "a_2Fb",
        std::string("nul\0byte", 8),
        "line\r\nbreak",
        "长文本",
        "~",
        std::string(199, 'n'),
        std::string(700, 'n'),
        std::string(701, 'n'),
        std::string(700, '/'),
        std::string(300, '_'),
        std::string(118, 'x') + "__" + std::string(200, 'y'),
    };
    std::set<std::string> parts;
    for (const std::string& name : names) {
        SCOPED_TRACE(glyphor::zcsd::detail::s3KeyPart(name));
        const std::string part = detail::s3KeyPart(name);
        EXPECT_TRUE(onlyKeyBytes(part));
        EXPECT_EQ(part.find('/'), std::string::npos);
        EXPECT_NE(part.front(), '.');
        EXPECT_LE(part.size(), 200u + 65u);
        EXPECT_TRUE(parts.insert(part).second) << "two names share it";
    }
    EXPECT_EQ(detail::s3KeyPart("a_b.html"), "a_5Fb.html");
    EXPECT_EQ(detail::s3KeyPart(".hidden"), "_2Ehidden");
    EXPECT_EQ(detail::s3KeyPart("a b"), "a_20b");
    EXPECT_EQ(detail::s3KeyPart(""), "");
}

TEST(S3KeyLayout, PutsBucketAndNameApartAndTheIndexBesideThem) {
    EXPECT_EQ(S3Store::keyFor({"der-ador-02", "/Zenku_obj_1.html"}),
              "der-ador-02/Zenku_5Fobj_5F1.html");
    EXPECT_EQ(S3Store::keyFor({"a/b", "/c"}), "a_2Fb/c");
    EXPECT_EQ(S3Store::keyFor({"a", "/b/c"}), "a/b_2Fc");
    EXPECT_EQ(S3Store::keyFor({".content", "/x"}), "_2Econtent/x");
    // A 700-byte name still makes a key well inside S3's 1024 bytes.
    EXPECT_LE(S3Store::keyFor({std::string(700, 'b'), "/" + std::string(700, '%')}).size(), 600u);
    const ContentDigest digest{"0123456789abcdef0123456789abcdef", 42, 7};
    EXPECT_EQ(detail::s3IndexKeyFor(digest), ".content/0123456789abcdef0123456789abcdef-42-7");
}

TEST(S3IndexEntry, ReadsBackWhatItWritesAndRefusesAnythingElse) {
    const detail::S3IndexEntry entry{"0123456789abcdef0123456789abcdef-3", "b/o.html"};
    const auto parsed = detail::parseIndexEntry(detail::formatIndexEntry(entry));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->etag, entry.etag);
    EXPECT_EQ(parsed->holder, entry.holder);
    const std::string etag = "0123456789abcdef0123456789abcdef";
    for (const std::string& bad : std::vector<std::string>{
             "",
             etag,                                    // no holder
             etag + "\n",                             // empty holder
             etag + "\nb",                            // no object
             etag + "\n/o",                           // no bucket
             etag + "\nb/o/p",                        // a slash in the name
             etag + "\n.content/x",                   // the index itself
             etag + "\nb/../x",                       // a dot segment
             etag + "\nb/o p",                        // a byte keys never hold
             "0123\nb/o",                             // short ETag
             "0123456789ABCDEF0123456789ABCDEF\nb/o", // not as S3 writes it
             etag + "-x\nb/o",
         }) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(detail::parseIndexEntry(bad));
    }
}

TEST(S3Xml, ReadsListingsUploadsAndErrors) {
    const std::string listing =
        R"(<?xml version="1.0" encoding="UTF-8"?><ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">)"
        R"(<Name>z</Name><IsTruncated>true</IsTruncated>)"
        R"(<Contents><Key>b/one</Key><LastModified>2026-12-13T16:23:11.780Z</LastModified><Size>6</Size></Contents>)"
        R"(<Contents><Key>.content/x</Key><LastModified>2026-12-13T16:23:12Z</LastModified><Size>12</Size></Contents>)"
        R"(<NextContinuationToken>a+b/c=</NextContinuationToken></ListBucketResult>)";
    const auto page = detail::parseListPage(listing);
    ASSERT_TRUE(page);
    ASSERT_EQ(page->objects.size(), 2u);
    EXPECT_EQ(page->objects[0].key, "b/one");
    EXPECT_EQ(page->objects[0].sizeBytes, 6u);
    EXPECT_EQ(page->objects[0].modified,
              Clock::from_time_t(1797178991) + std::chrono::milliseconds(780));
    EXPECT_EQ(page->objects[1].modified, Clock::from_time_t(1797178992));
    EXPECT_EQ(page->nextToken, "a+b/c=");

    const auto last = detail::parseListPage("<ListBucketResult><IsTruncated>false</IsTruncated>"
                                            "</ListBucketResult>");
    ASSERT_TRUE(last);
    EXPECT_TRUE(last->objects.empty());
    EXPECT_FALSE(last->nextToken);
    for (const char* bad :
         {"", "<Error><Code>AccessDenied</Code></Error>", "<ListBucketResult><Contents>",
          "<ListBucketResult><Contents><Key>k</Key><Size>1</Size></Contents></ListBucketResult>",
          "<ListBucketResult><IsTruncated>true</IsTruncated></ListBucketResult>"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(detail::parseListPage(bad));
    }

    const auto uploads = detail::parseUploadPage(
        "<ListMultipartUploadsResult><IsTruncated>true</IsTruncated><NextKeyMarker>k</"
        "NextKeyMarker>"
        "<NextUploadIdMarker>2~u</NextUploadIdMarker><Upload><Key>b/big</Key>"
        "<UploadId>2~u</UploadId><Initiated>2026-12-13T16:23:43.640Z</Initiated></Upload>"
        "</ListMultipartUploadsResult>");
    ASSERT_TRUE(uploads);
    ASSERT_EQ(uploads->uploads.size(), 1u);
    EXPECT_EQ(uploads->uploads[0].uploadId, "2~u");
    EXPECT_EQ(uploads->next, std::make_pair(std::string("k"), std::string("2~u")));

    EXPECT_EQ(detail::xmlText("<Error><Code>NoSuchKey</Code></Error>", "Error/Code"), "NoSuchKey");
    EXPECT_EQ(detail::xmlText("<CopyObjectResult><ETag>abc</ETag></CopyObjectResult>",
                              "CopyObjectResult/ETag"),
              "abc");
    EXPECT_FALSE(detail::xmlText("<Error>", "Error/Code"));
    EXPECT_EQ(detail::xmlRootName("<?xml version=\"1.0\"?><DeleteResult/>"), "DeleteResult");
    EXPECT_EQ(detail::bareEtag("\"abc-2\""), "abc-2");
    EXPECT_EQ(detail::bareEtag("abc"), "abc");
}

TEST(S3Xml, ReadsTimesOnlyInTheFormListingsUse) {
    struct Case {
        const char* text;
        std::optional<long long> milliseconds;
    };
    const Case cases[] = {
        {"1970-01-01T00:00:00Z", 0},
        {"1970-01-01T00:00:01.5Z", 1500},
        {"1970-01-01T00:00:01.123456Z", 1123},
        {"2000-02-29T23:59:59.001Z", 951868799001},
        {"1970-01-01T00:00:00", std::nullopt},
        {"1970-01-01 00:00:00Z", std::nullopt},
        {"1970-13-01T00:00:00Z", std::nullopt},
        {"1970-01-01T00:00:00.Z", std::nullopt},
        {"1970-01-01T00:00:00.-1Z", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = detail::parseIsoTime(c.text);
        ASSERT_EQ(parsed.has_value(), c.milliseconds.has_value());
        if (parsed) {
            EXPECT_EQ(
                std::chrono::duration_cast<std::chrono::milliseconds>(parsed->time_since_epoch())
                    .count(),
                *c.milliseconds);
        }
    }
}

TEST(S3Xml, WritesLifecycleDeletionAndCompletion) {
    struct Case {
        std::optional<std::chrono::seconds> maxAge;
        const char* expiration;
    };
    const Case cases[] = {
        {std::nullopt, nullptr},
        {std::chrono::seconds(1), "<Expiration><Days>1</Days></Expiration>"},
        {std::chrono::seconds(86400), "<Expiration><Days>1</Days></Expiration>"},
        {std::chrono::seconds(86401), "<Expiration><Days>2</Days></Expiration>"},
        {std::chrono::seconds(30 * 86400), "<Expiration><Days>30</Days></Expiration>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.maxAge ? c.maxAge->count() : -1);
        const std::string xml = detail::lifecycleXml(c.maxAge);
        EXPECT_EQ(detail::xmlRootName(xml), "LifecycleConfiguration");
        EXPECT_NE(xml.find("<DaysAfterInitiation>1</DaysAfterInitiation>"), std::string::npos);
        if (c.expiration != nullptr) {
            EXPECT_NE(xml.find(c.expiration), std::string::npos) << xml;
        } else {
            EXPECT_EQ(xml.find("<Expiration>"), std::string::npos) << xml;
        }
    }
    EXPECT_EQ(detail::deleteObjectsXml({"a/b", "x&<y>"}),
              "<Delete><Quiet>true</Quiet><Object><Key>a/b</Key></Object>"
              "<Object><Key>x&amp;&lt;y&gt;</Key></Object></Delete>");
    EXPECT_EQ(detail::completeUploadXml({"e1", "e2"}),
              "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>\"e1\"</ETag></Part>"
              "<Part><PartNumber>2</PartNumber><ETag>\"e2\"</ETag></Part>"
              "</CompleteMultipartUpload>");
}

// libcurl 7.88 signs the query as it is written: sorted, escaped the AWS way.
TEST(S3Query, IsSortedAndEscapedAsSignaturesWantIt) {
    EXPECT_EQ(detail::canonicalQuery({{"uploadId", "2~a/b+c="}, {"partNumber", "3"}}),
              "partNumber=3&uploadId=2~a%2Fb%2Bc%3D");
    EXPECT_EQ(detail::canonicalQuery({{"uploads", ""}}), "uploads=");
    EXPECT_EQ(detail::canonicalQuery(
                  {{"max-keys", "1000"}, {"list-type", "2"}, {"continuation-token", "a b"}}),
              "continuation-token=a%20b&list-type=2&max-keys=1000");
    EXPECT_EQ(detail::awsEscape("AZaz09-_.~ /%é"), "AZaz09-_.~%20%2F%25%C3%A9");
}

TEST(S3Options, TakesItsFourOptionsWithOrWithoutDashes) {
    S3Arguments args;
    EXPECT_FALSE(args.chosen());
    EXPECT_TRUE(isS3Option("--s3-endpoint"));
    EXPECT_TRUE(isS3Option("s3-bucket"));
    EXPECT_FALSE(isS3Option("--s3-secret"));
    EXPECT_FALSE(isS3Option("--data"));
    EXPECT_FALSE(setS3Option(args, "--s3-endpoint", "http://127.0.0.1:9"));
    EXPECT_FALSE(setS3Option(args, "s3-bucket", "pages"));
    EXPECT_FALSE(setS3Option(args, "--s3-region", "eu-1"));
    EXPECT_FALSE(setS3Option(args, "--s3-credentials", "/etc/zcsd/s3.env"));
    EXPECT_TRUE(args.chosen());
    EXPECT_EQ(args.endpoint, "http://127.0.0.1:9");
    EXPECT_EQ(args.bucket, "pages");
    EXPECT_EQ(args.region, "eu-1");
    EXPECT_EQ(args.credentialsFile, "/etc/zcsd/s3.env");
    EXPECT_TRUE(setS3Option(args, "--s3-bucket", ""));
    EXPECT_TRUE(setS3Option(args, "--s3-secret", "x"));
}

class S3CredentialsFileTest : public ::testing::Test {
protected:
    std::string write(const std::string& text, mode_t mode = 0600) {
        const std::filesystem::path file = folder_ / "s3.env";
        std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
        ::chmod(file.c_str(), mode);
        return file.string();
    }
    TempFolder folder_{"s3-keys"};
};

TEST_F(S3CredentialsFileTest, ReadsTheLinesAShellOrSystemdReads) {
    const auto read = readS3Credentials(write("# the gateway's user\n"
                                              "AWS_ACCESS_KEY_ID=AK1\r\n"
                                              "export AWS_SECRET_ACCESS_KEY=\"se=cret\"\n"
                                              "\n"
                                              "S3_ENDPOINT=http://127.0.0.1:1\n"
                                              "AWS_REGION='eu-1'\n"));
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->credentials.accessKey, "AK1");
    EXPECT_EQ(read->credentials.secretKey, "se=cret");
    EXPECT_EQ(read->region, "eu-1");
}

TEST_F(S3CredentialsFileTest, RefusesAFileOthersMayReadOrOneWithoutBothKeys) {
    struct Case {
        const char* name;
        std::string text;
        mode_t mode;
        const char* says;
    };
    const Case cases[] = {
        {"group may read", "AWS_ACCESS_KEY_ID=a\nAWS_SECRET_ACCESS_KEY=TopSecret\n", 0640,
         "chmod 600"},
        {"anyone may write", "AWS_ACCESS_KEY_ID=a\nAWS_SECRET_ACCESS_KEY=TopSecret\n", 0602,
         "chmod 600"},
        {"no secret", "AWS_ACCESS_KEY_ID=a\n", 0600, "AWS_SECRET_ACCESS_KEY"},
        {"empty secret", "AWS_ACCESS_KEY_ID=a\nAWS_SECRET_ACCESS_KEY=\n", 0600,
         "AWS_SECRET_ACCESS_KEY"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto read = readS3Credentials(write(c.text, c.mode));
        ASSERT_FALSE(read);
        EXPECT_NE(read.error().message.find(c.says), std::string::npos) << read.error().message;
        EXPECT_EQ(read.error().message.find("TopSecret"), std::string::npos);
    }
    // Not a regular file: a folder, and a FIFO that nobody writes to (which must not block).
    EXPECT_FALSE(readS3Credentials(folder_.path().string()));
    const std::filesystem::path fifo = folder_ / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(readS3Credentials(fifo.string()));
    EXPECT_FALSE(readS3Credentials((folder_ / "missing").string()));
}

EnvironmentLookup environmentOf(std::map<std::string, std::string> values) {
    return [values](const char* key) -> std::optional<std::string> {
        const auto found = values.find(key);
        return found == values.end() ? std::nullopt : std::optional(found->second);
    };
}

TEST(S3StoreOpen, SaysWhatIsWrongWithTheOptionsAndNeverShowsAKey) {
    const std::string endpoint =
        "http://127.0.0.1:" + std::to_string(glyphor::platform::testing::freeLoopbackPort());
    const auto keys =
        environmentOf({{"AWS_ACCESS_KEY_ID", "AKID"}, {"AWS_SECRET_ACCESS_KEY", "TopSecret"}});
    struct Case {
        const char* name;
        S3Arguments args;
        EnvironmentLookup environment;
        const char* says;
    };
    const Case cases[] = {
        {"no bucket", {endpoint, "", "", ""}, keys, "--s3-bucket"},
        {"no endpoint", {"", "pages", "", ""}, keys, "--s3-endpoint"},
        {"no keys", {endpoint, "pages", "", ""}, environmentOf({}), "AWS_ACCESS_KEY_ID"},
        {"no secret",
         {endpoint, "pages", "", ""},
         environmentOf({{"AWS_ACCESS_KEY_ID", "AKID"}}),
         "AWS_SECRET_ACCESS_KEY"},
        {"another scheme", {"ftp://127.0.0.1", "pages", "", ""}, keys, "--s3-endpoint"},
        {"a user in the address",
         {"http://me:TopSecret@127.0.0.1", "pages", "", ""},
         keys,
         "--s3-endpoint"},
        {"a query", {endpoint + "/?x=1", "pages", "", ""}, keys, "--s3-endpoint"},
        {"capitals in the bucket", {endpoint, "Pages", "", ""}, keys, "--s3-bucket"},
        {"a short bucket", {endpoint, "pg", "", ""}, keys, "--s3-bucket"},
        {"a missing keys file",
         {endpoint, "pages", "", "/nonexistent/s3.env"},
         keys,
         "/nonexistent/s3.env"},
        {"nobody answers", {endpoint, "pages", "", ""}, keys, "did not answer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto store = openS3Store(c.args, std::nullopt, c.environment, nullptr);
        ASSERT_FALSE(store);
        EXPECT_NE(store.error().message.find(c.says), std::string::npos) << store.error().message;
        EXPECT_EQ(store.error().message.find("TopSecret"), std::string::npos);
    }
}

TEST(S3StoreOpen, AStoreThatDoesNotAnswerIsUnavailableNotBroken) {
    S3StoreOptions options;
    options.endpoint =
        "http://127.0.0.1:" + std::to_string(glyphor::platform::testing::freeLoopbackPort());
    options.bucket = "pages";
    options.credentials = {"AKID", "TopSecret"};
    const auto store = S3Store::open(options);
    ASSERT_FALSE(store);
    EXPECT_TRUE(isStoreUnavailable(store.error())) << store.error().message;
    EXPECT_FALSE(isStoreUnavailable(glyphor::makeError("disk full")));
}

// The real zcsd asked for the S3 store: it explains the options, and refuses what it cannot use
// with exit status 1 and the reason, never showing a key.
TEST(ZcsdS3CommandLine, SaysWhyItCannotUseTheStoreAndNeverShowsAKey) {
    TempFolder folder("s3-cli");
    const std::string keys = (folder / "keys").string();
    std::ofstream(keys) << "ak:sk\n";
    ::chmod(keys.c_str(), 0600);
    const std::string loose = (folder / "loose.env").string();
    std::ofstream(loose) << "AWS_ACCESS_KEY_ID=AKID\nAWS_SECRET_ACCESS_KEY=TopSecret\n";
    ::chmod(loose.c_str(), 0644);
    const std::string endpoint =
        "http://127.0.0.1:" + std::to_string(glyphor::platform::testing::freeLoopbackPort());
    const auto run = [&](const std::string& environment, const std::string& arguments) {
        return glyphor::platform::testing::runCommand(
            "env -u AWS_ACCESS_KEY_ID -u AWS_SECRET_ACCESS_KEY " + environment + " " +
            GLYPHOR_ZCSD + " --listen 127.0.0.1:0 --keys " + keys + " " + arguments + " 2>&1");
    };
    const std::string withKeys = "AWS_ACCESS_KEY_ID=AKID AWS_SECRET_ACCESS_KEY=TopSecret";
    struct Case {
        const char* name;
        std::string environment;
        std::string arguments;
        int status;
        const char* says;
    };
    const Case cases[] = {
        {"no bucket", withKeys, "--s3-endpoint " + endpoint, 1, "--s3-bucket"},
        {"no keys", "", "--s3-endpoint " + endpoint + " --s3-bucket pages", 1, "AWS_ACCESS_KEY_ID"},
        {"a keys file others may read", "",
         "--s3-endpoint " + endpoint + " --s3-bucket pages --s3-credentials " + loose, 1,
         "chmod 600"},
        {"a store that does not answer", withKeys,
         "--s3-endpoint " + endpoint + " --s3-bucket pages", 1, "did not answer"},
        {"an empty value", withKeys, "--s3-endpoint= --s3-bucket pages", 2, "needs a value"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto outcome = run(c.environment, c.arguments);
        EXPECT_EQ(outcome.status, c.status) << outcome.out;
        EXPECT_NE(outcome.out.find(c.says), std::string::npos) << outcome.out;
        EXPECT_EQ(outcome.out.find("TopSecret"), std::string::npos) << outcome.out;
    }
    const auto help = glyphor::platform::testing::runCommand(std::string(GLYPHOR_ZCSD) + " --help");
    EXPECT_EQ(help.status, 0);
    for (const char* option : {"--s3-endpoint URL", "--s3-bucket NAME", "--s3-credentials FILE"}) {
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
    }
}

} // namespace
