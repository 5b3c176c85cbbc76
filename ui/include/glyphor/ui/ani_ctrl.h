#pragma once

#include "glyphor/skin/container.h"

#include <QImage>
#include <vector>

namespace glyphor::ui {

// A container that shows a still picture (its background image) or an animated PNG or GIF,
// stepping through the frames on a control timer. It also reports pointer enter and leave as
// "mouseenter" and "mouseleave" while enabled, which the dialog's hover effects rely on.
// The skin makes it for the class name "AniCtrl". Window thread only.
class CAniCtrlUI : public skin::CContainerUI {
public:
    static constexpr skin::UINT kAnimationTimerId = 185;
    static constexpr int kDefaultTimerGapMs = 100;

    CAniCtrlUI();
    ~CAniCtrlUI() override;

    skin::CDuiString GetClass() const override { return u"AniCtrlUI"; }
    void* GetInterface(std::u16string_view name) override;
    void SetVisible(bool visible = true) override;
    void DoEvent(skin::TEventUI& event) override;
    // "TimerGap" (milliseconds, every frame lasts that long whatever the file says) and
    // "AnimationImage" (a file; a name without a folder resolves in the resource folder); every
    // pair is also handed to the container.
    void SetAttribute(std::u16string_view name, std::u16string_view value) override;
    // Around a picture held in memory only: the picture covers the rest.
    void PaintBkColor(QPainter& painter) override;
    void PaintBkImage(QPainter& painter) override;
    void PaintStatusImage(QPainter& painter) override;

    // Shows a symbol held in memory instead of the background picture: one picture pixel per
    // module, dark black and light white. The control keeps its whole area, so the pointer is
    // over it wherever the symbol is drawn, and only this control is repainted. Each module becomes
    // a square of the largest whole number of screen pixels that leaves a light margin of
    // kSymbolMarginModules modules all round inside the control, centred on whole screen pixels, so
    // that at any display scaling every module is sharp and of one size. A null image brings the
    // background picture back.
    void SetSymbolImage(QImage modules);
    static constexpr int kSymbolMarginModules = 4;
    const QImage& GetImage() const { return image_; }
    // Where SetSymbolImage's symbol lies in the control, in device-independent pixels, at a
    // scaling of devicePixelRatio screen pixels to one such pixel; empty without a symbol.
    QRectF GetSymbolRect(qreal devicePixelRatio) const;

    // Stops any running animation and shows the file: an animated PNG (one with animation
    // control) or a GIF plays; any other picture becomes the still background. An empty path or
    // a file that cannot be read leaves the control with no animation and its background as it
    // was; a file that is damaged shows nothing. Problems are logged, never thrown.
    void SetAnimationImage(const skin::CDuiString& path);

    bool IsAnimated() const { return animated_; }
    int GetFrameCount() const { return static_cast<int>(frames_.size()); }
    int GetCurrentFrame() const { return currentFrame_; }
    // How long the current frame stays, in milliseconds.
    int GetFrameDurationMs() const;

private:
    struct Frame {
        QImage image; // premultiplied, the whole canvas
        int delayMs = 0;
    };

    void stop();
    void scheduleNextFrame();
    // Where the picture held in memory is drawn (the whole pixels a symbol covers), at a
    // scaling of devicePixelRatio screen pixels to a pixel.
    QRect imageRect(qreal devicePixelRatio) const;
    void advance();

    bool animated_ = false;
    int timerGapMs_ = kDefaultTimerGapMs;
    bool timerGapSet_ = false; // "TimerGap" given: it wins over the file's delays
    std::vector<Frame> frames_;
    int currentFrame_ = 0;
    int loopCount_ = 0; // plays before stopping on the last frame; 0 = forever
    int playsDone_ = 0;
    int scheduledMs_ = 0;
    QImage image_; // the symbol, one pixel a module; null for none
};

} // namespace glyphor::ui
