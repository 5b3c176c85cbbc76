// The S3 store against the real RADOS Gateway of the shared Ceph cluster (label ceph): each test
// in a bucket of its own, looked at from outside with plain signed requests.
#include "glyphor/protocol/content_digest.h"
#include "glyphor/zcsd/s3_store.h"
#include "support/ceph_cluster.h"
#include "support/s3_requests.h"

#include <atomic>
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <numeric>
#include <random>
#include <thread>
#include <unistd.h>

using namespace glyphor::zcsd;
using glyphor::testing::CephS3;
using glyphor::testing::s3ListKeys;
using glyphor::testing::s3Request;
using Clock = std::chrono::system_clock;

namespace {

// Part size handed to the store, 5 MiB; the tested sizes straddle it so both whole and part-wise
// storing are exercised.
constexpr std::size_t kPartBytes = 5u << 20;

// Deterministic pseudo-random content: the same size and seed always give the same bytes, so a
// test can rebuild what it stored.
std::string bytesOf(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string out(size, '\0');
    for (char& c : out) {
        c = static_cast<char>(random());
    }
    return out;
}

// putExisting looks content up by this digest, and index keys begin with its md5Hex; finish is
// taken to succeed.
ContentDigest digestOf(std::string_view content) {
    glyphor::protocol::ContentHasher hasher;
    hasher.update(content);
    return *hasher.finish();
}

// A store over a bucket of its own, removed with everything in it afterwards.
class S3StoreCeph : public ::testing::Test {
protected:
    // Skips when no cluster is configured, but fails when one is expected and not found.
    void SetUp() override {
        lookup_ = glyphor::testing::findCephS3();
        if (lookup_.skip) {
            GTEST_SKIP() << lookup_.reason;
        }
        ASSERT_TRUE(lookup_.s3) << lookup_.reason;
        static std::atomic<int> count{0};
        // The process id plus a counter gives every test in a process, and processes running side
        // by side, a bucket of its own.
        bucket_ = "zcsd-store-" + std::to_string(::getpid()) + "-" + std::to_string(++count);
        // Opened with no maximum age; the lifecycle test reopens with one.
        store_ = open(std::nullopt);
        ASSERT_TRUE(store_);
    }
    void TearDown() override {
        // The store goes first, so nothing still uses the bucket while it is emptied and removed.
        store_.reset();
        if (lookup_.s3) {
            glyphor::testing::s3RemoveBucket(s3(), bucket_);
        }
    }

    const CephS3& s3() const { return *lookup_.s3; }

    // Any line the store logs fails the test, so these tests also check that normal operation logs
    // nothing. Returns null on failure, after recording it.
    std::unique_ptr<S3Store> open(std::optional<std::chrono::seconds> maxAge) {
        S3StoreOptions options;
        options.endpoint = s3().endpoint;
        options.bucket = bucket_;
        options.region = s3().region;
        options.credentials = {s3().accessKey, s3().secretKey};
        options.partBytes = kPartBytes;
        options.maxAge = maxAge;
        options.log = [](std::string_view line) { ADD_FAILURE() << line; };
        auto opened = S3Store::open(std::move(options));
        EXPECT_TRUE(opened) << opened.error().message;
        return opened ? std::move(*opened) : nullptr;
    }

    // Stores CONTENT in pieces of PIECE bytes, as a body arrives.
    void put(const ObjectKey& key, std::string_view content, std::size_t piece = 65537) {
        auto writer = store_->put(key);
        ASSERT_TRUE(writer) << writer.error().message;
        // The default piece of 65537 bytes does not divide the part size, so part boundaries fall
        // inside appended pieces.
        for (std::size_t at = 0; at < content.size(); at += piece) {
            auto appended = (*writer)->append(content.substr(at, piece));
            ASSERT_TRUE(appended) << appended.error().message;
        }
        // Nothing shows under the key until the commit; the dropped-writer test relies on this.
        auto committed = (*writer)->commit();
        ASSERT_TRUE(committed) << committed.error().message;
    }

    // The whole object read front to back, 64 KiB at a time; nullopt when there is none.
    std::optional<std::string> read(const ObjectKey& key) {
        // A successful get with no reader means the key holds nothing, and a failed get is
        // recorded as a failure; both give nullopt.
        auto reader = store_->get(key);
        EXPECT_TRUE(reader) << reader.error().message;
        if (!reader || !*reader) {
            return std::nullopt;
        }
        std::string content((*reader)->info().sizeBytes, '\0');
        // readAt may return fewer bytes than asked, so the loop advances by what it got. Zero
        // bytes before the end counts as an error, which keeps the loop from spinning.
        for (std::size_t at = 0; at < content.size();) {
            auto got = (*reader)->readAt(at, content.data() + at,
                                         std::min<std::size_t>(65536, content.size() - at));
            EXPECT_TRUE(got && *got > 0) << (got ? "nothing read" : got.error().message);
            if (!got || *got == 0) {
                return std::nullopt;
            }
            at += *got;
        }
        return content;
    }

    // Lists the raw bucket keys from outside the store, so tests see its own naming and its index
    // entries.
    std::vector<std::string> keys() {
        std::vector<std::string> out;
        const auto listed = s3ListKeys(s3(), bucket_);
        EXPECT_TRUE(listed);
        for (const auto& key : listed.value_or(std::vector<glyphor::testing::S3ListedKey>{})) {
            out.push_back(key.key);
        }
        return out;
    }

    // The bucket's open multipart uploads; tests look for an <Upload> element to see whether any
    // is left.
    std::string unfinishedUploads() {
        return s3Request(s3(), "GET", "/" + bucket_ + "?uploads=").body;
    }

    glyphor::testing::CephS3Lookup lookup_;
    std::string bucket_;
    std::unique_ptr<S3Store> store_;
};

TEST_F(S3StoreCeph, StoresObjectsOfEverySizeOneByOneOrInParts) {
    // Zero, one byte, each side of the part size, and a size that spans three parts.
    const std::size_t sizes[] = {
        0, 1, 100000, kPartBytes - 1, kPartBytes, kPartBytes + 1, 2 * kPartBytes + 12345};
    for (std::size_t size : sizes) {
        SCOPED_TRACE(size);
        const ObjectKey key{"b", "/size-" + std::to_string(size)};
        // The seed is the size, so each object gets different bytes.
        const std::string content = bytesOf(size, static_cast<unsigned>(size));
        put(key, content);
        EXPECT_EQ(read(key), content);
        auto info = store_->head(key);
        ASSERT_TRUE(info && *info);
        EXPECT_EQ((*info)->sizeBytes, size);
        // modified should be the time of writing, within half a minute of now.
        EXPECT_LT(std::chrono::abs(Clock::now() - (*info)->modified), std::chrono::seconds(30));
        // Where it is, seen from outside.
        const glyphor::testing::S3Answer outside =
            s3Request(s3(), "GET", "/" + bucket_ + "/b/size-" + std::to_string(size));
        EXPECT_EQ(outside.status, 200);
        // Compared with == rather than EXPECT_EQ, so a mismatch of megabytes is not printed.
        EXPECT_TRUE(outside.body == content);
    }
    // After every commit, no multipart upload is left open.
    EXPECT_EQ(unfinishedUploads().find("<Upload>"), std::string::npos) << unfinishedUploads();
    // Nothing else is in the bucket, so storedBytes must equal the sum of the sizes.
    EXPECT_EQ(*store_->storedBytes(),
              std::accumulate(std::begin(sizes), std::end(sizes), std::uint64_t(0)));
}

TEST_F(S3StoreCeph, KeepsNamesOfAnyBytesApartInKeysOfPlainBytes) {
    // Names that could escape a path, hold NUL or line breaks, are long or are not ASCII. The two
    // long names differ by one byte and must stay apart.
    const std::vector<ObjectKey> names = {
        {"b", "/.."},
        {"b", "/a/../../b"},
        {"b", "//"},
        {"b", "/%2F..%2F"},
        {"b", std::string("/nul\0byte", 9)},
        {"b", "/line\r\nbreak"},
        {"b", "/" + std::string(700, 'n')},
        {"b", "/" + std::string(701, 'n')},
        {"..", "/up"},
        {".content", "/index"},
        {"长", "/文本"},
    };
    for (std::size_t i = 0; i < names.size(); ++i) {
        put(names[i], "body " + std::to_string(i));
    }
    // Each name reads back its own body, so no two names were mapped to the same key.
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(read(names[i]), "body " + std::to_string(i)) << i;
    }
    const std::vector<std::string> stored = keys();
    // Keys use only unreserved characters and slashes and fit the S3 limit of 1024 bytes. Object
    // keys, unlike .content index entries, have one slash and never begin with a dot, so they
    // cannot collide with the index.
    for (const std::string& key : stored) {
        SCOPED_TRACE(key);
        EXPECT_EQ(key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                        "0123456789-._~/"),
                  std::string::npos);
        EXPECT_LE(key.size(), 1024u);
        if (!key.starts_with(".content/")) {
            EXPECT_EQ(std::count(key.begin(), key.end(), '/'), 1);
            EXPECT_NE(key.front(), '.');
        }
    }
}

TEST_F(S3StoreCeph, AReaderKeepsTheVersionItOpenedOrFailsCleanly) {
    const ObjectKey key{"b", "/changing.bin"};
    // 3 MiB each, below the part size.
    const std::string first = bytesOf(3 << 20, 1);
    const std::string second = bytesOf(3 << 20, 2);
    put(key, first);
    auto reader = store_->get(key);
    ASSERT_TRUE(reader && *reader);
    std::string got(first.size(), '\0');
    // Reads the first 64 KiB; then the object is replaced behind the reader.
    ASSERT_EQ(*(*reader)->readAt(0, got.data(), 65536), 65536u);
    put(key, second);
    // Read on from where it was: still the version it opened.
    ASSERT_EQ(*(*reader)->readAt(65536, got.data() + 65536, got.size() - 65536),
              got.size() - 65536);
    EXPECT_TRUE(got == first);
    // Elsewhere, that version is gone: an error, never bytes of the other.
    char byte = 0;
    // Offset 10 goes back behind where reading stopped; the test requires a failure mentioning
    // changed, not bytes of the new version.
    const auto jumped = (*reader)->readAt(10, &byte, 1);
    ASSERT_FALSE(jumped);
    EXPECT_NE(jumped.error().message.find("changed"), std::string::npos);
    // A fresh get sees the new version.
    EXPECT_EQ(read(key), second);
}

TEST_F(S3StoreCeph, ReadsARangeWithoutReadingWhatComesBefore) {
    const ObjectKey key{"b", "/ranges.bin"};
    const std::string content = bytesOf(2 * kPartBytes, 3);
    put(key, content);
    auto reader = store_->get(key);
    ASSERT_TRUE(reader && *reader);
    struct Case {
        std::uint64_t offset;
        std::size_t size;
        std::size_t expected;
    };
    // A read reaching past the end is short; one starting exactly at the size returns 0 rather
    // than failing.
    const Case cases[] = {{content.size() - 10, 10, 10},
                          {content.size() - 10, 100, 10},
                          {content.size(), 10, 0},
                          {12345, 70000, 70000},
                          {0, 3, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        std::string got(c.size, '\0');
        const auto n = (*reader)->readAt(c.offset, got.data(), got.size());
        ASSERT_TRUE(n) << n.error().message;
        ASSERT_EQ(*n, c.expected);
        // Only the bytes actually returned are compared.
        EXPECT_TRUE(got.substr(0, *n) == content.substr(c.offset, *n));
    }
}

TEST_F(S3StoreCeph, AWriterDroppedBeforeItsCommitLeavesTheObjectAsItWas) {
    const ObjectKey key{"b", "/kept.html"};
    put(key, "the old page");
    // One write dropped before a whole part is appended, and one dropped after.
    for (std::size_t size : {std::size_t(100), kPartBytes + 100}) {
        SCOPED_TRACE(size);
        auto writer = store_->put(key);
        ASSERT_TRUE(writer);
        ASSERT_TRUE((*writer)->append(bytesOf(size, 4)));
        // Dropping the writer without a commit abandons the write: the old page stays, and after
        // the loop no upload is left open.
        writer->reset();
        EXPECT_EQ(read(key), "the old page");
    }
    EXPECT_EQ(unfinishedUploads().find("<Upload>"), std::string::npos) << unfinishedUploads();
}

TEST_F(S3StoreCeph, FastPutCopiesHeldContentAndForgetsContentNoLongerHeld) {
    for (std::size_t size : {std::size_t(5000), kPartBytes + 5000}) {
        SCOPED_TRACE(size);
        const std::string content = bytesOf(size, 5);
        const ContentDigest digest = digestOf(content);
        const ObjectKey held{"b", "/held-" + std::to_string(size)};
        const ObjectKey copy{"c", "/copy-" + std::to_string(size)};
        put(held, content);
        // Stores under a new key content already held, found by its digest, without sending the
        // bytes; the result says whether it was found.
        auto stored = store_->putExisting(copy, digest);
        ASSERT_TRUE(stored) << stored.error().message;
        EXPECT_TRUE(*stored);
        EXPECT_EQ(read(copy), content);

        // Content nobody holds.
        const ObjectKey other{"c", "/other"};
        // A digest of content never stored: nothing is found and nothing is created.
        EXPECT_FALSE(*store_->putExisting(other, digestOf(content + "x")));
        EXPECT_FALSE(*store_->head(other));

        // The index names the newest copy; once that holds something else, the content is no
        // longer found there, and the stale entry goes.
        put(copy, "something else");
        const ObjectKey late{"c", "/late-" + std::to_string(size)};
        EXPECT_FALSE(*store_->putExisting(late, digest));
        EXPECT_FALSE(*store_->head(late));
        // Neither the entry for the digest nor one pointing at the overwritten copy remains.
        for (const std::string& key : keys()) {
            EXPECT_FALSE(key.starts_with(".content/" + digest.md5Hex)) << key;
            EXPECT_FALSE(key.starts_with(".content/copy-")) << key;
        }
        // Stored again, it is found again.
        put(held, content);
        EXPECT_TRUE(*store_->putExisting(late, digest));
        EXPECT_EQ(read(late), content);
    }
}

TEST_F(S3StoreCeph, SweepsAwayObjectsIndexEntriesAndUploadsOlderThanTheCutoff) {
    put({"b", "/one"}, "1");
    put({"b", "/two"}, "22");
    ASSERT_TRUE(*store_->putExisting({"c", "/three"}, digestOf("22")));
    // A multipart upload started from outside and never finished, for the sweep to find.
    ASSERT_EQ(s3Request(s3(), "POST", "/" + bucket_ + "/b/left?uploads=").status, 200);
    // Copies count toward storedBytes: 1 + 2 + 2.
    EXPECT_EQ(*store_->storedBytes(), 5u);

    // A cutoff an hour in the past is before everything, so nothing goes.
    EXPECT_EQ(*store_->sweep(Clock::now() - std::chrono::hours(1)), 0u);
    EXPECT_EQ(keys().size(), 5u); // three objects, the index entries of "1" and "22"
    EXPECT_NE(unfinishedUploads().find("<Upload>"), std::string::npos);

    // Uploads are left an hour more than objects, since they may still be going on.
    const auto removed = store_->sweep(Clock::now() + std::chrono::hours(2));
    ASSERT_TRUE(removed) << removed.error().message;
    EXPECT_EQ(*removed, 3u);
    EXPECT_TRUE(keys().empty());
    EXPECT_EQ(unfinishedUploads().find("<Upload>"), std::string::npos) << unfinishedUploads();
    EXPECT_EQ(*store_->storedBytes(), 0u);
}

TEST_F(S3StoreCeph, SweepsABucketOfMoreThanOneListingPage) {
    // Made from outside, eight at a time: the store's own puts would take longer.
    std::atomic<int> next{0};
    std::atomic<int> failed{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < 8; ++t) {
        workers.emplace_back([&] {
            // Each pass assigns i before the test, and next++ gives each index to exactly one
            // worker, so 1100 distinct objects are made.
            for (int i; (i = next++) < 1100;) {
                const auto made =
                    s3Request(s3(), "PUT", "/" + bucket_ + "/b/o" + std::to_string(i), "x");
                failed += made.status == 200 ? 0 : 1;
            }
        });
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    ASSERT_EQ(failed, 0);
    // Objects made from outside count too: 1100 of one byte each.
    EXPECT_EQ(*store_->storedBytes(), 1100u);
    // S3 listings return at most 1000 keys a page, so the sweep must follow the next page to
    // remove them all.
    const auto removed = store_->sweep(Clock::now() + std::chrono::minutes(1));
    ASSERT_TRUE(removed) << removed.error().message;
    EXPECT_EQ(*removed, 1100u);
    EXPECT_TRUE(keys().empty());
}

// That the gateway enforces the rule is checked on a cluster of its own (zcsd_balancer_test):
// a gateway works through the buckets with rules one at a time, and the shared cluster has many.
TEST_F(S3StoreCeph, SetsTheBucketsLifecycleRuleFromTheMaximumAge) {
    // With no maximum age, the bucket has only the rule that ends unfinished uploads a day after
    // they start.
    const std::string rule = s3Request(s3(), "GET", "/" + bucket_ + "?lifecycle=").body;
    EXPECT_EQ(rule.find("<Expiration>"), std::string::npos) << rule;
    EXPECT_NE(rule.find("<DaysAfterInitiation>1</DaysAfterInitiation>"), std::string::npos) << rule;

    // Reopening sets the rule again: two days and one second round up to 3 whole days of
    // expiration.
    store_ = open(std::chrono::seconds(2 * 24 * 3600 + 1));
    ASSERT_TRUE(store_);
    const std::string expiring = s3Request(s3(), "GET", "/" + bucket_ + "?lifecycle=").body;
    EXPECT_NE(expiring.find("<Expiration><Days>3</Days></Expiration>"), std::string::npos)
        << expiring;
    EXPECT_NE(expiring.find("<DaysAfterInitiation>1</DaysAfterInitiation>"), std::string::npos);
}

TEST_F(S3StoreCeph, ServesManyThreadsAtOnce) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 15;
    std::vector<std::future<std::string>> clients;
    for (int t = 0; t < kThreads; ++t) {
        // Eight threads share one store. Each cycles through three keys of its own, so writes to a
        // key come from one thread only. Each returns a message naming its first failure.
        clients.push_back(std::async(std::launch::async, [this, t] {
            std::mt19937 random(static_cast<unsigned>(t));
            for (int round = 0; round < kRounds; ++round) {
                const ObjectKey key{"b",
                                    "/t" + std::to_string(t) + "-" + std::to_string(round % 3)};
                const std::string content =
                    bytesOf(random() % 300000, static_cast<unsigned>(t * 100 + round));
                auto writer = store_->put(key);
                if (!writer || !(*writer)->append(content) || !(*writer)->commit()) {
                    return "put failed: " + key.object;
                }
                if (read(key) != content) {
                    return "read back wrong: " + key.object;
                }
                // Every fifth round removes the key, and later rounds write it anew.
                if (round % 5 == 4 && !*store_->remove(key)) {
                    return "not removed: " + key.object;
                }
            }
            return std::string();
        }));
    }
    for (auto& client : clients) {
        // An empty string means the thread finished every round.
        EXPECT_EQ(client.get(), "");
    }
}

} // namespace
