/*
 * Tests for parts of the storage client. They check HTTP date parsing against reference second
 * counts, and the loading of storage credentials from a shipped resource folder plus an optional
 * debug file in the data folder. They also check that CBucket refuses bad input. The
 * StorageSettings fixture gives each test its own temporary root, under which the test builds only
 * the folders and files it needs. Bucket tests build CBucket from a name and a factory that
 * returns the client, and expect kZcsMissingArgument with no task queued.
 */
#include "bucket_p.h"
#include "glyphor/cloud/bucket.h"
#include "glyphor/cloud/storage_settings.h"
#include "temp_folder.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>

namespace glyphor::cloud {
namespace {

namespace fs = std::filesystem;

// Each case pairs a date text with its seconds since the Unix epoch, or with nullopt when the text
// must be refused; the parse result is compared with that optional as a whole.
TEST(HttpDate, ReadsTheLayoutsHttpHasKnownAsUtc) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> seconds; // reference values from Python's calendar.timegm
    };
    // The service's clock is trusted to set an address's expiry (it may send any valid date), so
    // reading more layouts than the one it sends opens nothing; what cannot be read falls back to
    // the local clock.
    const Case cases[] = {
        {"Tue, 05 Mar 2024 10:15:00 GMT", 1709633700},
        {"Thu, 29 Feb 2024 23:59:59 GMT", 1709251199},
        {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
        {"Fri, 31 Dec 2038 23:59:59 GMT", 2177452799},
        {"Tue, 5 Mar 2024 10:15:00", 1709633700},        // no zone: GMT
        {"Tue, 05 Mar 2024 10:15:00 +0100", 1709630100}, // a zone is honoured
        {"Tuesday, 05-Mar-24 10:15:00 GMT", 1709633700}, // RFC 850
        {"Tue Mar  5 10:15:00 2024", 1709633700},        // asctime
        {"05 Mar 2024 10:15:00 GMT", 1709633700},        // no day name
        {"Tue, 05 Mär 2024 10:15:00 GMT", std::nullopt}, // names are English
        {"Tue, 05 Mar 2024 24:00:00 GMT", std::nullopt},
        {"Tue, 32 Mar 2024 10:15:00 GMT", std::nullopt},
        {"Tue, 05 Mar 2024 10:15:00 XYZ", std::nullopt}, // a zone nobody knows
        {"10:15:00", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        // SCOPED_TRACE tags any failure with the case's text, so a failing layout is named in the
        // output.
        SCOPED_TRACE(c.text);
        EXPECT_EQ(detail::parse_http_date(c.text), c.seconds);
    }
    // The explicit length 30 keeps the embedded NUL inside the view, so the parser sees a NUL in
    // the middle of an otherwise valid date and must refuse the whole text rather than stop there.
    EXPECT_EQ(detail::parse_http_date(std::string_view("Tue, 05 Mar 2024\0 10:15:00 GMT", 30)),
              std::nullopt);
}

class StorageSettings : public ::testing::Test {
protected:
    static void writeAscii(const fs::path& file, const std::string& text) {
        // Binary mode writes the text byte for byte, so "\n" stays LF on platforms that would
        // translate it.
        std::ofstream(file, std::ios::binary) << text;
    }
    // As the input method's tools write ini files: UTF-16LE with a byte-order mark, CR LF.
    static void writeUtf16(const fs::path& file, const std::u16string& text) {
        std::string bytes = "\xFF\xFE";
        // Each UTF-16 unit goes out low byte first, e.g. u'A' (0x0041) becomes 0x41 then 0x00.
        for (char16_t unit : text) {
            bytes += static_cast<char>(unit & 0xFF);
            bytes += static_cast<char>(unit >> 8);
        }
        std::ofstream(file, std::ios::binary) << bytes;
    }

    platform::testing::TempFolder folder_{"storage-settings"};
    // root_ must stay declared after folder_, because members initialise in declaration order;
    // swapping them would read the path of a folder not yet constructed.
    const fs::path root_ = folder_.path();
};

TEST_F(StorageSettings, BuiltInValuesApplyWithoutFiles) {
    // Neither folder exists here, so every field comes from the built-in constants and the host is
    // not marked overridden.
    const auto credentials = LoadStorageCredentials(root_ / "GlyphorRes", root_ / "data");
    EXPECT_EQ(credentials.access_key, kDefaultAccessKey);
    EXPECT_EQ(credentials.secret_key, kDefaultSecretKey);
    EXPECT_EQ(credentials.host, kDefaultHost);
    EXPECT_FALSE(credentials.host_overridden);
}

TEST_F(StorageSettings, ShippedFileHoldsTheBuiltInValues) {
    // With an empty data folder only the resource folder is read, and its file must agree with the
    // built-in constants.
    const auto credentials = LoadStorageCredentials(GLYPHOR_RESOURCE_SOURCE, "");
    EXPECT_EQ(credentials.access_key, kDefaultAccessKey);
    EXPECT_EQ(credentials.secret_key, kDefaultSecretKey);
    EXPECT_EQ(credentials.host, kDefaultHost);
    EXPECT_FALSE(credentials.host_overridden);
}

TEST_F(StorageSettings, DebugFileOverridesOnlyWhatItSets) {
    const fs::path resources = root_ / "GlyphorRes";
    const fs::path data = root_ / "data";
    fs::create_directories(resources);
    fs::create_directories(data);
    // The shipped file is plain ASCII with LF line ends, unlike the UTF-16 debug file written
    // below.
    writeAscii(resources / "storage.ini",
               "[default]\nzcsak=ShippedAccess\nzcssk=ShippedSecret\nzcshostname=shipped:1\n");

    auto credentials = LoadStorageCredentials(resources, data);
    EXPECT_EQ(credentials.access_key, "ShippedAccess");
    EXPECT_EQ(credentials.secret_key, "ShippedSecret");
    EXPECT_EQ(credentials.host, "shipped:1");
    EXPECT_FALSE(credentials.host_overridden);

    // Only the host, and an empty access key that must not wipe the shipped one.
    writeUtf16(data / "debugset.ini", u"[other]\r\nzcssk=wrong section\r\n[default]\r\n"
                                      u"zcsak=\r\nzcshostname=127.0.0.1:9\r\n");
    // The key in [other] is ignored and the empty zcsak keeps the shipped access key. The host set
    // in [default] replaces the shipped one and sets host_overridden.
    credentials = LoadStorageCredentials(resources, data);
    EXPECT_EQ(credentials.access_key, "ShippedAccess");
    EXPECT_EQ(credentials.secret_key, "ShippedSecret");
    EXPECT_EQ(credentials.host, "127.0.0.1:9");
    EXPECT_TRUE(credentials.host_overridden);

    writeUtf16(data / "debugset.ini", u"[default]\r\nzcsak=A2\r\nzcssk=S2\r\n");
    // host_overridden follows the current debug file: once its host line is gone, the shipped host
    // returns and the flag clears, while the keys it does set still win.
    credentials = LoadStorageCredentials(resources, data);
    EXPECT_EQ(credentials.access_key, "A2");
    EXPECT_EQ(credentials.secret_key, "S2");
    EXPECT_EQ(credentials.host, "shipped:1");
    EXPECT_FALSE(credentials.host_overridden);
}

TEST_F(StorageSettings, FilesThatAreNotRegularAreIgnored) {
    const fs::path data = root_ / "data";
    // A directory named like the debug file is not read, and loading still yields the built-in
    // host.
    fs::create_directories(data / "debugset.ini");
    const auto credentials = LoadStorageCredentials("", data);
    EXPECT_EQ(credentials.host, kDefaultHost);
}

// Has the shape of the completion callback the asynchronous calls take; it does nothing, since no
// task here is expected to run.
void ignoreResult(int, int, const char*, unsigned, void*) {}

TEST(Bucket, MissingArgumentsOrClientAreRefusedWithoutARequest) {
    int calls = 0;
    // The arguments are valid but the factory yields no client. Every operation returns
    // kZcsMissingArgument, and the counter shows the factory is asked once per call, six in all.
    CBucket noClient(
        "b",
        [&calls] {
            ++calls;
            return std::shared_ptr<zcs_sdk>();
        },
        nullptr);
    BucketBuffer buffer;
    EXPECT_EQ(noClient.PostObjectFromMem("o", "x", 1, 5, 0), kZcsMissingArgument);
    EXPECT_EQ(noClient.PostObjectFromFile("o", "/etc/hostname", 5, 0), kZcsMissingArgument);
    EXPECT_EQ(noClient.GetObjectInFile("o", "/tmp/x", 5), kZcsMissingArgument);
    EXPECT_EQ(noClient.GetObjectInMem("o", &buffer, 5), kZcsMissingArgument);
    EXPECT_EQ(noClient.DeleteObject("o", 5), kZcsMissingArgument);
    EXPECT_EQ(noClient.GetResourceVisitUrl("o", &buffer, 0), kZcsMissingArgument);
    EXPECT_EQ(calls, 6);
    // The refused memory download and address lookup leave the caller's buffer untouched.
    EXPECT_EQ(buffer.data, nullptr);

    // A client that points nowhere: every refusal below happens before a connection is tried.
    auto client = std::make_shared<zcs_sdk>("a", "s", "127.0.0.1:1");
    CBucket bucket(
        "b", [client] { return client; }, nullptr);
    int taskId = 0;
    int user = 0;
    EXPECT_EQ(bucket.PostObjectFromMem(nullptr, "x", 1, 5, 0), kZcsMissingArgument);
    EXPECT_EQ(bucket.PostObjectFromMem("o", nullptr, 1, 5, 0), kZcsMissingArgument);
    EXPECT_EQ(bucket.PostObjectFromMem("o", "x", 0, 5, 0), kZcsMissingArgument);
    EXPECT_EQ(bucket.PostObjectFromFile("o", nullptr, 5, 0), kZcsMissingArgument);
    // A file path that does not exist counts as a missing argument, not as a read failure.
    EXPECT_EQ(bucket.PostObjectFromFile("o", "/nonexistent/file", 5, 0), kZcsMissingArgument);
    EXPECT_EQ(bucket.GetObjectInFile(nullptr, "/tmp/x", 5), kZcsMissingArgument);
    EXPECT_EQ(bucket.GetObjectInMem("o", nullptr, 5), kZcsMissingArgument);
    EXPECT_EQ(bucket.DeleteObject(nullptr, 5), kZcsMissingArgument);
    EXPECT_EQ(bucket.GetResourceVisitUrl(nullptr, &buffer, 0), kZcsMissingArgument);

    // The asynchronous forms check before queueing; a memory upload needs every pointer.
    EXPECT_EQ(bucket.PostObjectFromMem("o", "x", 1, 5, ignoreResult, &taskId, nullptr, 0),
              kZcsMissingArgument);
    // A null callback is refused like a null user pointer; taskId staying 0 and no outstanding
    // task afterwards show that none of these forms queued work.
    EXPECT_EQ(bucket.PostObjectFromMem("o", "x", 1, 5, nullptr, &taskId, &user, 0),
              kZcsMissingArgument);
    EXPECT_EQ(bucket.PostObjectFromMem("o", "x", 0, 5, ignoreResult, &taskId, &user, 0),
              kZcsMissingArgument);
    // An empty file path is refused like a null one.
    EXPECT_EQ(bucket.PostObjectFromFile("o", "", 5, nullptr, nullptr, nullptr, 0),
              kZcsMissingArgument);
    EXPECT_EQ(bucket.GetObjectInFile("o", nullptr, 5, nullptr, nullptr, nullptr),
              kZcsMissingArgument);
    EXPECT_EQ(bucket.GetObjectInMem("o", 5, ignoreResult, &taskId, nullptr), kZcsMissingArgument);
    EXPECT_EQ(taskId, 0);
    EXPECT_EQ(bucket.OutstandingCount(), 0u);
}

TEST(Bucket, TasksOfAnotherKindAreRefused) {
    CBucket bucket(
        "b", [] { return std::shared_ptr<zcs_sdk>(); }, nullptr);
    std::shared_ptr<tasks::TThreadTaskEcho> echo;
    // A plain IThreadTask is not a BucketTask, and a BucketTask whose kind is unknown is refused
    // too; echo stays null in both cases.
    EXPECT_EQ(bucket.ExecuteTask(std::make_shared<tasks::IThreadTask>(), echo),
              kZcsMissingArgument);
    auto task = std::make_shared<BucketTask>();
    task->kind = 7;
    EXPECT_EQ(bucket.ExecuteTask(task, echo), kZcsMissingArgument);
    EXPECT_EQ(echo, nullptr);
    // OnTaskDone with an id that was never issued returns kEFail rather than the missing-argument
    // code.
    EXPECT_EQ(bucket.OnTaskDone(12345, 0, nullptr), tasks::kEFail) << "an unknown task id";
}

} // namespace
} // namespace glyphor::cloud
