/*
 * Tests CClockInst against a Time.ini in a temporary data folder, with a clock function that
 * returns now_ instead of the real time. The cases check that the [ClockCenter] Deviation value is
 * read at construction and subtracted from the current time. They also check that calibration
 * changes the deviation only when the clock and the reference differ by 120 seconds or more, and
 * that the file is written only on a change. The last test checks that Reload rereads the file
 * only after SetReloadEnabled.
 */
#include "config_files.h"
#include "glyphor/config/clock.h"

#include <gtest/gtest.h>

namespace glyphor::config {
namespace {
namespace fs = std::filesystem;
using platform::testing::readBytes;
using testing::ConfigFolderFixture;
using testing::windowsIni;

constexpr std::int64_t kNow = 1700000000;

class ClockTest : public ::testing::Test {
protected:
    ConfigFolderFixture files_;
    fs::path file_ = files_.data() / "Time.ini";
    std::int64_t now_ = kNow;

    CClockInst clock() {
        // The lambda reads now_ through this at each call, so changing now_ later moves the time
        // the subject sees.
        return CClockInst(file_, [this] { return now_; });
    }
};

TEST_F(ClockTest, CorrectedTimeUsesTheFilesDeviation) {
    struct Case {
        const char* what;
        std::u16string_view file; // empty: no file
        std::int32_t deviation;
    };
    const Case cases[] = {
        {"no file", u"", 0},
        {"thirty seconds ahead", u"[ClockCenter]\r\nDeviation=30\r\n", 30},
        {"behind", u"[ClockCenter]\r\nDeviation=-45\r\n", -45},
        {"not a number", u"[ClockCenter]\r\nDeviation=soon\r\n", 0},
        {"other section", u"[Clock]\r\nDeviation=30\r\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row removes the file first, so no row sees what an earlier row wrote.
        fs::remove(file_);
        if (!c.file.empty()) {
            files_.write(file_, c.file);
        }
        CClockInst subject = clock();
        EXPECT_EQ(subject.deviation(), c.deviation);
        std::int32_t time = 0;
        EXPECT_TRUE(subject.GetTime(time));
        // Example: with Deviation=30 the time is 1700000000 - 30 = 1699999970. A missing,
        // non-numeric or misplaced value gives 0 and the plain time.
        EXPECT_EQ(time, kNow - c.deviation);
    }
}

TEST_F(ClockTest, Calibration) {
    struct Case {
        const char* what;
        std::int64_t reference; // against kNow
        bool result;
        bool changed;
        std::int32_t deviation;
    };
    // Each row starts from a deviation of 0.
    const Case cases[] = {
        {"reference 0", 0, false, false, 0},
        {"negative reference", -5, false, false, 0},
        {"clock 119 s ahead still agrees", kNow - 119, true, false, 0},
        {"clock 119 s behind still agrees", kNow + 119, true, false, 0},
        {"clock 120 s ahead", kNow - 120, true, true, 120},
        {"clock 120 s behind", kNow + 120, true, true, -120},
        {"clock a day ahead", kNow - 86400, true, true, 86400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(file_);
        // A reference of kNow - 120 means the clock runs 120 s ahead, which becomes a deviation of
        // +120. A reference of 0 or below is refused.
        CClockInst subject = clock();
        // Starting from the opposite of the expected flag shows that the call really set it.
        bool changed = !c.changed;
        EXPECT_EQ(subject.CalibrateTimeDeviation(static_cast<std::int32_t>(c.reference), &changed),
                  c.result);
        EXPECT_EQ(changed, c.changed);
        EXPECT_EQ(subject.deviation(), c.deviation);
        EXPECT_EQ(fs::exists(file_), c.changed) << "the file is written only on a change";
    }
    CClockInst subject = clock();
    // A null changed pointer makes the call fail, even for a reference that agrees with the clock.
    EXPECT_FALSE(subject.CalibrateTimeDeviation(kNow, nullptr));
}

TEST_F(ClockTest, CalibratingTwiceWritesOnce) {
    CClockInst subject = clock();
    bool changed = false;
    ASSERT_TRUE(subject.CalibrateTimeDeviation(kNow - 300, &changed));
    EXPECT_TRUE(changed);
    EXPECT_EQ(readBytes(file_), windowsIni(u"[ClockCenter]\r\nDeviation=300\r\n"));
    std::int32_t time = 0;
    subject.GetTime(time);
    EXPECT_EQ(time, kNow - 300);

    // With the file gone, calibrating to the same offset again must leave it gone, which shows
    // that nothing is written without a change.
    fs::remove(file_);
    ASSERT_TRUE(subject.CalibrateTimeDeviation(kNow - 300, &changed));
    EXPECT_FALSE(changed);
    EXPECT_FALSE(fs::exists(file_));

    // A failed write keeps the new deviation in memory.
    fs::create_directories(file_);
    ASSERT_TRUE(subject.CalibrateTimeDeviation(kNow + 500, &changed));
    EXPECT_TRUE(changed);
    EXPECT_EQ(subject.deviation(), -500);
    EXPECT_FALSE(subject.FlushConfigFile());
}

TEST_F(ClockTest, ReloadReadsTheFileOnlyWhenEnabled) {
    files_.write(file_, u"[ClockCenter]\r\nDeviation=10\r\n");
    CClockInst subject = clock();
    files_.write(file_, u"[ClockCenter]\r\nDeviation=20\r\n");
    EXPECT_TRUE(subject.Reload());
    EXPECT_EQ(subject.deviation(), 10) << "reload is off at first";
    EXPECT_TRUE(subject.SetReloadEnabled(1));
    EXPECT_TRUE(subject.Reload());
    EXPECT_EQ(subject.deviation(), 20);
    fs::remove(file_);
    EXPECT_TRUE(subject.Reload());
    EXPECT_EQ(subject.deviation(), 20) << "a missing file changes nothing";
}

} // namespace
} // namespace glyphor::config
