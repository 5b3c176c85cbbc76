// Long-text sharing against the real storage service (zcsd on a loopback port): the page as
// uploaded and served, the symbol on the preview, the countdown, time-out, withdrawal, refresh
// and every failure path.
#include "dialog_test_support.h"
#include "glyphor/cloud/bucket.h"
#include "glyphor/cloud/signing.h"
#include "glyphor/share/page_journal.h"
#include "glyphor/share/share_page.h"
#include "glyphor/skin/container.h"
#include "glyphor/skin/edit.h"
#include "glyphor/skin/label.h"
#include "zcsd_process.h"

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <cstdlib>
#include <gtest/gtest.h>
#include <map>
#include <sys/wait.h>
#include <unistd.h>

namespace glyphor::ui {
namespace {

namespace fs = std::filesystem;
using platform::testing::writeText;
using share::testing::ManualCountdownClock;
using testing::DecodeSymbolFile;
using testing::HttpGet;
using testing::TempFolder;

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
        writeText(userData / "debugset.ini", "[default]\nzcshostname=" + zcsd_->hostPort() + "\n");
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
    // The service's answer handed to the dialog instead of uploading ("STATUS\nBODY").
    std::string uploadAnswer;
    // Uploads that the real service refuses (signed with other keys), or that reach nobody.
    bool signWrongly = false;
    bool uploadToNobody = false;
    // While set, real uploads' answers are kept until released, to order them as a test needs.
    bool holdAnswers = false;

    // Tasks of the real uploads, in the order they were posted.
    const std::vector<int>& postedUploads() const { return posted_; }
    bool answered(int taskId) const { return held_.contains(taskId); }
    // Hands the kept answer of taskId to the dialog, as the bucket would have.
    void release(int taskId) {
        const auto it = held_.find(taskId);
        ASSERT_NE(it, held_.end());
        const Held answer = it->second;
        held_.erase(it);
        answer.callback(taskId, answer.result, nullptr, 0, answer.user);
    }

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
        if (!uploadAnswer.empty()) {
            *id = 424243;
            QTimer::singleShot(0, [callback, user, answer = uploadAnswer] {
                callback(424243, cloud::kZcsBadStatus, answer.data(),
                         static_cast<unsigned>(answer.size()), user);
            });
            return cloud::kZcsOk;
        }
        if (signWrongly || uploadToNobody) {
            return (signWrongly ? wrongKeys_ : nobody_)
                .PostObjectFromMem(o, d, l, t, callback, id, user, f);
        }
        if (uploadResult != cloud::kZcsOk) {
            *id = 424242;
            const int result = uploadResult;
            QTimer::singleShot(
                0, [callback, result, user] { callback(424242, result, nullptr, 0, user); });
            return cloud::kZcsOk;
        }
        if (!holdAnswers) {
            return real()->PostObjectFromMem(o, d, l, t, callback, id, user, f);
        }
        const int queued = real()->PostObjectFromMem(o, d, l, t, keep, id, this, f);
        if (queued == cloud::kZcsOk) {
            posted_.push_back(*id);
            callers_[*id] = {callback, user};
        }
        return queued;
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
    struct Held {
        cloud::BucketCallback callback;
        int result;
        void* user;
    };
    // Answers arrive on the window thread, after the post that made them has returned.
    static void keep(int taskId, int result, const char*, unsigned, void* self) {
        auto* bucket = static_cast<FailingBucket*>(self);
        const auto& [callback, user] = bucket->callers_.at(taskId);
        bucket->held_[taskId] = {callback, result, user};
    }
    static cloud::IBucket* real() { return cloud::GetBucket(); }

    static std::shared_ptr<cloud::zcs_sdk> client(const char* secret, const std::string& host) {
        return std::make_shared<cloud::zcs_sdk>(zcsd::testing::kShippedAccessKey, secret, host);
    }

    // Never destroyed while an upload through them may be on its way: they live with the test.
    cloud::CBucket wrongKeys_{
        cloud::kBucketName,
        [c = client("not-the-secret", StorageService::zcsd().hostPort())] { return c; }, nullptr};
    cloud::CBucket nobody_{
        cloud::kBucketName,
        [c = client(zcsd::testing::kShippedSecretKey, "127.0.0.1:1")] { return c; }, nullptr};
    std::vector<int> posted_;
    std::map<int, std::pair<cloud::BucketCallback, void*>> callers_;
    std::map<int, Held> held_;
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
        std::string page = *share::ReadPageHead(folder_ / std::string(share::kPageTemplateFile));
        for (int i = 0; i < paragraphs; ++i) {
            page += escapedParagraph();
        }
        return page + std::string(share::kPageClosing);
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
    std::shared_ptr<share::CPageJournal> journal_ =
        std::make_shared<share::CPageJournal>(journalFolder_ / "PagesToDelete.txt");
};

TEST_F(ShareFlow, ThePreviewHoldsASignedAddressThatServesTheEscapedPageUntilTheTimeIsUp) {
    click(u"btnLText");
    setLongText(longText(kParagraphs));
    // Pressed without running the event loop, so the upload's answer cannot have come yet.
    notifyClick(u"btnBuild");
    EXPECT_EQ(dlg_->GetShareState(), ShareState::Uploading);
    EXPECT_FALSE(enabled(u"btnBuild"));
    EXPECT_TRUE(find<CAniCtrlUI>(u"aniQRState")->IsAnimated());
    // The page holds the text as it was at the click: from then on the box takes no typing.
    EXPECT_FALSE(enabled(u"redLText"));
    EXPECT_TRUE(visible(u"btnDelUrl"));
    ASSERT_TRUE(waitForState(ShareState::Shared));

    const std::optional<std::string> url = preview();
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(*url, dlg_->GetShareUrl());
    EXPECT_TRUE(url->starts_with("http://" + StorageService::zcsd().hostPort() + "/"));
    EXPECT_NE(url->find("sign=MBOT:"), std::string::npos) << *url;
    EXPECT_NE(url->find("&time="), std::string::npos) << *url;
    EXPECT_TRUE(share::IsShareObjectName(dlg_->GetObjectName()));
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
    // The tips no longer count down: the page has expired, and they say what to do now.
    EXPECT_FALSE(visible(u"txtSec"));
    EXPECT_EQ(text(u"txtTip0"), "网页已过期并已删除，二维码不再有效。");
    EXPECT_EQ(text(u"txtTip1"), "按“重新生成”再分享一次，或按“撤回并修改”编辑文字。");
    ASSERT_TRUE(deletionsDone());
    EXPECT_EQ(headStatus(dlg_->GetObjectName()), 404);
    EXPECT_NE(HttpGet(*url).status, 200);
    EXPECT_TRUE(journal_->Names().empty());

    // Refresh shares the page again under a new name; withdrawing deletes it at once.
    const std::string first = dlg_->GetObjectName();
    click(u"btnRefresh");
    ASSERT_TRUE(waitForState(ShareState::Shared));
    EXPECT_EQ(text(u"txtTip0"), "网页已上传，扫码即可在手机上阅读。");
    EXPECT_TRUE(visible(u"txtSec"));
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
    writeText(file, "the imported text");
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

// A withdrawn upload may answer while the next one is on its way: that answer deletes its own
// page and leaves the next upload's state and controls alone.
TEST_F(ShareFlow, AWithdrawnUploadsAnswerLeavesTheNextUploadAlone) {
    bucket_.holdAnswers = true;
    click(u"btnLText");
    setLongText(QStringLiteral("first, then withdrawn"));
    notifyClick(u"btnBuild");
    ASSERT_EQ(dlg_->GetShareState(), ShareState::Uploading);
    const std::string first = dlg_->GetObjectName();
    const fs::path file = journalFolder_ / "second.txt";
    writeText(file, "second");
    answers_->openFiles = {file};
    notifyClick(u"btnImpTxt"); // withdraws the upload on its way
    EXPECT_EQ(dlg_->GetShareState(), ShareState::Idle);
    EXPECT_TRUE(enabled(u"btnBuild")) << "the new text is ready to share";

    notifyClick(u"btnBuild");
    ASSERT_EQ(dlg_->GetShareState(), ShareState::Uploading);
    ASSERT_EQ(bucket_.postedUploads().size(), 2u);
    const int firstTask = bucket_.postedUploads()[0];
    const int secondTask = bucket_.postedUploads()[1];
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return bucket_.answered(firstTask) && bucket_.answered(secondTask); }, 30000));

    bucket_.release(firstTask);
    EXPECT_EQ(dlg_->GetShareState(), ShareState::Uploading);
    EXPECT_FALSE(enabled(u"btnBuild")) << "one upload at a time";
    ASSERT_TRUE(deletionsDone());
    EXPECT_EQ(headStatus(first), 404);

    bucket_.release(secondTask);
    EXPECT_EQ(dlg_->GetShareState(), ShareState::Shared);
    EXPECT_EQ(headStatus(dlg_->GetObjectName()), 200);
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
              *share::ReadPageHead(folder_ / std::string(share::kPageTemplateFile)) +
                  "shared from afar" + std::string(share::kPageClosing));
    // Importing while shared withdraws the page first.
    const fs::path file = journalFolder_ / "other.txt";
    writeText(file, "other");
    answers_->openFiles = {file};
    click(u"btnImpTxt");
    EXPECT_EQ(dlg_->GetShareState(), ShareState::Idle);
    ASSERT_TRUE(deletionsDone());
    EXPECT_EQ(headStatus(dlg_->GetObjectName()), 404);
}

// Every way a share can fail returns to editing, with the failure picture, a line that says what
// failed and what to do, and the build button ready again.
TEST_F(ShareFlow, EveryFailureShowsTheErrorPictureAndALineAndReturnsToEditing) {
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::string says;
    };
    const fs::path templateFile = folder_ / std::string(share::kPageTemplateFile);
    const std::string shipped = platform::testing::readText(templateFile);
    const std::string host = StorageService::zcsd().hostPort();
    const Case cases[] = {
        {"template missing", [&] { fs::remove(templateFile); }, "htmlcode.xml"},
        {"template without >", [&] { writeText(templateFile, "no tag here"); }, "htmlcode.xml"},
        {"upload refused", [&] { bucket_.refuseUploads = true; }, "上传没能完成"},
        {"upload failed", [&] { bucket_.uploadResult = cloud::kZcsBadStatus; }, "上传没能完成"},
        {"upload timed out", [&] { bucket_.uploadResult = cloud::kZcsTimeout; },
         "存储服务 " + host + " 没有及时回应"},
        // The real service refuses a signature made with other keys.
        {"signature refused", [&] { bucket_.signWrongly = true; }, "不认签名"},
        {"nothing listens", [&] { bucket_.uploadToNobody = true; }, "没有运行或连不上"},
        {"quota full", [&] { bucket_.uploadAnswer = "507\n{\"Error\":{\"code\":\"-11\"}}"; },
         "存储空间已用完"},
        {"no address", [&] { bucket_.failAddress = true; }, "地址"},
    };
    click(u"btnLText");
    setLongText(QStringLiteral("never shared"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeText(templateFile, shipped);
        bucket_.refuseUploads = false;
        bucket_.uploadResult = cloud::kZcsOk;
        bucket_.uploadAnswer.clear();
        bucket_.signWrongly = false;
        bucket_.uploadToNobody = false;
        bucket_.failAddress = false;
        c.arrange();
        click(u"btnBuild");
        ASSERT_TRUE(QTest::qWaitFor([&] { return previewPicture() == "qrweberror.png"; }, 30000));
        EXPECT_EQ(dlg_->GetShareState(), ShareState::Failed);
        EXPECT_FALSE(visible(u"aniQRState"));
        EXPECT_FALSE(find<CAniCtrlUI>(u"aniQRState")->IsAnimated());
        EXPECT_TRUE(visible(u"btnBuild") && enabled(u"btnBuild"));
        EXPECT_TRUE(enabled(u"redLText"));
        EXPECT_FALSE(visible(u"btnDelUrl"));
        EXPECT_TRUE(visible(u"txtShareError"));
        EXPECT_NE(text(u"txtShareError").find(c.says), std::string::npos) << text(u"txtShareError");
        EXPECT_NE(text(u"txtShareError").find("<a href='retry'>重试</a>"), std::string::npos);
        // A page that reached the service before the failure goes again.
        ASSERT_TRUE(deletionsDone());
        if (!dlg_->GetObjectName().empty()) {
            EXPECT_EQ(headStatus(dlg_->GetObjectName()), 404);
        }
        EXPECT_TRUE(journal_->Names().empty());
        localTime_ = share::AddSeconds(localTime_, 1);
    }
}

// A failure that happens while another mode is shown waits for the user's return to long text;
// its retry shares the text after all.
TEST_F(ShareFlow, AFailureInAnotherModeIsShownOnReturnAndItsRetryShares) {
    bucket_.uploadAnswer = "503\n{\"Error\":{\"code\":\"-10\",\"Message\":\"busy\"}}";
    click(u"btnLText");
    setLongText(QStringLiteral("tried while away"));
    notifyClick(u"btnBuild");
    notifyClick(u"btnSText"); // gone before the answer comes
    ASSERT_TRUE(waitForState(ShareState::Failed));
    EXPECT_EQ(preview(), "请在左侧输入想要的文字");
    EXPECT_FALSE(visible(u"txtShareError") || visible(u"btnBuild"));
    click(u"btnLText");
    EXPECT_EQ(previewPicture(), "qrweberror.png");
    ASSERT_TRUE(visible(u"txtShareError"));
    EXPECT_NE(text(u"txtShareError").find("正忙"), std::string::npos) << text(u"txtShareError");

    bucket_.uploadAnswer.clear();
    skin::TNotifyUI msg;
    msg.sType = skin::kNotifyLink;
    msg.pSender = find<skin::CControlUI>(u"txtShareError");
    dlg_->Notify(msg);
    EXPECT_EQ(dlg_->GetShareState(), ShareState::Uploading);
    EXPECT_FALSE(visible(u"txtShareError"));
    ASSERT_TRUE(waitForState(ShareState::Shared));
    EXPECT_EQ(HttpGet(*preview()).body,
              *share::ReadPageHead(folder_ / std::string(share::kPageTemplateFile)) +
                  "tried while away" + std::string(share::kPageClosing));
}

// A refresh that fails leaves the expired page behind: the box is unlocked, the expired tips go,
// and building is offered again.
TEST_F(ShareFlow, AFailedRefreshReturnsToEditing) {
    click(u"btnLText");
    setLongText(QStringLiteral("refreshed in vain"));
    click(u"btnBuild");
    ASSERT_TRUE(waitForState(ShareState::Shared));
    ASSERT_TRUE(waitForCountdown("02:59"));
    advance(180);
    ASSERT_TRUE(waitForState(ShareState::TimedOut));
    bucket_.uploadToNobody = true;
    notifyClick(u"btnRefresh"); // no event loop until the check: the answer cannot have come
    EXPECT_FALSE(enabled(u"redLText")) << "locked while the refresh is on its way";
    ASSERT_TRUE(waitForState(ShareState::Failed));
    EXPECT_TRUE(enabled(u"redLText"));
    EXPECT_FALSE(visible(u"txtTip0") || visible(u"txtTip1") || visible(u"btnDelUrl") ||
                 visible(u"btnRefresh"));
    EXPECT_TRUE(visible(u"btnBuild") && enabled(u"btnBuild"));
    // And the text can be edited again.
    QPlainTextEdit* box = find<skin::CRichEditUI>(u"redLText")->GetTextEdit();
    box->setFocus();
    QTest::keyClick(box, Qt::Key_End, Qt::ControlModifier);
    QTest::keyClicks(box, "!");
    EXPECT_EQ(DialogTest::longText(), "refreshed in vain!");
    ASSERT_TRUE(deletionsDone());
}

// Withdrawing an upload on its way with "撤回并修改" unlocks the box at once.
TEST_F(ShareFlow, WithdrawingAnUploadOnItsWayUnlocksTheBox) {
    bucket_.holdAnswers = true;
    click(u"btnLText");
    setLongText(QStringLiteral("on its way"));
    notifyClick(u"btnBuild");
    ASSERT_EQ(dlg_->GetShareState(), ShareState::Uploading);
    EXPECT_FALSE(enabled(u"redLText"));
    click(u"btnDelUrl");
    EXPECT_EQ(dlg_->GetShareState(), ShareState::Idle);
    EXPECT_TRUE(enabled(u"redLText"));
    EXPECT_FALSE(visible(u"btnDelUrl"));
    ASSERT_EQ(bucket_.postedUploads().size(), 1u);
    const int task = bucket_.postedUploads()[0];
    ASSERT_TRUE(QTest::qWaitFor([&] { return bucket_.answered(task); }, 30000));
    bucket_.release(task);
    ASSERT_TRUE(deletionsDone());
    EXPECT_EQ(headStatus(dlg_->GetObjectName()), 404);
    EXPECT_EQ(dlg_->GetShareState(), ShareState::Idle);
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
    EXPECT_EQ(dlg.GetShareState(), ShareState::Failed);
}

// With the machine's clock and a short life: the address stops working when the countdown
// ends even though every deletion fails, and the next start deletes the page.
// The identity of a process that has ended by the time this returns: the owner of the pages of a
// window that is gone.
share::ProcessIdentity endedProcess() {
    int gate[2];
    EXPECT_EQ(::pipe(gate), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        char byte = 0;
        ::close(gate[1]);
        (void)!::read(gate[0], &byte, 1);
        ::_exit(0);
    }
    ::close(gate[0]);
    const std::optional<share::ProcessIdentity> identity = share::ProcessIdentityOf(child);
    ::close(gate[1]);
    ::waitpid(child, nullptr, 0);
    EXPECT_TRUE(identity.has_value());
    return identity.value_or(share::ProcessIdentity{});
}

class ShareLifetime : public ShareFlow {
protected:
    // The pages of these windows belong to a process that has ended, as after a real restart.
    ShareLifetime() {
        journal_ = std::make_shared<share::CPageJournal>(journalFolder_ / "PagesToDelete.txt",
                                                         endedProcess());
    }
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

// A start deletes the pages of windows that have ended, never the page another window still shows.
TEST_F(ShareFlow, AStartLeavesThePageOfAWindowStillRunning) {
    click(u"btnLText");
    setLongText(QStringLiteral("still shown by the first window"));
    click(u"btnBuild");
    ASSERT_TRUE(waitForState(ShareState::Shared));
    const std::string name = dlg_->GetObjectName();
    {
        CMainDlg second;
        Prepare(second);
        ASSERT_TRUE(second.Create(nullptr, u"Zenku输入法 Glyphor"));
        ASSERT_TRUE(second.WaitForDeletions(std::chrono::seconds(30)));
        EXPECT_EQ(headStatus(name), 200);
        EXPECT_EQ(journal_->Names(), std::vector<std::string>{name});
    }
    EXPECT_EQ(HttpGet(dlg_->GetShareUrl()).status, 200);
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

// How the window looks in every mode and state: each text readable against what lies behind it
// (a contrast of at least 4.5:1, computed from the skin's colours as the window holds them in
// that state, hovered and pressed looks included), and a picture of each state. With
// GLYPHOR_GALLERY_DIR set, the pictures are kept there (tools/make_gallery.sh puts them under
// docs/gallery for the README).
class Look : public ShareFlow {
protected:
    void picture(const std::string& state) { testing::PictureState(*dlg_, state); }
    // Text as an input method commits it: inserted where the cursor is.
    void type(const char16_t* field, const QString& text) {
        if (auto* rich = dynamic_cast<skin::CRichEditUI*>(find<skin::CControlUI>(field))) {
            rich->GetTextEdit()->insertPlainText(text);
        } else {
            find<skin::CEditUI>(field)->GetLineEdit()->insert(text);
        }
    }
};

TEST_F(Look, EveryModeAndStateReadsClearly) {
    picture("short_empty");
    EXPECT_EQ(preview(), "请在左侧输入想要的文字");
    const QString sentence = QStringLiteral("扫一扫，把这段文字带到手机上。Glyphor 二维码");
    type(u"redSText", sentence);
    EXPECT_EQ(preview(), sentence.toStdString());
    picture("short_typed");
    // Keyboard focus on the preview shows its buttons, as the pointer does.
    find<skin::CControlUI>(u"aniImage")->SetFocus();
    QCoreApplication::processEvents();
    EXPECT_TRUE(visible(u"aniTran") && visible(u"btnSave"));
    picture("short_preview_focused");
    find<skin::CControlUI>(u"redSText")->SetFocus();
    QCoreApplication::processEvents(); // the buttons go once the focus has left them
    EXPECT_FALSE(visible(u"aniTran"));
    type(u"redSText", QString(140 - sentence.size(), QChar(u'满')));
    EXPECT_TRUE(visible(u"txtChangeTip"));
    picture("short_limit");

    click(u"btnVCard");
    picture("card_empty");
    type(u"editName", QStringLiteral("李雷"));
    type(u"editOrg", QStringLiteral("Zenku"));
    type(u"editTelWork", QStringLiteral("010-12345678"));
    type(u"editEmail", QStringLiteral("lilei@example.com"));
    EXPECT_NE(preview().value_or("").find("lilei@example.com"), std::string::npos);
    picture("card_filled");

    click(u"btnLText");
    picture("long_empty");
    setLongText(longText(3));
    picture("long_typed");
    notifyClick(u"btnBuild"); // no event loop in between: the upload is surely still on its way
    ASSERT_EQ(dlg_->GetShareState(), ShareState::Uploading);
    picture("long_uploading");
    ASSERT_TRUE(waitForState(ShareState::Shared));
    ASSERT_TRUE(waitForCountdown("02:59"));
    advance(2);
    ASSERT_TRUE(waitForCountdown("02:57"));
    EXPECT_EQ(preview(), dlg_->GetShareUrl());
    picture("long_shared");
    advance(177);
    ASSERT_TRUE(waitForCountdown("00:00"));
    advance(1);
    ASSERT_TRUE(waitForState(ShareState::TimedOut));
    EXPECT_TRUE(visible(u"txtTip1") && !visible(u"txtSec"));
    picture("long_timed_out");
    bucket_.uploadToNobody = true;
    click(u"btnRefresh");
    ASSERT_TRUE(QTest::qWaitFor([&] { return previewPicture() == "qrweberror.png"; }, 30000));
    EXPECT_TRUE(visible(u"txtShareError"));
    picture("long_failed");
    ASSERT_TRUE(deletionsDone());
}

} // namespace
} // namespace glyphor::ui
