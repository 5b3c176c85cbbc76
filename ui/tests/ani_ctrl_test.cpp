/*
 * Tests CAniCtrlUI, the skin control that plays animated PNG and GIF files, inside a real window
 * built from a small skin. Each test writes solid-colour frames, assembles them into animations
 * with external tools and loads one into a control. It then steps the control by sending it the
 * animation timer event directly and checks the colour drawn at the control's centre by grabbing
 * the window. Timer state is read back from the paint manager, so a test also sees when the
 * control starts or stops its timer. Damaged and unreadable files must leave no picture or the old
 * background, and the format sniffing helper is tested on its own.
 */
#include "ani_ctrl_p.h"
#include "byte_files.h"
#include "ui_test_support.h"

#include <QTest>
#include <QWindow>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <zlib.h>

namespace glyphor::ui {
namespace {

using testing::ResourceFolder;
using testing::TestWindow;

constexpr QRgb kRed = 0xFFFF0000;
constexpr QRgb kLime = 0xFF00FF00;
constexpr QRgb kBlue = 0xFF0000FF;
constexpr QRgb kGrey = 0xFF808080; // the window behind the controls

// Three controls side by side: a plain one, one whose TimerGap is 250, and one whose still
// background start.png is blue, the same colour as the last frame.
constexpr char kSkin[] = R"(<Window size="160,80">
  <Container name="root" bkcolor="#FF808080">
    <AniCtrl name="ani" pos="10,10,50,40" />
    <AniCtrl name="gapped" pos="60,10,100,40" TimerGap="250" />
    <AniCtrl name="still" pos="110,10,150,40" bkimage="start.png" />
  </Container>
</Window>)";

class AniCtrl : public ::testing::Test {
protected:
    void SetUp() override {
        testing::app();
        // The skin file has to exist before Create loads it.
        folder_.write("ani.xml", kSkin);
        folder_.solid("red.png", "#FF0000");
        folder_.solid("lime.png", "#00FF00");
        folder_.solid("blue.png", "#0000FF");
        folder_.solid("start.png", "#0000FF");
        // Three frames, 1/5 s each (apngasm's delay is numerator and denominator).
        ASSERT_TRUE(folder_.apng("anim.png", {"red.png", "lime.png", "blue.png"}, {"1", "5"}));
        ASSERT_TRUE(window_.Create(nullptr, u"AniCtrl test"));
        window_.ShowWindow(true);
        // The pixel checks need the window shown and exposed before they grab it.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.GetWidget()));
        ani_ = window_.find<CAniCtrlUI>(u"ani");
        ASSERT_NE(ani_, nullptr);
    }

    std::string apng() const { return (folder_ / "anim.png").string(); }
    std::string red() const { return (folder_ / "red.png").string(); }
    std::string lime() const { return (folder_ / "lime.png").string(); }
    std::string blue() const { return (folder_ / "blue.png").string(); }

    // The colour in the middle of a control, read back from the window's pixels.
    QRgb shown(CAniCtrlUI* control) {
        // The item rect is taken in the control's own widget coordinates and mapped into the top
        // widget, because the grab is of the whole window.
        const QPoint centre =
            control->GetWidget()->mapTo(window_.GetWidget(), control->GetItemRect().center());
        return window_.GetWidget()->grab().toImage().pixel(centre);
    }
    void tick(CAniCtrlUI* control) {
        // Sending the timer event by hand advances one frame per call without waiting on real
        // time, which keeps the frame checks deterministic.
        skin::TEventUI event;
        event.Type = skin::EventType::Timer;
        event.wParam = CAniCtrlUI::kAnimationTimerId;
        control->Event(event);
    }
    bool timerRuns(CAniCtrlUI* control) {
        return window_.GetPaintManager().HasTimer(control, CAniCtrlUI::kAnimationTimerId);
    }
    skin::CDuiString path(const std::string& file) {
        return skin::CDuiString::FromUtf8((folder_ / file).string());
    }

    ResourceFolder folder_;
    TestWindow window_{u"ani.xml"};
    CAniCtrlUI* ani_ = nullptr;
};

TEST_F(AniCtrl, PlaysAnApngFrameByFrameAndWrapsAround) {
    ani_->SetAnimationImage(skin::CDuiString::FromUtf8(apng()));
    ASSERT_TRUE(ani_->IsAnimated());
    EXPECT_EQ(ani_->GetFrameCount(), 3);
    EXPECT_TRUE(timerRuns(ani_));
    // apngasm's delay of 1/5 s gives 200 ms a frame.
    EXPECT_EQ(ani_->GetFrameDurationMs(), 200);
    // Five ticks over three frames: 0, 1, 2, then back to 0 and 1, which shows the wrap.
    const QRgb expected[] = {kRed, kLime, kBlue, kRed, kLime};
    for (QRgb colour : expected) {
        SCOPED_TRACE(::testing::Message() << "frame " << ani_->GetCurrentFrame());
        EXPECT_EQ(shown(ani_), colour);
        tick(ani_);
    }
}

TEST_F(AniCtrl, PlaysAGifWithItsOwnDelaysUnlessTimerGapIsSet) {
    // ImageMagick's -delay is in hundredths of a second and applies to the frames after it.
    ASSERT_TRUE(
        testing::run(GLYPHOR_CONVERT, {"-delay", "10", red(), "-delay", "50", lime(), "-delay", "0",
                                       blue(), "-loop", "0", (folder_ / "anim.gif").string()}));
    struct Step {
        QRgb colour;
        int durationMs;
    };
    // A zero delay plays at 100 ms, as browsers do.
    const Step steps[] = {{kRed, 100}, {kLime, 500}, {kBlue, 100}, {kRed, 100}};
    ani_->SetAnimationImage(path("anim.gif"));
    ASSERT_TRUE(ani_->IsAnimated());
    for (const auto& step : steps) {
        SCOPED_TRACE(::testing::Message() << "frame " << ani_->GetCurrentFrame());
        EXPECT_EQ(shown(ani_), step.colour);
        EXPECT_EQ(ani_->GetFrameDurationMs(), step.durationMs);
        // Each frame's delay becomes the paint manager's timer interval and is checked before the
        // tick that leaves the frame: 10, 50 and 0 hundredths give 100, 500 and 100 ms.
        EXPECT_EQ(window_.GetPaintManager().GetTimerInterval(ani_, CAniCtrlUI::kAnimationTimerId),
                  step.durationMs);
        tick(ani_);
    }

    auto* gapped = window_.find<CAniCtrlUI>(u"gapped");
    gapped->SetAnimationImage(path("anim.gif"));
    // TimerGap overrides every frame's own delay, the 500 ms frame included.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(gapped->GetFrameDurationMs(), 250);
        EXPECT_EQ(window_.GetPaintManager().GetTimerInterval(gapped, CAniCtrlUI::kAnimationTimerId),
                  250);
        tick(gapped);
    }
}

TEST_F(AniCtrl, TheTimerDrivesPlayback) {
    // A 5 ms gap lets the real timer reach the last frame quickly; qWaitFor keeps processing
    // events for up to 5 s while it waits.
    ani_->SetAttribute(u"TimerGap", u"5");
    ani_->SetAnimationImage(skin::CDuiString::FromUtf8(apng()));
    EXPECT_TRUE(QTest::qWaitFor([&] { return ani_->GetCurrentFrame() == 2; }, 5000));

    // A one-frame GIF is still an animation: the timer keeps repainting it.
    ASSERT_TRUE(testing::run(GLYPHOR_CONVERT, {lime(), (folder_ / "one.gif").string()}));
    ani_->SetAnimationImage(path("one.gif"));
    EXPECT_TRUE(ani_->IsAnimated());
    EXPECT_TRUE(timerRuns(ani_));
    EXPECT_EQ(shown(ani_), kLime);
}

TEST_F(AniCtrl, StopsOnTheLastFrameAfterTheFilesPlays) {
    // "-l2" is passed to apngasm for a file that plays twice, as the comment on the sixth tick
    // below relies on.
    ASSERT_TRUE(folder_.apng("twice.png", {"red.png", "lime.png", "blue.png"}, {"1", "5", "-l2"}));
    ani_->SetAnimationImage(path("twice.png"));
    // From frame 0, five ticks run 1, 2, then 0, 1, 2 of the second play, and the timer is still
    // running after each.
    for (int i = 0; i < 5; ++i) {
        tick(ani_);
        EXPECT_TRUE(timerRuns(ani_));
    }
    EXPECT_EQ(ani_->GetCurrentFrame(), 2);
    tick(ani_); // the end of the second play
    EXPECT_FALSE(timerRuns(ani_));
    tick(ani_);
    EXPECT_EQ(ani_->GetCurrentFrame(), 2);
    EXPECT_EQ(shown(ani_), kBlue);
}

TEST_F(AniCtrl, ShowsOtherPicturesAsAStillBackground) {
    auto* still = window_.find<CAniCtrlUI>(u"still");
    EXPECT_EQ(shown(still), kBlue);
    // A plain PNG becomes a still picture with no timer.
    still->SetAnimationImage(path("red.png"));
    EXPECT_FALSE(still->IsAnimated());
    EXPECT_FALSE(timerRuns(still));
    EXPECT_EQ(shown(still), kRed);
    // The still picture is read through the skin, so a reload shows a file changed on disk.
    folder_.solid("red.png", "#00FF00");
    window_.GetPaintManager().ReloadSkin();
    EXPECT_EQ(shown(still), kLime);
}

TEST_F(AniCtrl, ANewAnimationReplacesTheRunningOneAndAnEmptyNameStopsIt) {
    ani_->SetAnimationImage(skin::CDuiString::FromUtf8(apng()));
    // After one tick the first animation sits on frame 1; the new file must restart at frame 0
    // with its own frame count.
    tick(ani_);
    ASSERT_TRUE(testing::run(GLYPHOR_CONVERT, {blue(), lime(), (folder_ / "two.gif").string()}));
    ani_->SetAnimationImage(path("two.gif"));
    EXPECT_EQ(ani_->GetFrameCount(), 2);
    EXPECT_EQ(ani_->GetCurrentFrame(), 0);
    EXPECT_EQ(shown(ani_), kBlue);

    ani_->SetAnimationImage(u"");
    EXPECT_FALSE(ani_->IsAnimated());
    EXPECT_FALSE(timerRuns(ani_));
    // The ani control has no background image of its own, so the grey of the container behind it
    // shows.
    EXPECT_EQ(shown(ani_), kGrey);
}

// A copy of bytes with the PNG chunk of that type given new data and a correct CRC.
std::string replaceChunk(const std::string& png, const char* type, const std::string& data) {
    // Skips the 8-byte PNG signature. Each chunk is a 4-byte big-endian length, a 4-byte type, the
    // data and a 4-byte CRC, hence the 12 bytes of framing.
    std::size_t offset = 8;
    while (offset + 12 <= png.size()) {
        const auto at = [&](std::size_t i) { return static_cast<unsigned char>(png[i]); };
        const std::size_t length = (std::size_t{at(offset)} << 24) | (at(offset + 1) << 16) |
                                   (at(offset + 2) << 8) | at(offset + 3);
        if (png.compare(offset + 4, 4, type) == 0) {
            std::string chunk = std::string(type, 4) + data;
            // The CRC covers the type and the data but not the length, as PNG requires.
            uLong crc = crc32(0, reinterpret_cast<const Bytef*>(chunk.data()),
                              static_cast<uInt>(chunk.size()));
            std::string out = png.substr(0, offset);
            for (int shift : {24, 16, 8, 0}) {
                out.push_back(static_cast<char>((data.size() >> shift) & 0xFF));
            }
            out += chunk;
            for (int shift : {24, 16, 8, 0}) {
                out.push_back(static_cast<char>((crc >> shift) & 0xFF));
            }
            // Skips the old chunk, its 12 framing bytes plus its old data length, and keeps the
            // rest of the file.
            return out + png.substr(offset + 12 + length);
        }
        offset += length + 12;
    }
    // With no chunk of that type, the bytes come back unchanged.
    return png;
}

TEST_F(AniCtrl, DamagedPicturesShowNothingAndNeverCrash) {
    const std::string good = platform::testing::readText(apng());
    ASSERT_GT(good.size(), 100u);
    ASSERT_TRUE(testing::run(GLYPHOR_CONVERT, {red(), lime(), (folder_ / "two.gif").string()}));
    const std::string gif = platform::testing::readText(folder_ / "two.gif");
    // IHDR data: width, height (big-endian), depth 8, colour type 6, no interlace.
    const std::string huge("\x00\x01\x00\x00\x00\x01\x00\x00\x08\x06\x00\x00\x00", 13);
    // acTL data: no frames, play forever.
    const std::string noFrames(8, '\0');

    struct Case {
        const char* name;
        std::string bytes;
    };
    std::vector<Case> cases = {
        {"empty", ""},
        {"signature only", good.substr(0, 8)},
        {"huge canvas", replaceChunk(good, "IHDR", huge)},
        {"zero frames", replaceChunk(good, "acTL", noFrames)},
        {"gif header only", gif.substr(0, 13)},
        {"gif garbage", "GIF89a" + std::string(200, '\x5A')},
    };
    // Cut the animation inside every chunk but the last.
    for (std::size_t offset = 8; offset + 12 < good.size();) {
        const auto at = [&](std::size_t i) { return static_cast<unsigned char>(good[i]); };
        const std::size_t length = (std::size_t{at(offset)} << 24) | (at(offset + 1) << 16) |
                                   (at(offset + 2) << 8) | at(offset + 3);
        // Keeps the length, the type and half the data of the chunk at offset, so each case ends
        // partway through a different chunk.
        cases.push_back({"cut in a chunk", good.substr(0, offset + 8 + length / 2)});
        offset += length + 12;
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.name << ", " << c.bytes.size() << " bytes");
        // Every case starts from a playing animation, so a refused file must also stop the old
        // timer and drop its frames.
        ani_->SetAnimationImage(skin::CDuiString::FromUtf8(apng()));
        ASSERT_TRUE(ani_->IsAnimated());
        folder_.write("bad.png", c.bytes);
        ani_->SetAnimationImage(path("bad.png"));
        // Either outcome passes: the file is refused outright, or it is accepted with the frames
        // before the damage intact.
        if (!ani_->IsAnimated()) {
            EXPECT_FALSE(timerRuns(ani_));
            EXPECT_EQ(shown(ani_), kGrey);
            continue;
        }
        // Damage late in the file keeps the frames before it; from the damaged frame on,
        // nothing is painted.
        const QRgb intact[] = {kRed, kLime, kBlue};
        bool damaged = false;
        ASSERT_EQ(ani_->GetFrameCount(), 3);
        for (QRgb colour : intact) {
            const QRgb seen = shown(ani_);
            // Once a grey frame is seen, every later frame must be grey too.
            damaged = damaged || seen == kGrey;
            EXPECT_EQ(seen, damaged ? kGrey : colour);
            tick(ani_);
        }
    }
}

// Missing, or not a file to read: a FIFO is refused at once rather than waited on, and a file
// larger than any picture is refused by its size.
TEST_F(AniCtrl, AFileItCannotReadKeepsTheBackgroundItHad) {
    namespace fs = std::filesystem;
    testing::FifoTrap fifo(folder_ / "fifo.gif");
    // The FIFO is reached both directly and through a symlink whose name carries a picture's
    // extension.
    fs::create_symlink(folder_ / "fifo.gif", folder_ / "to-fifo.png");
    fs::create_directory(folder_ / "folder.gif");
    folder_.write("huge.gif", "GIF89a");
    // 32u << 20 is 33554432, so the file is 33554433 bytes, one past 32 MiB.
    fs::resize_file(folder_ / "huge.gif", (32u << 20) + 1);
    auto* still = window_.find<CAniCtrlUI>(u"still");
    for (const char* name : {"nowhere.gif", "fifo.gif", "to-fifo.png", "folder.gif", "huge.gif"}) {
        SCOPED_TRACE(name);
        still->SetAnimationImage(path(name));
        EXPECT_FALSE(still->IsAnimated());
        // Every refused file leaves start.png's blue showing.
        EXPECT_EQ(shown(still), kBlue);
    }
    EXPECT_FALSE(fifo.released()) << "the control waited for a writer on the FIFO";
}

TEST_F(AniCtrl, ReportsPointerEnterAndLeaveOnlyWhileEnabled) {
    QWindow* handle = window_.GetWidget()->windowHandle();
    const QPoint inside =
        ani_->GetWidget()->mapTo(window_.GetWidget(), ani_->GetItemRect().center());
    const QPoint outside(5, 75);
    // The pointer may start anywhere (tests before this one leave it where they moved it), and
    // Qt drops a move to where it already is: two moves make sure the window sees one.
    QTest::mouseMove(handle, outside + QPoint(1, 1));
    QTest::mouseMove(handle, outside);
    // Only the notifications from the pass below are counted.
    window_.notifications.clear();
    QTest::mouseMove(handle, inside);
    QTest::mouseMove(handle, outside);
    // One pass in and out gives exactly one enter and one leave.
    EXPECT_EQ(window_.count(skin::kNotifyMouseEnter, ani_), 1);
    EXPECT_EQ(window_.count(skin::kNotifyMouseLeave, ani_), 1);

    // While disabled, a second pass adds no notification, so both counts stay at one.
    ani_->SetEnabled(false);
    QTest::mouseMove(handle, inside);
    QTest::mouseMove(handle, outside);
    EXPECT_EQ(window_.count(skin::kNotifyMouseEnter, ani_), 1);
    EXPECT_EQ(window_.count(skin::kNotifyMouseLeave, ani_), 1);
}

TEST(PictureSniffing, TellsAnimatedPngsFromStillOnes) {
    testing::app();
    ResourceFolder folder;
    folder.solid("a.png", "#FF0000");
    folder.solid("b.png", "#00FF00");
    ASSERT_TRUE(folder.apng("anim.png", {"a.png", "b.png"}, {}));
    struct Case {
        const char* file;
        detail::PictureKind kind;
    };
    const Case cases[] = {{"anim.png", detail::PictureKind::AnimatedPng},
                          {"a.png", detail::PictureKind::StillPng}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string bytes = platform::testing::readText(folder / c.file);
        // The span is built from the file's bytes, so sniffing works from the contents alone and
        // not from the file name.
        EXPECT_EQ(detail::sniffPicture(
                      {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}),
                  c.kind);
    }
    // The six signature bytes alone are enough to be reported as a GIF.
    const std::uint8_t gif[] = {'G', 'I', 'F', '8', '9', 'a'};
    EXPECT_EQ(detail::sniffPicture(gif), detail::PictureKind::Gif);
    const std::uint8_t bmp[] = {'B', 'M', 0, 0};
    // A BMP signature is reported as Other, not refused.
    EXPECT_EQ(detail::sniffPicture(bmp), detail::PictureKind::Other);
}

} // namespace
} // namespace glyphor::ui
