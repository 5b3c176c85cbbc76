// The threads of a shared page, without Qt: the window thread is played by the test's own thread
// with a message window, as the dialog's is; the countdown thread posts to it, the task server's
// workers upload, and the deleter thread deletes from the real storage service.
#include "countdown_clock.h"
#include "glyphor/cloud/bucket.h"
#include "glyphor/platform/message_queue.h"
#include "glyphor/share/page_journal.h"
#include "glyphor/share/share_countdown.h"
#include "glyphor/share/share_page.h"
#include "message_pump.h"
#include "temp_folder.h"
#include "zcsd_process.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <latch>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace glyphor::share {
namespace {

using namespace std::chrono_literals;
using platform::testing::TempFolder;
using testing::ManualCountdownClock;

// Upper bound for every wait and pump in these tests, so a stuck thread fails the test instead of
// hanging it.
constexpr auto kPatience = 60s;

// Page names of their own for each (thread, index).
std::string pageName(int thread, int index) {
    // The thread fills the first field and the index is split by 60 into the last two, so thread
    // 1, index 65 gives {2001, 1, 1, 0, 1, 5}; the fields differ for every pair the tests use.
    return ShareObjectName({2000 + thread, 1, 1, 0, index / 60, index % 60});
}

// Takes a copy and returns it sorted, so lists filled in thread order can be compared regardless
// of which thread ran first.
std::vector<std::string> sorted(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
}

TEST(PageJournalThreads, ChangesFromSeveralThreadsAtOnceLoseNothing) {
    constexpr int kThreads = 3;
    constexpr int kEach = 10;
    TempFolder folder("journal");
    CPageJournal journal(folder / "PagesToDelete.txt");
    // The latch holds the workers until all three have arrived, so their Add and Remove calls
    // overlap instead of running one after another.
    std::latch start(kThreads);
    std::vector<std::string> kept;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Only even indexes survive: each thread adds 0 to 9 and removes the odd ones, so 5 names
        // per thread and 15 in all are expected to remain.
        for (int i = 0; i < kEach; i += 2) {
            kept.push_back(pageName(t, i));
        }
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int i = 0; i < kEach; ++i) {
                EXPECT_TRUE(journal.Add(pageName(t, i)));
                // Every odd page is deleted once the next one is written down.
                if (i % 2 == 1) {
                    EXPECT_TRUE(journal.Remove(pageName(t, i)));
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(sorted(journal.Names()), sorted(kept));
}

TEST(PageDeleterThreads, TriesEveryNameAskedForFromAnyThread) {
    constexpr int kThreads = 3;
    constexpr int kEach = 8;
    TempFolder folder("deleter");
    auto journal = std::make_shared<CPageJournal>(folder / "PagesToDelete.txt");
    std::vector<std::string> all;
    std::vector<std::string> failing;
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kEach; ++i) {
            all.push_back(pageName(t, i));
            // Every name is in the journal before any deletion starts, so what the journal holds
            // at the end shows which deletes failed.
            ASSERT_TRUE(journal->Add(all.back()));
            // Indexes 0, 3 and 6 of each thread fail, 9 of the 24 names.
            if (i % 3 == 0) {
                failing.push_back(all.back());
            }
        }
    }
    const std::set<std::string> fails(failing.begin(), failing.end());
    std::mutex triedMutex;
    std::vector<std::string> tried;
    {
        CPageDeleter deleter(
            [&](const std::string& name, std::chrono::milliseconds) {
                std::lock_guard lock(triedMutex);
                tried.push_back(name);
                // Runs on the deleter's thread while the workers keep calling Delete, hence the
                // mutex; failing names report a timeout, the rest success.
                return fails.count(name) != 0 ? cloud::kZcsTimeout : cloud::kZcsOk;
            },
            journal);
        std::latch start(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                start.arrive_and_wait();
                for (int i = 0; i < kEach; ++i) {
                    deleter.Delete(pageName(t, i));
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        // After WaitIdle the block ends, destroying the deleter before tried is read.
        EXPECT_TRUE(deleter.WaitIdle(kPatience));
    }
    std::lock_guard lock(triedMutex);
    // Each of the 24 names was tried exactly once, and only the 9 that failed are left in the
    // journal.
    EXPECT_EQ(sorted(tried), sorted(all));
    EXPECT_EQ(sorted(journal->Names()), sorted(failing));
}

// What reaches the window thread.
struct WindowThread {
    std::vector<int> uploads; // results, in the order they arrived
    std::vector<std::pair<unsigned, std::uintptr_t>> shareMessages; // code, serial
};

// The user pointer is the WindowThread passed to PostObjectFromMem; each result is appended so the
// test can count finished uploads.
void uploadDone(int, int result, const char*, unsigned, void* user) {
    static_cast<WindowThread*>(user)->uploads.push_back(result);
}

// Pages shared one after another as the dialog shares them: written down, uploaded through the
// task server, counted down, then deleted on the deleter's thread (at the end of the countdown,
// or at once when withdrawn) while the next page is already on its way.
TEST(ShareThreads, PagesAreUploadedCountedDownAndDeletedOnTheirOwnThreads) {
    zcsd::testing::ZcsdProcess zcsd;
    ASSERT_TRUE(zcsd.started()) << zcsd.error();
    cloud::set_proxy_settings(cloud::proxy_settings{});
    auto client = std::make_shared<cloud::zcs_sdk>(
        zcsd::testing::kShippedAccessKey, zcsd::testing::kShippedSecretKey, zcsd.hostPort());
    cloud::CBucket bucket(
        cloud::kBucketName, [client] { return client; }, nullptr);

    WindowThread window;
    // Each message the countdown posts is recorded as its code and the serial carried in WParam,
    // in arrival order.
    const platform::WindowHandle receiver = platform::createMessageWindow(
        [&](unsigned code, platform::WParam serial, platform::LParam) -> platform::LResult {
            window.shareMessages.emplace_back(code, serial);
            return 0;
        });
    ASSERT_NE(receiver, platform::WindowHandle::None);
    // Every wait pumps this thread's messages, bounded by kPatience, so uploadDone and the
    // countdown's posts can reach the window.
    const auto pumpUntil = [](auto done) { return platform::testing::pumpUntil(done, kPatience); };

    TempFolder folder("share-threads");
    auto journal = std::make_shared<CPageJournal>(folder / "PagesToDelete.txt");
    auto clock = std::make_shared<ManualCountdownClock>();
    constexpr int kPages = 4;
    constexpr int kSeconds = 3;
    std::vector<std::string> names;
    {
        CPageDeleter deleter(
            [&bucket](const std::string& name, std::chrono::milliseconds) {
                return bucket.DeleteObject(name.c_str(), 30) == cloud::kZcsOk ? 0 : 1;
            },
            journal);
        CShareCountdown countdown(clock, receiver);
        for (int page = 0; page < kPages; ++page) {
            SCOPED_TRACE(page);
            const std::string name = pageName(0, page);
            names.push_back(name);
            // The page is written into the journal before it is uploaded.
            ASSERT_TRUE(journal->Add(name));
            const std::string text = "<html>page " + std::to_string(page) + "</html>";
            int taskId = 0;
            ASSERT_EQ(bucket.PostObjectFromMem(name.c_str(), text.data(),
                                               static_cast<unsigned>(text.size()), 30, uploadDone,
                                               &taskId, &window, 0),
                      cloud::kZcsOk);
            // names grows by one per page, so this waits for this page's own result, e.g. the
            // second result for page 1.
            ASSERT_TRUE(pumpUntil([&] { return window.uploads.size() == names.size(); }));
            ASSERT_EQ(window.uploads.back(), cloud::kZcsOk);

            // Serials 1 to 4, one per page, so heard tells this page's tick or time-up apart from
            // an earlier page's.
            const auto serial = static_cast<std::uintptr_t>(page + 1);
            const auto heard = [&](unsigned code) {
                return std::find(window.shareMessages.begin(), window.shareMessages.end(),
                                 std::make_pair(code, serial)) != window.shareMessages.end();
            };
            ASSERT_TRUE(countdown.Start(serial, kSeconds));
            ASSERT_TRUE(pumpUntil([&] { return heard(kMsgShareTick); }));
            // Pages 1 and 3 are stopped after their first tick; pages 0 and 2 run to the end.
            if (page % 2 == 1) {
                countdown.Stop(); // withdrawn while it counts
            } else {
                // The manual clock moves only when told: waiting until the countdown waits on it
                // and then advancing 3 seconds ends the countdown with no real delay.
                ASSERT_TRUE(clock->WaitForWaiter(kPatience));
                clock->Advance(std::chrono::seconds(kSeconds));
                ASSERT_TRUE(pumpUntil([&] { return heard(kMsgShareTimeUp); }));
            }
            // Delete does not wait for the deletion, so the next page's upload runs while this one
            // is deleted.
            deleter.Delete(name);
        }
        EXPECT_TRUE(deleter.WaitIdle(kPatience));
        // Bucket tasks are drained too before the block ends and destroys the deleter and the
        // countdown, ahead of the message window.
        EXPECT_TRUE(pumpUntil([&] { return bucket.OutstandingCount() == 0; }));
    }
    platform::destroyMessageWindow(receiver);

    // An empty journal means every delete reported success; the HEAD requests then confirm with a
    // 404 that each object is gone from the service.
    EXPECT_EQ(journal->Names(), std::vector<std::string>{});
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        cloud::zcs_response response;
        EXPECT_EQ(cloud::head_object(*client, cloud::kBucketName, name, response, nullptr),
                  cloud::kZcsBadStatus);
        EXPECT_EQ(response.status, 404);
    }
}

} // namespace
} // namespace glyphor::share
