// Long-text sharing against the real storage service (zcsd on a loopback port): the page as
// uploaded and served, the symbol on the preview, the countdown, time-out, withdrawal, refresh
// and every failure path.
#include "dialog_test_support.h"
#include "glyphor/cloud/bucket.h"
#include "glyphor/cloud/signing.h"
#include "glyphor/skin/edit.h"
#include "glyphor/ui/page_journal.h"
#include "glyphor/ui/share_page.h"
#include "zcsd_process.h"

#include <QPlainTextEdit>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <cstdlib>
#include <gtest/gtest.h>

namespace glyphor::ui {
namespace {

namespace fs = std::filesystem;
using testing::DecodeSymbolFile;
using testing::HttpGet;
using testing::ManualCountdownClock;
using testing::TempFolder;
using testing::WriteFileBytes;

// Per-user folders in a temporary tree, and zcsd, which "debugset.ini" names as the host. The
// storage client reads that file once per process, so one service serves the whole binary.
class StorageService : public ::testing::Environment {
public:
    void SetUp() override {
        root_ = std::make_unique<TempFolder>("share-home");
        for (const char* name : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"}) {
            fs::create_directories(*root_ / name);
            ::setenv(name, (*root_ / name).c_str(), 1);
        }
        ::setenv("GLYPHOR_REGISTRY_ROOT", (*root_ / "registry").c_str(), 1);
        zcsd_ = std::make_unique<zcsd::testing::ZcsdProcess>();
        ASSERT_TRUE(zcsd_->started()) << zcsd_->error();
        const fs::path userData = *root_ / "XDG_DATA_HOME" / "Zenku" / "ZenkuPinyin";
        fs::create_directories(userData);
        WriteFileBytes(userData / "debugset.ini",
                       "[default]\nzcshostname=" + zcsd_->hostPort() + "\n");
    }
    void TearDown() override {
        zcsd_.reset();
        root_.reset();
    }
    static zcsd::testing::ZcsdProcess& zcsd() { return *zcsd_; }

private:
    std::unique_ptr<TempFolder> root_;
    static inline std::unique_ptr<zcsd::testing::ZcsdProcess> zcsd_;
};

[[maybe_unused]] ::testing::Environment* const kStorage =
    ::testing::AddGlobalTestEnvironment(new StorageService);

// The status of a HEAD on the object, signed by the storage client's keys: 200 while it exists.
int headStatus(const std::string& objectName) {
    const auto client = cloud::GetStorageClient();
    const std::string url =
        cloud::generate_url(*client, cloud::kBucketName, objectName, "HEAD", nullptr);
    return HttpGet(url, true).status;
}

// The process-wide bucket with failures switched on by the test where the real service cannot
// be made to fail that way.
class FailingBucket : public cloud::IBucket {
public:
    std::atomic<bool> refuseUploads{false};
    std::atomic<int> uploadResult{cloud::kZcsOk}; // delivered instead of uploading when not Ok
    std::atomic<bool> failAddress{false};
    std::atomic<bool> failDeletes{false};

    int PostObjectFromFile(const char* o, const char* p, int t, cloud::BucketCallback c, int* id,
                           void* u, int f) override {
        return real()->PostObjectFromFile(o, p, t, c, id, u, f);
    }
    int PostObjectFromFile(const char* o, const char* p, int t, int f) override {
        return real()->PostObjectFromFile(o, p, t, f);
    }
    int PostObjectFromMem(const char* o, const char* d, unsigned l, int t,
                          cloud::BucketCallback callback, int* id, void* user, int f) override {
        if (refuseUploads) {
            return cloud::kZcsMissingArgument;
        }
        if (uploadResult != cloud::kZcsOk) {
            *id = 424242;
            const int result = uploadResult;
            QTimer::singleShot(
                0, [callback, result, user] { callback(424242, result, nullptr, 0, user); });
            return cloud::kZcsOk;
        }
        return real()->PostObjectFromMem(o, d, l, t, callback, id, user, f);
    }
    int PostObjectFromMem(const char* o, const char* d, unsigned l, int t, int f) override {
        return real()->PostObjectFromMem(o, d, l, t, f);
    }
    int GetObjectInFile(const char* o, const char* p, int t, cloud::BucketCallback c, int* id,
                        void* u) override {
        return real()->GetObjectInFile(o, p, t, c, id, u);
    }
    int GetObjectInFile(const char* o, const char* p, int t) override {
        return real()->GetObjectInFile(o, p, t);
    }
    int GetObjectInMem(const char* o, int t, cloud::BucketCallback c, int* id, void* u) override {
        return real()->GetObjectInMem(o, t, c, id, u);
    }
    int GetObjectInMem(const char* o, cloud::BucketBuffer* out, int t) override {
        return real()->GetObjectInMem(o, out, t);
    }
    int DeleteObject(const char* o, int t) override {
        return failDeletes ? cloud::kZcsBadStatus : real()->DeleteObject(o, t);
    }
    int GetResourceVisitUrl(const char* o, cloud::BucketBuffer* out, unsigned life) override {
        return failAddress ? cloud::kZcsMissingArgument : real()->GetResourceVisitUrl(o, out, life);
    }

private:
    static cloud::IBucket* real() { return cloud::GetBucket(); }
};

// A text with everything a page must not take for markup, long enough to need many packets.
const QString kParagraph =
    QStringLiteral("第一段：<b>粗体</b> & <script>alert(\"x\")</script> 'quoted' &amp;\n");
std::string escapedParagraph() {
    return "第一段：&lt;b&gt;粗体&lt;/b&gt; &amp; "
           "&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt; "
           "&#39;quoted&#39; &amp;amp;\n";
}
constexpr int kParagraphs = 2000;

class ShareFlow : public testing::DialogTest {
protected:
    void Prepare(CMainDlg& dlg) override {
        dlg.SetCountdownClock(clock_);
        dlg.SetBucketSource([this] { return &bucket_; });
        dlg.SetPageJournal(journal_);
    }

    QString longText(int paragraphs) {
        QString text;
        for (int i = 0; i < paragraphs; ++i) {
            text += kParagraph;
        }
        return text;
    }
    std::string expectedPage(int paragraphs) {
        std::string page = *ReadPageHead(folder_ / std::string(kPageTemplateFile));
        for (int i = 0; i < paragraphs; ++i) {
            page += escapedParagraph();
        }
        return page + std::string(kPageClosing);
    }
    bool waitForState(ShareState state, int timeoutMs = 30000) {
        return QTest::qWaitFor([&] { return dlg_->GetShareState() == state; }, timeoutMs);
    }
    bool waitForCountdown(const std::string& shown) {
        return QTest::qWaitFor([&] { return text(u"txtSec") == shown; }, 10000);
    }
    // Moves the hand-driven clock and lets the countdown catch up.
    void advance(int seconds) {
        ASSERT_TRUE(clock_->WaitForWaiter(std::chrono::seconds(10)));
        clock_->Advance(std::chrono::seconds(seconds));
    }
    void notifyClick(const char16_t* name) {
        skin::TNotifyUI msg;
        msg.sType = skin::kNotifyClick;
        msg.pSender = find<skin::CControlUI>(name);
        dlg_->Notify(msg);
    }
    bool deletionsDone() { return dlg_->WaitForDeletions(std::chrono::seconds(30)); }

    std::shared_ptr<ManualCountdownClock> clock_ = std::make_shared<ManualCountdownClock>();
    FailingBucket bucket_;
    TempFolder journalFolder_{"journal"};
    std::shared_ptr<CPageJournal> journal_ =
        std::make_shared<CPageJournal>(journalFolder_ / "PagesToDelete.txt");
};

TEST_F(ShareFlow, ThePreviewHoldsASignedAddressThatServesTheEscapedPageUntilTheTimeIsUp) {
    click(u"btnLText");
    setLongText(longText(kParagraphs));
    // Pressed without running the event loop, so the upload's answer cannot have come yet.
    notifyClick(u"btnBuild");
    EXPECT_EQ(dlg_->GetShareState(), ShareState::Uploading);
    EXPECT_FALSE(enabled(u"btnBuild"));
    EXPECT_TRUE(find<CAniCtrlUI>(u"aniQRState")->IsAnimated());
    ASSERT_TRUE(waitForState(ShareState::Shared));

    const std::optional<std::string> url = preview();
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(*url, dlg_->GetShareUrl());
    EXPECT_TRUE(url->starts_with("http://" + StorageService::zcsd().hostPort() + "/"));
    EXPECT_NE(url->find("sign=MBOT:"), std::string::npos) << *url;
    EXPECT_NE(url->find("&time="), std::string::npos) << *url;
    EXPECT_TRUE(IsShareObjectName(dlg_->GetObjectName()));
    EXPECT_EQ(dlg_->GetObjectName(), "Zenku_obj_20141231235959.html");
    EXPECT_EQ(journal_->Names(), std::vector<std::string>{dlg_->GetObjectName()});

    const testing::HttpAnswer page = HttpGet(*url);
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body.size(), expectedPage(kParagraphs).size());
    EXPECT_TRUE(page.body == expectedPage(kParagraphs));

    // The box is locked while the page is out; the countdown starts one second down.
    EXPECT_FALSE(enabled(u"redLText"));
    EXPECT_TRUE(visible(u"btnDelUrl") && visible(u"txtSec") && visible(u"txtTip0"));
    EXPECT_FALSE(visible(u"btnBuild") || visible(u"aniQRState"));
    ASSERT_TRUE(waitForCountdown("02:59"));
    advance(178);
    ASSERT_TRUE(waitForCountdown("00:01"));
    advance(1);
    ASSERT_TRUE(waitForCountdown("00:00"));
    EXPECT_EQ(dlg_->GetShareState(), ShareState::Shared);
    advance(1);
    ASSERT_TRUE(waitForState(ShareState::TimedOut));
    EXPECT_EQ(previewPicture(), "qrtimeout.png");
    EXPECT_TRUE(visible(u"btnRefresh") && visible(u"btnDelUrl"));
    EXPECT_EQ(text(u"txtSec"), "00:00");
    ASSERT_TRUE(deletionsDone());
    EXPECT_EQ(headStatus(dlg_->GetObjectName()), 404);
    EXPECT_NE(HttpGet(*url).status, 200);
    EXPECT_TRUE(journal_->Names().empty());

    // Refresh shares the page again under a new name; withdrawing deletes it at once.
    const std::string first = dlg_->GetObjectName();
    click(u"btnRefresh");
    ASSERT_TRUE(waitForState(ShareState::Shared));
    EXPECT_NE(dlg_->GetObjectName(), first);
    EXPECT_EQ(dlg_->GetObjectName(), "Zenku_obj_20150101000000.html");
    EXPECT_EQ(HttpGet(*preview()).body, expectedPage(kParagraphs));
    ASSERT_TRUE(waitForCountdown("02:59"));
    advance(30);
    ASSERT_TRUE(waitForCountdown("02:29"));
    click(u"btnDelUrl");
    EXPECT_EQ(dlg_->GetShareState(), ShareState::Idle);
    EXPECT_EQ(text(u"txtSec"), "03:00");
    EXPECT_FALSE(visible(u"txtSec") || visible(u"btnDelUrl"));
    EXPECT_TRUE(enabled(u"redLText") && visible(u"btnBuild") && visible(u"aniQRState"));
    ASSERT_TRUE(deletionsDone());
    EXPECT_EQ(headStatus(dlg_->GetObjectName()), 404);
    EXPECT_TRUE(journal_->Names().empty());
    // Nothing of the ended share comes back later.
    clock_->Advance(std::chrono::seconds(600));
    QTest::qWait(200);
    EXPECT_EQ(text(u"txtSec"), "03:00");
    EXPECT_EQ(dlg_->GetShareState(), ShareState::Idle);
}

TEST_F(ShareFlow, AWithdrawalWhileAPageUploadsDeletesItOnArrivalAndSharesNothing) {
    click(u"btnLText");
    setLongText(QStringLiteral("withdrawn before it arrived"));
    // Pressed without the event loop running between them, so the upload is surely on its way.
    notifyClick(u"btnBuild");
    ASSERT_EQ(dlg_->GetShareState(), ShareState::Uploading);
    const std::string name = dlg_->GetObjectName();
    const fs::path file = journalFolder_ / "new.txt";
    WriteFileBytes(file, "the imported text");
    answers_->openFiles = {file};
    notifyClick(u"btnImpTxt"); // an import withdraws whatever is on its way
    EXPECT_EQ(dlg_->GetShareState(), ShareState::Idle);
    EXPECT_EQ(testing::Utf8(find<skin::CRichEditUI>(u"redLText")->GetText()), "the imported text");

    // The upload's answer comes; the page it stored is deleted and nothing is shown.
    ASSERT_TRUE(QTest::qWaitFor([&] { return journal_->Names().empty(); }, 30000));
    ASSERT_TRUE(deletionsDone());
    EXPECT_EQ(headStatus(name), 404);
    EXPECT_EQ(dlg_->GetShareState(), ShareState::Idle);
    EXPECT_FALSE(preview().has_value() && previewPicture().ends_with("QRCode.bmp"));
    EXPECT_FALSE(visible(u"btnDelUrl"));
    EXPECT_TRUE(journal_->Names().empty());
}

TEST_F(ShareFlow, AnUploadEndingInAnotherModeLeavesThatModesSymbolAlone) {
    click(u"btnLText");
    setLongText(QStringLiteral("shared from afar"));
    click(u"btnBuild");
    click(u"btnSText");
    ASSERT_TRUE(waitForState(ShareState::Shared));
    EXPECT_EQ(preview(), "请在左侧输入想要的文字");
    click(u"btnLText");
    EXPECT_EQ(preview(), dlg_->GetShareUrl());
    EXPECT_EQ(HttpGet(dlg_->GetShareUrl()).body,
              *ReadPageHead(folder_ / std::string(kPageTemplateFile)) + "shared from afar" +
                  std::string(kPageClosing));
    // Importing while shared withdraws the page first.
    const fs::path file = journalFolder_ / "other.txt";
    WriteFileBytes(file, "other");
    answers_->openFiles = {file};
    click(u"btnImpTxt");
    EXPECT_EQ(dlg_->GetShareState(), ShareState::Idle);
    ASSERT_TRUE(deletionsDone());
    EXPECT_EQ(headStatus(dlg_->GetObjectName()), 404);
}

// Every way a share can fail ends where it started, with the failure picture and the button
// that started it ready again.
TEST_F(ShareFlow, EveryFailureShowsTheErrorPictureAndReturnsToIdle) {
    struct Case {
        std::string name;
        std::function<void()> arrange;
    };
    const fs::path templateFile = folder_ / std::string(kPageTemplateFile);
    const std::string shipped = testing::ReadFileBytes(templateFile);
    const Case cases[] = {
        {"template missing", [&] { fs::remove(templateFile); }},
        {"template without >", [&] { WriteFileBytes(templateFile, "no tag here"); }},
        {"upload refused", [&] { bucket_.refuseUploads = true; }},
        {"upload failed", [&] { bucket_.uploadResult = cloud::kZcsBadStatus; }},
        {"upload timed out", [&] { bucket_.uploadResult = cloud::kZcsTimeout; }},
        {"no address", [&] { bucket_.failAddress = true; }},
    };
    click(u"btnLText");
    setLongText(QStringLiteral("never shared"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFileBytes(templateFile, shipped);
        bucket_.refuseUploads = false;
        bucket_.uploadResult = cloud::kZcsOk;
        bucket_.failAddress = false;
        c.arrange();
        click(u"btnBuild");
        ASSERT_TRUE(QTest::qWaitFor([&] { return previewPicture() == "qrweberror.png"; }, 30000));
        EXPECT_EQ(dlg_->GetShareState(), ShareState::Idle);
        EXPECT_FALSE(visible(u"aniQRState"));
        EXPECT_FALSE(find<CAniCtrlUI>(u"aniQRState")->IsAnimated());
        EXPECT_TRUE(visible(u"btnBuild") && enabled(u"btnBuild"));
        EXPECT_TRUE(enabled(u"redLText"));
        // A page that reached the service before the failure goes again.
        ASSERT_TRUE(deletionsDone());
        if (!dlg_->GetObjectName().empty()) {
            EXPECT_EQ(headStatus(dlg_->GetObjectName()), 404);
        }
        EXPECT_TRUE(journal_->Names().empty());
        localTime_ = AddSeconds(localTime_, 1);
    }
}

TEST(ShareFlowSetup, WithoutABucketBuildingShowsTheErrorPicture) {
    testing::app();
    platform::QtMessagePump pump;
    testing::ResourceFolder folder;
    for (const auto& entry : fs::directory_iterator(GLYPHOR_RESOURCE_SOURCE)) {
        fs::copy_file(entry.path(), folder / entry.path().filename().string());
    }
    CMainDlg dlg;
    dlg.SetBucketSource([] { return nullptr; });
    ASSERT_TRUE(dlg.Create(nullptr, u"Zenku输入法 Glyphor"));
    auto* box = dynamic_cast<skin::CRichEditUI*>(dlg.GetPaintManager().FindControl(u"redLText"));
    box->GetTextEdit()->setPlainText(QStringLiteral("text"));
    skin::TNotifyUI msg;
    msg.sType = skin::kNotifyClick;
    msg.pSender = dlg.GetPaintManager().FindControl(u"btnLText");
    dlg.Notify(msg);
    msg.pSender = dlg.GetPaintManager().FindControl(u"btnBuild");
    dlg.Notify(msg);
    EXPECT_EQ(dlg.GetPaintManager().FindControl(u"aniImage")->GetBkImage().toUtf8(),
              "qrweberror.png");
    EXPECT_EQ(dlg.GetShareState(), ShareState::Idle);
}

// With the machine's clock and a short life: the address stops working when the countdown
// ends even though every deletion fails, and the next start deletes the page.
class ShareLifetime : public ShareFlow {
protected:
    void Prepare(CMainDlg& dlg) override {
        dlg.SetBucketSource([this] { return &bucket_; });
        dlg.SetPageJournal(journal_);
        dlg.SetShareSeconds(3);
    }
};

TEST_F(ShareLifetime, TheAddressExpiresWithTheCountdownAndTheNextStartDeletesThePage) {
    bucket_.failDeletes = true;
    click(u"btnLText");
    setLongText(QStringLiteral("short-lived"));
    click(u"btnBuild");
    ASSERT_TRUE(waitForState(ShareState::Shared));
    const std::string url = dlg_->GetShareUrl();
    const std::string name = dlg_->GetObjectName();
    EXPECT_EQ(HttpGet(url).status, 200);
    ASSERT_TRUE(waitForState(ShareState::TimedOut, 20000));
    ASSERT_TRUE(deletionsDone());
    EXPECT_EQ(headStatus(name), 200) << "the deletion was made to fail";
    // The service's clock has passed the address's expiry within a second or two.
    EXPECT_TRUE(QTest::qWaitFor([&] { return HttpGet(url).status != 200; }, 10000));
    EXPECT_EQ(journal_->Names(), std::vector<std::string>{name});

    // Closed and started again, with deletions working: the page goes.
    dlg_.reset();
    bucket_.failDeletes = false;
    dlg_ = std::make_unique<CMainDlg>();
    Prepare(*dlg_);
    ASSERT_TRUE(dlg_->Create(nullptr, u"Zenku输入法 Glyphor"));
    ASSERT_TRUE(deletionsDone());
    EXPECT_EQ(headStatus(name), 404);
    EXPECT_TRUE(journal_->Names().empty());
}

TEST_F(ShareLifetime, AWindowClosedWhileSharingDeletesItsPage) {
    click(u"btnLText");
    setLongText(QStringLiteral("closed while shared"));
    click(u"btnBuild");
    ASSERT_TRUE(waitForState(ShareState::Shared));
    const std::string name = dlg_->GetObjectName();
    dlg_.reset();
    EXPECT_EQ(headStatus(name), 404);
    EXPECT_TRUE(journal_->Names().empty());
}

// The one run of a whole share on the machine's clock: three minutes.
class RealTimeShare : public ShareFlow {
protected:
    void Prepare(CMainDlg& dlg) override {
        dlg.SetBucketSource([this] { return &bucket_; });
        dlg.SetPageJournal(journal_);
    }
};

TEST_F(RealTimeShare, APageLivesThreeMinutes) {
    click(u"btnLText");
    setLongText(QStringLiteral("three minutes"));
    click(u"btnBuild");
    ASSERT_TRUE(waitForState(ShareState::Shared));
    const auto shared = std::chrono::steady_clock::now();
    const std::string url = dlg_->GetShareUrl();
    EXPECT_TRUE(waitForCountdown("02:59"));
    std::vector<std::string> shown;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            const std::string now = text(u"txtSec");
            if (shown.empty() || shown.back() != now) {
                shown.push_back(now);
            }
            return dlg_->GetShareState() == ShareState::TimedOut;
        },
        240000));
    const auto lasted = std::chrono::steady_clock::now() - shared;
    EXPECT_GE(lasted, std::chrono::seconds(179));
    EXPECT_LE(lasted, std::chrono::seconds(200));
    EXPECT_EQ(shown.back(), "00:00");
    // Seconds go down one by one; a busy machine may show a few of them too briefly to see.
    EXPECT_GE(shown.size(), 150u);
    EXPECT_TRUE(std::is_sorted(shown.rbegin(), shown.rend()));
    ASSERT_TRUE(deletionsDone());
    EXPECT_NE(HttpGet(url).status, 200);
}

} // namespace
} // namespace glyphor::ui
