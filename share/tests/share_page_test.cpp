/*
 * Checks the page-sharing building blocks in glyphor::share: escaping typed text into HTML,
 * cutting a page template down to its head and adding text and closing tags, naming pages from the
 * local time, the countdown that posts tick and time-up messages to a window, the journal that
 * keeps page names with the process that wrote each one down, and the deleter that removes pages
 * through a callback on its own thread. Countdown tests hold the clock still and move it by hand,
 * pumping a real message window until the expected message arrives. Journal and deleter tests work
 * on files in a temporary folder and use fork to get other processes.
 */
#include "byte_files.h"
#include "countdown_clock.h"
#include "glyphor/platform/message_queue.h"
#include "glyphor/share/page_journal.h"
#include "glyphor/share/share_countdown.h"
#include "glyphor/share/share_page.h"
#include "message_pump.h"
#include "temp_folder.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace glyphor::share {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::testing::TempFolder;
using platform::testing::writeText;
using testing::ManualCountdownClock;

// Each case pairs UTF-16 input with the expected UTF-8. &, <, >, " and ' become entities, and text
// that is already escaped is escaped again ("&amp;" becomes "&amp;amp;"). Non-ASCII characters,
// emoji and line feeds pass through unchanged. A lone surrogate is not encoded but replaced by the
// three bytes shown, and empty input gives empty output.
TEST(SharePage, TextIsEscapedSoThePageShowsExactlyWhatWasTyped) {
    struct Case {
        std::u16string text;
        std::string html;
    };
    const Case cases[] = {
        {u"a & b", "a &amp; b"},
        {u"<script>alert('x')</script>", "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;"},
        {u"\"quoted\" &amp;", "&quot;quoted&quot; &amp;amp;"},
        {u"中文\n第二行 😀", "中文\n第二行 😀"},
        {u"lone \xD800 half", "lone \xEF\xBF\xBD half"},
        {u"", ""},
    };
    for (const Case& c : cases) {
        // Labels any failure with the expected HTML, so the output shows which case failed.
        SCOPED_TRACE(c.html);
        EXPECT_EQ(EscapeHtml(c.text), c.html);
    }
}

// PageHead keeps the template up to and including its last '>' and drops what follows, here two
// line feeds. BuildSharePage then adds the escaped text and the closing tags the test expects:
// pre, the three divs, body and html.
TEST(SharePage, ThePageIsTheTemplateUpToItsLastBracketTheTextAndTheClosingTags) {
    const Result<std::string> head = PageHead("<html><body><div><div><div><pre>\n\n");
    ASSERT_TRUE(head);
    // The line feed after the pre start tag goes: the text follows the ">" directly.
    EXPECT_EQ(*head, "<html><body><div><div><div><pre>");
    // The '<' in the text arrives as "&lt;", so the text cannot open a tag of its own.
    EXPECT_EQ(BuildSharePage(*head, u"1 < 2"),
              "<html><body><div><div><div><pre>1 &lt; 2</pre></div></div></div></body></html>");
    // A parser drops the line feed right after "<pre>": a text's own first one is kept by another.
    EXPECT_EQ(BuildSharePage(*head, u"\nafter an empty line"),
              "<html><body><div><div><div><pre>\n\nafter an empty "
              "line</pre></div></div></div></body></html>");
    // A template with no '>' anywhere, including an empty one, gives an error instead of a head.
    EXPECT_FALSE(PageHead("no bracket at all"));
    EXPECT_FALSE(PageHead(""));

    TempFolder folder;
    // Both read failures, a missing file and a file without any tag, carry the file name in their
    // error message.
    const Result<std::string> missing = ReadPageHead(folder / "htmlcode.xml");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message.find("htmlcode.xml"), std::string::npos);
    writeText(folder / "plain.xml", "text without a tag");
    const Result<std::string> bare = ReadPageHead(folder / "plain.xml");
    ASSERT_FALSE(bare);
    EXPECT_NE(bare.error().message.find("plain.xml"), std::string::npos);
    // The shipped template ends inside the open pre element.
    const Result<std::string> shipped =
        ReadPageHead(fs::path(GLYPHOR_RESOURCE_SOURCE) / kPageTemplateFile);
    // Prints the error message if the shipped template cannot be read.
    ASSERT_TRUE(shipped) << shipped.error().message;
    EXPECT_TRUE(shipped->ends_with("<pre>"));
}

// Both names carry the time as a four-digit year and then two-digit month, day, hour, minute and
// second with zero padding, so {2014, 3, 5, 9, 30, 15} becomes "20140305093015".
TEST(SharePage, NamesCarryTheLocalTime) {
    const LocalTime t{2014, 12, 31, 23, 59, 59};
    EXPECT_EQ(ShareObjectName(t), "Zenku_obj_20141231235959.html");
    EXPECT_EQ(SavedSymbolName(t), "Zenku_Glyphkit_20141231235959");
    EXPECT_EQ(SavedSymbolName({2014, 3, 5, 9, 30, 15}), "Zenku_Glyphkit_20140305093015");
    // Only the shape is checked: fourteen zeros are accepted although they are no real date.
    for (const char* good : {"Zenku_obj_20141231235959.html", "Zenku_obj_00000000000000.html"}) {
        EXPECT_TRUE(IsShareObjectName(good)) << good;
    }
    // These are rejected: 13 digits, a non-digit in the last place, a path in front, ".htm"
    // instead of ".html", a different name and the empty string.
    for (const char* bad :
         {"Zenku_obj_2014123123595.html", "Zenku_obj_2014123123595x.html",
          "../Zenku_obj_20141231235959.html", "Zenku_obj_20141231235959.htm", "other.html", ""}) {
        EXPECT_FALSE(IsShareObjectName(bad)) << bad;
    }
}

// The countdown's messages as the window thread receives them.
struct Tick {
    unsigned code;
    // The message's WParam, which is the serial given to Start; it tells the ticks of a replaced
    // countdown apart from those of the one that follows.
    std::uintptr_t serial;
    // The message's LParam; for a tick, this is the number of seconds left.
    std::intptr_t seconds;
};

// Each test gets a message window whose procedure adds every message it receives to received_, so
// the test can pump the thread's queue and then read, in order, what the countdown posted.
class Countdown : public ::testing::Test {
protected:
    void SetUp() override {
        window_ = platform::createMessageWindow(
            [this](unsigned code, platform::WParam w, platform::LParam l) -> platform::LResult {
                received_.push_back({code, w, l});
                return 0;
            });
        // Without a window the countdown has nowhere to post, so the test stops here.
        ASSERT_NE(window_, platform::WindowHandle::None);
    }
    void TearDown() override { platform::destroyMessageWindow(window_); }

    // Handles messages until one with that code arrives (or ten seconds pass).
    bool receiveUntil(unsigned code) {
        // Only messages that arrive after the call count: an older message with the same code does
        // not end the wait.
        const std::size_t before = received_.size();
        return platform::testing::pumpUntil(
            [&] {
                // The range is rebuilt on each check because received_ may grow and reallocate
                // while messages are pumped.
                return std::any_of(received_.begin() + static_cast<std::ptrdiff_t>(before),
                                   received_.end(), [&](const Tick& t) { return t.code == code; });
            },
            10s);
    }

    // Shared with the countdown: the test moves its time by hand and can wait until the countdown
    // blocks on it.
    std::shared_ptr<ManualCountdownClock> clock_ = std::make_shared<ManualCountdownClock>();
    platform::WindowHandle window_{};
    std::vector<Tick> received_;
};

// kShareSeconds is 180 (the next test formats it as "03:00"). The first tick comes at once with
// one second less, 179, shown as "02:59". Once the clock has moved 180 seconds in all, 181
// messages have arrived: 180 ticks from 179 down to 0 and then the time-up, each carrying serial
// 7.
TEST_F(Countdown, CountsFromOneSecondLessToZeroThenSaysTheTimeIsUp) {
    CShareCountdown countdown(clock_, window_);
    ASSERT_TRUE(countdown.Start(7, kShareSeconds));
    ASSERT_TRUE(receiveUntil(kMsgShareTick));
    ASSERT_EQ(received_.size(), 1u);
    EXPECT_EQ(FormatCountdown(static_cast<int>(received_[0].seconds)), "02:59");
    clock_->Advance(std::chrono::seconds(179));
    // The last second is only added once the countdown is blocked on the clock again.
    ASSERT_TRUE(clock_->WaitForWaiter(std::chrono::seconds(10)));
    clock_->Advance(std::chrono::seconds(1));
    ASSERT_TRUE(receiveUntil(kMsgShareTimeUp));
    ASSERT_EQ(received_.size(), 181u);
    for (std::size_t i = 0; i < 180; ++i) {
        EXPECT_EQ(received_[i].code, kMsgShareTick);
        EXPECT_EQ(received_[i].serial, 7u);
        EXPECT_EQ(received_[i].seconds, static_cast<std::intptr_t>(179 - i));
    }
    EXPECT_EQ(FormatCountdown(static_cast<int>(received_[179].seconds)), "00:00");
    EXPECT_EQ(received_.back().serial, 7u);
}

// Stop returns with the countdown no longer running, even though its clock never moved. A second
// Start with serial 2 and 2 seconds then runs on its own, and moving the clock 5 seconds, more
// than it needs, still ends in a time-up with serial 2.
TEST_F(Countdown, StoppingEndsTheThreadAtOnceAndASecondStartReplacesTheFirst) {
    CShareCountdown countdown(clock_, window_);
    ASSERT_TRUE(countdown.Start(1, kShareSeconds));
    ASSERT_TRUE(clock_->WaitForWaiter(std::chrono::seconds(10)));
    countdown.Stop(); // the clock never moves: only the stop request can end the wait
    EXPECT_FALSE(countdown.IsRunning());
    ASSERT_TRUE(countdown.Start(2, 2));
    ASSERT_TRUE(clock_->WaitForWaiter(std::chrono::seconds(10)));
    clock_->Advance(std::chrono::seconds(5));
    ASSERT_TRUE(receiveUntil(kMsgShareTimeUp));
    ASSERT_FALSE(received_.empty());
    EXPECT_EQ(received_.back().serial, 2u);
    for (const Tick& t : received_) {
        // Before Stop, the stopped countdown can have posted only its immediate first tick, 179
        // with serial 1; every other message comes from the second countdown.
        EXPECT_TRUE(t.serial == 2 || (t.serial == 1 && t.seconds == 179));
    }
    EXPECT_EQ(FormatCountdown(kShareSeconds), "03:00");
}

// The journal file sits in a subfolder that does not exist yet, and Add still succeeds. Adding a
// name that is already listed keeps a single entry in its first place, and a new instance on the
// same file reads the names back in that order.
TEST(PageJournal, KeepsNamesAcrossInstancesAndIgnoresForeignLines) {
    TempFolder folder;
    const fs::path file = folder / "sub" / "PagesToDelete.txt";
    {
        CPageJournal journal(file);
        ASSERT_TRUE(journal.Add("Zenku_obj_20141231235959.html"));
        ASSERT_TRUE(journal.Add("Zenku_obj_20150101000000.html"));
        ASSERT_TRUE(journal.Add("Zenku_obj_20141231235959.html"));
    }
    CPageJournal again(file);
    EXPECT_EQ(again.Names(), (std::vector<std::string>{"Zenku_obj_20141231235959.html",
                                                       "Zenku_obj_20150101000000.html"}));
    // Remove takes the name out of the file and leaves the other entry.
    ASSERT_TRUE(again.Remove("Zenku_obj_20141231235959.html"));
    EXPECT_EQ(again.Names(), std::vector<std::string>{"Zenku_obj_20150101000000.html"});

    // Lines that name anything else are never taken for pages to delete.
    writeText(file, "../../etc/passwd\nZenku_obj_20150101000000.html\nother.html\n\n");
    EXPECT_EQ(again.Names(), std::vector<std::string>{"Zenku_obj_20150101000000.html"});
}

// A journal that cannot be read is never replaced by one holding only the newest name: the pages
// it lists would stay readable for ever.
TEST(PageJournal, AJournalThatCannotBeReadIsLeftAsItIs) {
    TempFolder folder;
    const fs::path file = folder / "PagesToDelete.txt";
    std::string big;
    // Grows the file to just over 1u << 20 bytes (1 MiB) of valid lines. At that size the journal
    // reports failure for both Add and Remove and leaves every byte as it was.
    while (big.size() <= (1u << 20)) {
        big += "Zenku_obj_20150101000000.html\n";
    }
    writeText(file, big);
    CPageJournal journal(file);
    EXPECT_FALSE(journal.Add("Zenku_obj_20160101000000.html"));
    EXPECT_FALSE(journal.Remove("Zenku_obj_20150101000000.html"));
    EXPECT_EQ(platform::testing::readBytes(file),
              std::vector<std::uint8_t>(big.begin(), big.end()));
}

// After fork, both processes open their own journal on the same file and each adds 40 names of its
// own: the child's years are 2001 and the parent's 2002, with i giving minute i / 60 and second i
// % 60. The parent waits for the child and then expects all 80 names, so no add may overwrite
// another's.
TEST(PageJournal, TwoProcessesAddingAtOnceLoseNoName) {
    TempFolder folder;
    const fs::path file = folder / "PagesToDelete.txt";
    constexpr int kEach = 40;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    CPageJournal journal(file);
    const int base = child == 0 ? 1000 : 2000;
    bool ok = true;
    for (int i = 0; i < kEach; ++i) {
        ok = ok && static_cast<bool>(
                       journal.Add(ShareObjectName({2000 + base / 1000, 1, 1, 0, i / 60, i % 60})));
    }
    // The child leaves with _exit, which skips the test framework's shutdown and destructors in
    // the forked copy, and reports through its exit status.
    if (child == 0) {
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(ok);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(journal.Names().size(), 2u * kEach);
}

// The callback's return value is the result of a deletion: 0 counts as deleted and anything else
// (-3 here) as failed. Only names deleted with 0 are crossed out of the journal, so kept stays.
TEST(PageDeleter, CrossesOutWhatWasDeletedAndKeepsWhatFailed) {
    TempFolder folder;
    auto journal = std::make_shared<CPageJournal>(folder / "PagesToDelete.txt");
    const std::string kept = "Zenku_obj_20141231235959.html";
    const std::string gone = "Zenku_obj_20150101000000.html";
    ASSERT_TRUE(journal->Add(kept));
    ASSERT_TRUE(journal->Add(gone));
    std::vector<std::string> tried;
    {
        CPageDeleter deleter(
            [&](const std::string& name, std::chrono::milliseconds) {
                tried.push_back(name);
                return name == gone ? 0 : -3;
            },
            journal);
        deleter.Delete(kept);
        deleter.Delete(gone);
        // Deletions run on the deleter's thread; WaitIdle returns once the queued ones are done.
        EXPECT_TRUE(deleter.WaitIdle(std::chrono::seconds(10)));
        deleter.Delete(gone); // asked again just before the end: still tried
    }
    // The request made just before the deleter was destroyed was still tried, although gone was no
    // longer in the journal.
    EXPECT_EQ(tried, (std::vector<std::string>{kept, gone, gone}));
    EXPECT_EQ(journal->Names(), std::vector<std::string>{kept});
}

// Closing does not wait on the network: what cannot be deleted in time stays in the journal, and a
// deletion still under way when the time is up touches nothing once it ends.
TEST(PageDeleter, FinishGivesUpAtItsDeadlineAndKeepsWhatWasNotDeleted) {
    TempFolder folder;
    auto journal = std::make_shared<CPageJournal>(folder / "PagesToDelete.txt");
    const std::string stuck = "Zenku_obj_20141231235959.html";
    const std::string waiting = "Zenku_obj_20150101000000.html";
    ASSERT_TRUE(journal->Add(stuck));
    ASSERT_TRUE(journal->Add(waiting));
    // The stuck deletion holds until the test lets it go; what it shares outlives the deleter.
    struct Gate {
        std::promise<void> entered;
        std::promise<void> release;
        std::promise<void> returned;
        std::atomic<int> calls{0};
    };
    auto gate = std::make_shared<Gate>();
    std::shared_future<void> released = gate->release.get_future().share();
    std::future<void> entered = gate->entered.get_future();
    std::future<void> returned = gate->returned.get_future();
    // The first call signals entered and blocks until released; later calls return 0 at once. gate
    // and released are captured by value, so they stay alive while the blocked call outlives the
    // deleter.
    auto deleter = std::make_unique<CPageDeleter>(
        [gate, released](const std::string&, std::chrono::milliseconds) {
            if (++gate->calls == 1) {
                gate->entered.set_value();
                released.wait();
                gate->returned.set_value();
            }
            return 0;
        },
        journal);
    deleter->Delete(stuck);
    ASSERT_EQ(entered.wait_for(30s), std::future_status::ready);
    // Queued behind the blocked call, so it can only run once that call returns.
    deleter->Delete(waiting);
    const auto start = std::chrono::steady_clock::now();
    // Finish returns false when its 200 ms run out with work left, and it returns long before the
    // blocked call ends.
    EXPECT_FALSE(deleter->Finish(200ms));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    deleter.reset(); // nothing left to wait for
    EXPECT_EQ(journal->Names(), (std::vector<std::string>{stuck, waiting}));

    // Releasing the call lets it return 0 after the deleter is gone. The journal still lists both
    // names, and the waiting name was never tried.
    gate->release.set_value();
    ASSERT_EQ(returned.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(journal->Names(), (std::vector<std::string>{stuck, waiting}))
        << "a deletion that ends after the deadline leaves its name for the next start";
    EXPECT_EQ(gate->calls, 1) << "nothing is tried once the time is up";
}

// With time enough, Finish completes the queued deletion and returns true. The callback is given a
// time limit above zero and no more than the 20 s Finish had, and the journal ends empty.
TEST(PageDeleter, FinishWithTimeEnoughDeletesTheRestWithinWhatIsLeft) {
    TempFolder folder;
    auto journal = std::make_shared<CPageJournal>(folder / "PagesToDelete.txt");
    const std::string name = "Zenku_obj_20141231235959.html";
    ASSERT_TRUE(journal->Add(name));
    std::chrono::milliseconds given{0};
    CPageDeleter deleter(
        [&given](const std::string&, std::chrono::milliseconds timeLimit) {
            given = timeLimit;
            return 0;
        },
        journal);
    deleter.Delete(name);
    EXPECT_TRUE(deleter.Finish(20s));
    EXPECT_GT(given, 0ms);
    EXPECT_LE(given, 20s);
    EXPECT_TRUE(journal->Names().empty());
}

// Each page carries the process that wrote it down; only pages of processes that have ended
// (or of lines that name none) are orphans.
TEST(PageJournal, OrphansArePagesOfProcessesThatHaveEnded) {
    TempFolder folder;
    const fs::path file = folder / "PagesToDelete.txt";
    // A ProcessIdentity holds a pid, the process's start ticks and a boot id; the test process
    // itself must count as running.
    const std::optional<ProcessIdentity> self = CurrentProcessIdentity();
    ASSERT_TRUE(self.has_value());
    EXPECT_TRUE(ProcessIsRunning(*self));

    // A process that runs while the test looks, and one that has ended.
    const pid_t running = ::fork();
    ASSERT_GE(running, 0);
    // The running child sleeps in pause until the SIGKILL at the end of the test.
    if (running == 0) {
        ::pause();
        ::_exit(0);
    }
    const std::optional<ProcessIdentity> alive = ProcessIdentityOf(running);
    ASSERT_TRUE(alive.has_value());
    const pid_t ended = ::fork();
    ASSERT_GE(ended, 0);
    if (ended == 0) {
        ::_exit(0);
    }
    // Reaping the ended child means its pid names no running process.
    ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);

    const std::string mine = "Zenku_obj_20150101000001.html";
    const std::string runningOne = "Zenku_obj_20150101000002.html";
    const std::string endedOne = "Zenku_obj_20150101000003.html";
    const std::string reused = "Zenku_obj_20150101000004.html";
    const std::string otherBoot = "Zenku_obj_20150101000005.html";
    const std::string old = "Zenku_obj_20150101000006.html";
    // Builds a journal line as this test writes it: name, pid, start ticks and boot id, separated
    // by spaces.
    const auto line = [](const std::string& name, const ProcessIdentity& owner) {
        return name + " " + std::to_string(owner.pid) + " " + std::to_string(owner.startTicks) +
               " " + owner.bootId + "\n";
    };
    // Six lines: a live owner, an ended pid, the live pid with start ticks one higher, the live
    // pid on another boot id, a bare name, and a name followed by something that is no identity.
    // Only the first of these is not an orphan, and neither is the name this process adds.
    writeText(file, line(runningOne, *alive) +
                        line(endedOne, {ended, alive->startTicks, self->bootId}) +
                        line(reused, {running, alive->startTicks + 1, self->bootId}) +
                        line(otherBoot, {running, alive->startTicks, "another-boot"}) + old + "\n" +
                        "Zenku_obj_20150101000007.html garbage\n");
    CPageJournal journal(file);
    ASSERT_TRUE(journal.Add(mine));
    EXPECT_EQ(journal.OrphanedNames(), (std::vector<std::string>{endedOne, reused, otherBoot, old,
                                                                 "Zenku_obj_20150101000007.html"}));
    // Seven entries: the six read from the file plus the one just added, whose owner is this
    // process.
    const std::vector<JournalEntry> entries = journal.Entries();
    ASSERT_EQ(entries.size(), 7u);
    EXPECT_EQ(entries.back().name, mine);
    EXPECT_EQ(entries.back().owner, self);
    // The lines it did not change keep their owners.
    const std::vector<std::uint8_t> bytes = platform::testing::readBytes(file);
    // Add leaves the text of the other lines as it was, owner fields included.
    EXPECT_NE(std::string(bytes.begin(), bytes.end()).find(line(runningOne, *alive)),
              std::string::npos);

    ::kill(running, SIGKILL);
    ::waitpid(running, nullptr, 0);
    // Once the live child is killed and reaped, its page becomes an orphan, and it is listed first
    // because its line comes first in the file.
    EXPECT_EQ(journal.OrphanedNames().front(), runningOne);
}

} // namespace
} // namespace glyphor::share
