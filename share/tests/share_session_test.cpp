// The sharing rules without a window: a view that writes down what it is told, a storage whose
// answers the test hands over when a row says so, a countdown clock moved by hand, and the real
// journal and deleter thread.
#include "countdown_clock.h"
#include "glyphor/share/page_journal.h"
#include "glyphor/share/share_session.h"
#include "message_pump.h"
#include "temp_folder.h"

#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <set>
#include <vector>

namespace glyphor::share {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::testing::TempFolder;
using testing::ManualCountdownClock;

// kPatience bounds every wait for the session's other threads. kSeconds is the lifetime of each
// share; it shows up as "?life=3", as the 3 at the end of the shared line, and as ticks 2, 1 and
// 0.
constexpr auto kPatience = 30s;
constexpr int kSeconds = 3;

class RecordingView : public IShareView {
public:
    // One line per callback, in call order; each row compares the whole list.
    std::vector<std::string> said;

    void OnShareUploading() override { said.push_back("uploading"); }
    void OnShareStarted(const std::string& address, int seconds) override {
        said.push_back("shared " + address + " " + std::to_string(seconds));
    }
    void OnShareTick(int secondsLeft) override {
        said.push_back("tick " + std::to_string(secondsLeft));
    }
    void OnShareTimedOut() override { said.push_back("timed out"); }
    void OnShareFailed(const ShareFailure& failure) override {
        said.push_back("failed " + failure.detail);
    }
    void OnShareWithdrawn(ShareState from) override {
        // The state is written as its number, so withdrawing during an upload records "withdrawn
        // from 3".
        said.push_back("withdrawn from " + std::to_string(static_cast<int>(from)));
    }
    void OnUploadTimedOut() override { said.push_back("upload timed out"); }
};

// Uploads are only queued; the row answers them. Deletions run on the deleter's thread.
class ScriptedStorage : public IShareStorage {
public:
    std::vector<std::string> uploads; // object names, in order; the ticket is the index + 1
    StorageOutcome refuse;
    bool reachable = true;

    StorageOutcome StartUpload(const std::string& objectName, const std::string&,
                               int& ticket) override {
        // Once refuse holds a status other than Ok, every upload returns it and nothing is queued,
        // so no ticket is given out.
        if (refuse.status != StorageStatus::Ok) {
            return refuse;
        }
        uploads.push_back(objectName);
        ticket = static_cast<int>(uploads.size());
        return {};
    }
    StorageOutcome VisitAddress(const std::string& objectName, int lifetimeSeconds,
                                std::string& address) override {
        address = "http://service/" + objectName + "?life=" + std::to_string(lifetimeSeconds);
        return {};
    }
    bool Reachable() override { return reachable; }
    std::string Host() override { return "127.0.0.1:8471"; }
    // Runs on the deleter's thread while the test may be reading deleted(), hence the lock; every
    // deletion succeeds.
    StorageOutcome Delete(const std::string& objectName, std::chrono::milliseconds) override {
        std::lock_guard lock(mutex_);
        deleted_.insert(objectName);
        return {};
    }
    // Returns a copy taken under the lock.
    std::set<std::string> deleted() {
        std::lock_guard lock(mutex_);
        return deleted_;
    }

private:
    std::mutex mutex_;
    std::set<std::string> deleted_;
};

// One action of a row, carried out in order by FollowsTheSharingRules.
enum class Step {
    Build,
    AnswerOk,       // the last upload's answer: stored
    AnswerFailed,   // the last upload's answer: a failure
    AnswerTimedOut, // the last upload's answer: it took too long
    AnswerStale,    // an answer to an upload nobody waits for
    AnswerFirst,    // the first upload's answer (stored), after later ones were made
    Withdraw,
    Tick,   // one second passes
    RunOut, // the rest of the countdown passes
    // From here on, the storage refuses to queue uploads.
    RefuseQueue,
    // Calls the session's End.
    End,
};

// One scenario: its steps, the lines the view must have recorded, the final state, and which pages
// must be deleted by the end.
struct Row {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> said;
    ShareState state;
    std::vector<int> deleted; // pages (1 = the first built) deleted by the end
};

// kFirst is the name built from the fixed clock reading. kSecond, one second later, is what a
// second page built in that same second gets.
const std::string kFirst = "Zenku_obj_20141231235959.html";
const std::string kSecond = "Zenku_obj_20150101000000.html";
// What the view records when kFirst is shared for kSeconds: the address, then the 3 seconds.
const std::string kAddress = "shared http://service/" + kFirst + "?life=3 3";

// clang-format off
const Row kRows[] = {
    {"build and answer", {Step::Build, Step::AnswerOk},
     {"uploading", kAddress, "tick 2"}, ShareState::Shared, {}},
    {"the countdown ticks", {Step::Build, Step::AnswerOk, Step::Tick},
     {"uploading", kAddress, "tick 2", "tick 1"}, ShareState::Shared, {}},
    {"withdraw during upload", {Step::Build, Step::Withdraw, Step::AnswerOk},
     {"uploading", "withdrawn from 3"}, ShareState::Idle, {1}},
    {"a withdrawn upload's late answer leaves the next upload alone",
     {Step::Build, Step::Withdraw, Step::Build, Step::AnswerFirst},
     {"uploading", "withdrawn from 3", "uploading"}, ShareState::Uploading, {1}},
    {"a stale answer", {Step::Build, Step::AnswerStale},
     {"uploading"}, ShareState::Uploading, {}},
    {"time-out", {Step::Build, Step::AnswerOk, Step::RunOut},
     {"uploading", kAddress, "tick 2", "tick 1", "tick 0", "timed out"}, ShareState::TimedOut, {1}},
    {"an upload that times out", {Step::Build, Step::AnswerTimedOut},
     {"uploading", "upload timed out", "failed the upload failed (result -3)"}, ShareState::Failed,
     {1}},
    {"failed refresh", {Step::Build, Step::AnswerOk, Step::RunOut, Step::Build, Step::AnswerFailed},
     {"uploading", kAddress, "tick 2", "tick 1", "tick 0", "timed out", "uploading",
      "failed the upload failed (result -2)"}, ShareState::Failed, {1, 2}},
    {"an upload that is not queued", {Step::RefuseQueue, Step::Build},
     {"failed the upload was refused (result -1)"}, ShareState::Failed, {}},
    {"retry after a failure", {Step::Build, Step::AnswerFailed, Step::Build, Step::AnswerOk},
     {"uploading", "failed the upload failed (result -2)", "uploading",
      "shared http://service/" + kSecond + "?life=3 3", "tick 2"}, ShareState::Shared, {1}},
    {"leaving a failure", {Step::Build, Step::AnswerFailed, Step::Withdraw},
     {"uploading", "failed the upload failed (result -2)", "withdrawn from 4"}, ShareState::Idle,
     {1}},
    {"withdraw while shared", {Step::Build, Step::AnswerOk, Step::Withdraw, Step::RunOut},
     {"uploading", kAddress, "tick 2", "withdrawn from 1"}, ShareState::Idle, {1}},
    {"close while shared", {Step::Build, Step::AnswerOk, Step::End, Step::RunOut},
     {"uploading", kAddress, "tick 2"}, ShareState::Shared, {1}},
    {"close while uploading", {Step::Build, Step::End, Step::AnswerOk},
     {"uploading"}, ShareState::Uploading, {}},
};
// clang-format on

TEST(ShareSession, FollowsTheSharingRules) {
    // Each row starts from nothing: its own folder, journal, storage, clock, view and session.
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.name);
        TempFolder folder("session");
        auto journal = std::make_shared<CPageJournal>(folder / "PagesToDelete.txt");
        auto storage = std::make_shared<ScriptedStorage>();
        auto clock = std::make_shared<ManualCountdownClock>();
        RecordingView view;
        const std::filesystem::path pageTemplate = folder / "htmlcode.xml";
        { std::ofstream(pageTemplate) << "<html><body><pre>"; }
        // One clock reading for every page: pages of one second still get names of their own.
        const LocalTime now{2014, 12, 31, 23, 59, 59};
        // The time source always returns the same reading, and the countdown runs on the clock
        // moved by hand.
        CShareSession::Settings settings{pageTemplate, kSeconds, [now] { return now; }, clock};
        CShareSession session(view, storage, journal, settings);

        // Counts the tick lines recorded so far.
        const auto ticks = [&] {
            return std::count_if(view.said.begin(), view.said.end(),
                                 [](const std::string& line) { return line.starts_with("tick"); });
        };
        // Pumps messages for the whole time given, because the condition never holds.
        const auto pumpFor = [](std::chrono::milliseconds time) {
            (void)platform::testing::pumpUntil([] { return false; }, time);
        };
        // Answers go straight to OnUploadDone with a ticket the test chooses. When an answer
        // leaves the session Shared, the first tick is awaited, so later steps find the countdown
        // running.
        const auto answer = [&](int ticket, StorageOutcome outcome) {
            session.OnUploadDone(ticket, outcome);
            if (session.State() == ShareState::Shared) {
                // The countdown says its first second at once.
                ASSERT_TRUE(platform::testing::pumpUntil([&] { return ticks() > 0; }, kPatience));
            }
        };
        for (const Step step : row.steps) {
            // Tickets are index + 1, so the upload count is the last upload's ticket, or 0 before
            // any upload.
            const int lastTicket = static_cast<int>(storage->uploads.size());
            switch (step) {
            case Step::Build:
                session.Build(u"text");
                break;
            case Step::AnswerOk:
                answer(lastTicket, {});
                break;
            case Step::AnswerFailed:
                answer(lastTicket, {StorageStatus::Failed, -2, 0, {}, {}});
                break;
            case Step::AnswerTimedOut:
                answer(lastTicket, {StorageStatus::TimedOut, -3, 0, {}, {}});
                break;
            case Step::AnswerStale:
                // Ticket 99 matches no upload made in any row.
                answer(99, {});
                break;
            case Step::AnswerFirst:
                // Ticket 1 always belongs to the first upload, however many followed it.
                answer(1, {});
                break;
            case Step::Withdraw:
                session.Withdraw();
                break;
            case Step::Tick: {
                // Waits until the countdown blocks on the clock, moves the clock one second, and
                // pumps until one more tick has been recorded.
                const auto before = ticks();
                ASSERT_TRUE(clock->WaitForWaiter(kPatience));
                clock->Advance(1s);
                ASSERT_TRUE(
                    platform::testing::pumpUntil([&] { return ticks() > before; }, kPatience));
                break;
            }
            case Step::RunOut:
                // Second by second, while a countdown waits for them.
                for (int second = 0; second < kSeconds; ++second) {
                    // Only moves the clock when a countdown waits on it within 200 ms. After a
                    // withdrawal or End nothing waits, and the loop just pumps.
                    if (clock->WaitForWaiter(200ms)) {
                        clock->Advance(1s);
                    }
                    pumpFor(20ms);
                }
                (void)platform::testing::pumpUntil(
                    [&] { return session.State() != ShareState::Shared; }, 2s);
                break;
            case Step::RefuseQueue:
                // Set before the Build it refuses.
                storage->refuse = {StorageStatus::NotQueued, -1, 0, {}, {}};
                break;
            case Step::End:
                // After End, later answers and clock moves add no line and change no state, as the
                // two closing rows expect.
                session.End();
                break;
            }
        }
        // Nothing more arrives late.
        pumpFor(100ms);
        EXPECT_EQ(view.said, row.said);
        EXPECT_EQ(session.State(), row.state);
        // Deletions run on another thread, so they are waited for before the storage is asked.
        ASSERT_TRUE(session.WaitForDeletions(kPatience));
        std::set<std::string> expected;
        for (int page : row.deleted) {
            // Rows number pages 1 and 2, and no row builds more than two pages.
            expected.insert(page == 1 ? kFirst : kSecond);
        }
        EXPECT_EQ(storage->deleted(), expected);
        // The journal keeps exactly the pages that may still be in the bucket.
        std::vector<std::string> kept;
        // The expected journal holds every uploaded name that was not deleted, in upload order; in
        // "close while uploading" the unanswered kFirst stays listed.
        for (const std::string& name : storage->uploads) {
            if (expected.count(name) == 0) {
                kept.push_back(name);
            }
        }
        EXPECT_EQ(journal->Names(), kept);
    }
}

// The session accepts null storage and settings without a time source or clock. The only line
// recorded is the failure for the missing storage.
TEST(ShareSession, WithoutStorageOrTemplateABuildFailsAndSaysWhy) {
    TempFolder folder("session");
    auto journal = std::make_shared<CPageJournal>(folder / "PagesToDelete.txt");
    RecordingView view;
    CShareSession::Settings settings{folder / "missing.xml", kSeconds, nullptr, nullptr};
    {
        CShareSession session(view, nullptr, journal, settings);
        session.Build(u"text");
        session.Build(u""); // nothing to share: nothing happens
        EXPECT_EQ(view.said, std::vector<std::string>{"failed there is no storage bucket"});
    }
    view.said.clear();
    // A second session, with storage but a template file that does not exist, fails its Build with
    // a line naming that file and writes nothing into the journal.
    CShareSession session(view, std::make_shared<ScriptedStorage>(), journal, settings);
    session.Build(u"text");
    ASSERT_EQ(view.said.size(), 1u);
    EXPECT_NE(view.said[0].find("missing.xml"), std::string::npos) << view.said[0];
    EXPECT_TRUE(journal->Names().empty());
}

// Pages of windows that have ended go at the start, or with the first share when the storage
// runs only from then on; a page this window (or another running one) shows stays.
TEST(ShareSession, AStartDeletesOnlyThePagesWhoseWindowHasEnded) {
    TempFolder folder;
    const fs::path file = folder / "PagesToDelete.txt";
    const std::string running = "Zenku_obj_20140101000000.html";
    {
        CPageJournal other(file);
        ASSERT_TRUE(other.Add(running)); // this process stands for a window still running
    }
    // Adds one name with no owner and one whose owner is on another boot. Both count as orphans,
    // unlike the line this process wrote.
    std::ofstream(file, std::ios::app) << kFirst << "\n" << kSecond << " 1 1 another-boot\n";
    { std::ofstream(folder / "htmlcode.xml") << "<pre>"; }
    // When reachable, deletions start as the session is built. When not, none happen until the
    // first Build finds the storage reachable.
    for (const bool reachable : {true, false}) {
        SCOPED_TRACE(reachable);
        auto journal = std::make_shared<CPageJournal>(file);
        auto storage = std::make_shared<ScriptedStorage>();
        storage->reachable = reachable;
        RecordingView view;
        CShareSession session(view, storage, journal, {folder / "htmlcode.xml", kSeconds, {}, {}});
        ASSERT_TRUE(session.WaitForDeletions(kPatience));
        if (!reachable) {
            EXPECT_TRUE(storage->deleted().empty());
            storage->reachable = true;
            session.Build(u"text");
            ASSERT_TRUE(session.WaitForDeletions(kPatience));
        }
        // Both orphans are deleted either way, and the page of the running process is neither
        // deleted nor crossed out.
        EXPECT_EQ(storage->deleted(), (std::set<std::string>{kFirst, kSecond}));
        std::vector<std::string> kept = journal->Names();
        // Only the front is checked, because the Build in the second round adds its own page after
        // it.
        EXPECT_EQ(kept.front(), running);
        session.End();
        // Back as the test found it for the next round.
        std::ofstream(file, std::ios::app) << kFirst << "\n" << kSecond << " 1 1 another-boot\n";
    }
}

// Each case names a failure and the substrings its line must contain. Refusals are told apart by
// HTTP status and service error code. Unreachable with a host names that host, while an empty host
// gives a different line.
TEST(ShareFailureLine, SaysWhatFailedAndWhatToDo) {
    using Stage = ShareFailure::Stage;
    using S = StorageStatus;
    struct Case {
        const char* name;
        ShareFailure failure;
        std::vector<std::string> says;
    };
    const std::string host = "127.0.0.1:8471";
    // Builds an upload-stage failure with an empty detail; where is the host, or empty when there
    // is none to name.
    const auto upload = [&](StorageOutcome outcome, std::string where) {
        return ShareFailure{Stage::Upload, std::move(outcome), "", std::move(where)};
    };
    // clang-format off
    const Case cases[] = {
        {"nothing listens", upload({S::Unreachable, 1, 0, {}, {}}, host),
         {"存储服务 127.0.0.1:8471 没有运行", "启动它"}},
        {"the window's own service ended", upload({S::Unreachable, 1, 0, {}, {}}, ""),
         {"本机存储服务已停止", "再试"}},
        {"time-out", upload({S::TimedOut, -3, 0, {}, {}}, host), {"127.0.0.1:8471", "没有及时回应"}},
        {"refused signature", upload({S::Refused, -2, 403, "-3", {}}, host),
         {"不认签名", "debugset.ini", "zcssk"}},
        {"too large", upload({S::Refused, -2, 413, "-5", {}}, host), {"网页太大", "删减文字"}},
        {"quota", upload({S::Refused, -2, 507, "-11", {}}, host), {"存储空间已用完"}},
        {"full disk", upload({S::Refused, -2, 500, "-9", {}}, host), {"磁盘可能已满"}},
        {"busy", upload({S::Refused, -2, 503, "-10", {}}, host), {"正忙"}},
        {"another 5xx", upload({S::Refused, -2, 502, "", {}}, host), {"出错了", "HTTP 502"}},
        {"another refusal", upload({S::Refused, -2, 400, "-1", {}}, host), {"HTTP 400", "检查设置"}},
        {"no zcsd", upload({S::NoProgram, -1, 0, {}, {}}, ""), {"zcsd", "重新安装"}},
        {"keys", upload({S::ServiceKeys, -1, 0, {}, {}}, ""), {"Glyphor/zcsd/keys", "删除"}},
        {"service folder", upload({S::ServiceFolder, -1, 0, {}, {}}, ""), {"Glyphor/zcsd", "检查"}},
        {"service broken", upload({S::ServiceBroken, -1, 0, {}, {}}, ""), {"zcsd.log"}},
        {"no network", upload({S::NoNetwork, -1, 0, {}, {}}, ""), {"局域网", "--lan"}},
        {"anything else", upload({S::Failed, 7, 0, {}, {}}, host), {"错误 7", "再试"}},
        {"template", {Stage::Template, {}, "", host}, {"htmlcode.xml"}},
        {"no storage", {Stage::NoStorage, {}, "", ""}, {"没有可用的存储服务"}},
        {"no address", {Stage::Address, {S::Failed, -1, 0, {}, {}}, "", host}, {"地址"}},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // size() counts UTF-8 bytes and each CJK character takes three, so the 180-byte limit
        // below allows about 60 such characters.
        const std::string line = DescribeShareFailure(c.failure);
        for (const std::string& part : c.says) {
            EXPECT_NE(line.find(part), std::string::npos) << line << " lacks " << part;
        }
        // Short enough for two lines under the picture: about 60 characters.
        EXPECT_LT(line.size(), 180u) << line;
    }
}

// The value of "code" is read whether it is quoted ("-3") or a bare number (-10), with spaces
// around the colon. HTML, an unterminated string and a missing value all give "".
TEST(ShareFailureLine, ReadsTheCodeOfTheServicesJsonError) {
    EXPECT_EQ(ServiceErrorCode(R"({"Error":{"code":"-3","Message":"signature expired"}})"), "-3");
    EXPECT_EQ(ServiceErrorCode(R"({"Error": {"code" : -10, "Message": "busy"}})"), "-10");
    EXPECT_EQ(ServiceErrorCode("<html>502 Bad Gateway</html>"), "");
    EXPECT_EQ(ServiceErrorCode(R"({"code":"-3)"), "");
    EXPECT_EQ(ServiceErrorCode(R"({"code":)"), "");
}

} // namespace
} // namespace glyphor::share
