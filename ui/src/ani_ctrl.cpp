#include "glyphor/ui/ani_ctrl.h"

#include "ani_ctrl_p.h"
#include "glyphor/image/animation.h"
#include "glyphor/platform/file_io.h"
#include "glyphor/platform/text.h"
#include "glyphor/skin/paint_manager.h"
#include "glyphor/stats/log.h"

#include <QPainter>
#include <QRegion>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>

namespace glyphor::ui {

namespace detail {

PictureKind sniffPicture(std::span<const std::uint8_t> bytes) {
    static constexpr std::uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (bytes.size() >= 4 && std::memcmp(bytes.data(), "GIF8", 4) == 0) {
        return PictureKind::Gif;
    }
    if (bytes.size() < 8 || std::memcmp(bytes.data(), kPngSignature, 8) != 0) {
        return PictureKind::Other;
    }
    // Animation control must come before the first image data; walk the chunks up to there.
    std::size_t offset = 8;
    while (offset + 8 <= bytes.size()) {
        const std::uint32_t length = (std::uint32_t{bytes[offset]} << 24) |
                                     (std::uint32_t{bytes[offset + 1]} << 16) |
                                     (std::uint32_t{bytes[offset + 2]} << 8) | bytes[offset + 3];
        const char* type = reinterpret_cast<const char*>(bytes.data() + offset + 4);
        if (std::memcmp(type, "acTL", 4) == 0) {
            return PictureKind::AnimatedPng;
        }
        if (std::memcmp(type, "IDAT", 4) == 0 || std::memcmp(type, "IEND", 4) == 0) {
            break;
        }
        // length + type + data + CRC; a length that runs past the end stops the walk.
        if (length > bytes.size()) {
            break;
        }
        offset += std::size_t{length} + 12;
    }
    return PictureKind::StillPng;
}

int playbackDelayMs(int fileDelayMs) {
    // Delays this short are almost always files that meant "as fast as you like"; browsers
    // show such frames for 100 ms, and so do we.
    return fileDelayMs <= 10 ? 100 : fileDelayMs;
}

} // namespace detail

namespace {

// No picture the skin shows comes near this; larger files are refused without being read.
constexpr std::size_t kMaxPictureFileBytes = 32 * 1024 * 1024;

// The gap as strtol read it, which skins were written against: white space and one sign may
// come before the digits, and a number past long's range counts as that range's end.
std::optional<long> readTimerGap(std::string_view text) {
    text = text.substr(0, text.find('\0'));
    text.remove_prefix(std::min(text.find_first_not_of(" \t\n\v\f\r"), text.size()));
    if (text.starts_with('+')) {
        text.remove_prefix(1);
    }
    if (const std::optional<long> value = platform::parseNumber<long>(text)) {
        return value;
    }
    const bool negative = text.starts_with('-');
    const std::string_view digits = text.substr(negative ? 1 : 0);
    if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos) {
        return negative ? std::numeric_limits<long>::min() : std::numeric_limits<long>::max();
    }
    return std::nullopt;
}

} // namespace

CAniCtrlUI::CAniCtrlUI() = default;

CAniCtrlUI::~CAniCtrlUI() {
    if (manager_ != nullptr) {
        manager_->KillTimer(this, kAnimationTimerId);
    }
}

void* CAniCtrlUI::GetInterface(std::u16string_view name) {
    if (skin::CDuiString(name).EqualsNoCase(u"AniCtrl")) {
        return this;
    }
    return skin::CContainerUI::GetInterface(name);
}

void CAniCtrlUI::SetVisible(bool visible) {
    skin::CContainerUI::SetVisible(visible);
}

void CAniCtrlUI::DoEvent(skin::TEventUI& event) {
    using skin::EventType;
    if (event.Type == EventType::Timer && event.wParam == kAnimationTimerId) {
        advance();
    } else if ((event.Type == EventType::MouseEnter || event.Type == EventType::MouseLeave) &&
               IsEnabled()) {
        if (manager_ != nullptr) {
            manager_->SendNotify(this,
                                 event.Type == EventType::MouseEnter ? skin::kNotifyMouseEnter
                                                                     : skin::kNotifyMouseLeave,
                                 event.wParam, event.lParam);
        }
        Invalidate();
    }
    skin::CContainerUI::DoEvent(event);
}

void CAniCtrlUI::SetAttribute(std::u16string_view name, std::u16string_view value) {
    const skin::CDuiString key(name);
    if (key.EqualsNoCase(u"TimerGap")) {
        const std::string text = skin::CDuiString(value).toUtf8();
        const std::optional<long> parsed = readTimerGap(text);
        const int gap = parsed ? static_cast<int>(std::clamp(*parsed, 0L, 60L * 60 * 1000)) : 0;
        if (gap > 0) {
            timerGapMs_ = gap;
            timerGapSet_ = true;
            if (animated_) {
                scheduleNextFrame();
            }
        } else {
            stats::Log(stats::kLogFailure, "AniCtrl", "bad TimerGap '%s'", text.c_str());
        }
    } else if (key.EqualsNoCase(u"AnimationImage")) {
        SetAnimationImage(skin::CDuiString(value));
    }
    skin::CContainerUI::SetAttribute(name, value);
}

int CAniCtrlUI::GetFrameDurationMs() const {
    if (timerGapSet_ || frames_.empty()) {
        return timerGapMs_;
    }
    return detail::playbackDelayMs(frames_[static_cast<std::size_t>(currentFrame_)].delayMs);
}

void CAniCtrlUI::stop() {
    if (manager_ != nullptr) {
        manager_->KillTimer(this, kAnimationTimerId);
    }
    frames_.clear();
    animated_ = false;
    currentFrame_ = 0;
    playsDone_ = 0;
    scheduledMs_ = 0;
}

void CAniCtrlUI::scheduleNextFrame() {
    const int duration = GetFrameDurationMs();
    // Restarting a running timer would stretch the frame, so only a change of length does.
    if (manager_ != nullptr &&
        (duration != scheduledMs_ || !manager_->HasTimer(this, kAnimationTimerId))) {
        manager_->SetTimer(this, kAnimationTimerId, static_cast<skin::UINT>(duration));
        scheduledMs_ = duration;
    }
}

void CAniCtrlUI::advance() {
    if (!animated_ || frames_.empty()) {
        return;
    }
    const int count = GetFrameCount();
    if (currentFrame_ + 1 >= count) {
        ++playsDone_;
        if (loopCount_ > 0 && playsDone_ >= loopCount_) {
            // Played as often as the file asks: stay on the last frame.
            manager_->KillTimer(this, kAnimationTimerId);
            return;
        }
    }
    currentFrame_ = (currentFrame_ + 1) % count;
    scheduleNextFrame();
    Invalidate();
}

void CAniCtrlUI::SetAnimationImage(const skin::CDuiString& path) {
    stop();
    Invalidate();
    if (path.IsEmpty()) {
        return;
    }
    const std::filesystem::path file = skin::CPaintManagerUI::ResolveResource(path);
    const Result<std::string> content = platform::readRegularFile(file, kMaxPictureFileBytes);
    if (!content) {
        stats::Log(stats::kLogFailure, "AniCtrl", "CAniCtrlUI::SetAnimationImage. %s",
                   content.error().message.c_str());
        return;
    }
    const std::span<const std::uint8_t> bytes(
        reinterpret_cast<const std::uint8_t*>(content->data()), content->size());
    const detail::PictureKind kind = detail::sniffPicture(bytes);
    if (kind == detail::PictureKind::StillPng || kind == detail::PictureKind::Other) {
        SetBkImage(skin::CDuiString::FromUtf8(file.string()));
        return;
    }
    auto animation =
        kind == detail::PictureKind::Gif ? image::decodeGif(bytes) : image::decodeApng(bytes);
    if (animation && animation->frames.empty()) {
        animation = makeError("no frames");
    }
    if (!animation) {
        // A damaged picture shows nothing rather than whatever was there before.
        stats::Log(stats::kLogFailure, "AniCtrl", "CAniCtrlUI::SetAnimationImage. %s: %s",
                   file.c_str(), animation.error().message.c_str());
        SetBkImage(skin::CDuiString());
        return;
    }
    const int width = animation->width;
    const int height = animation->height;
    frames_.reserve(animation->frames.size());
    for (image::Frame& decoded : animation->frames) {
        Frame frame;
        frame.delayMs = decoded.delayMs;
        if (decoded.pixels.size() ==
            static_cast<std::size_t>(width) * static_cast<std::size_t>(height)) {
            QImage canvas(width, height, QImage::Format_ARGB32);
            for (int y = 0; y < height; ++y) {
                std::memcpy(canvas.scanLine(y),
                            decoded.pixels.data() + static_cast<std::size_t>(y) * width,
                            static_cast<std::size_t>(width) * 4);
            }
            frame.image = canvas.convertToFormat(QImage::Format_ARGB32_Premultiplied);
        }
        // The decoded canvas is not needed once copied; free it before the next one is made.
        std::vector<std::uint32_t>().swap(decoded.pixels);
        frames_.push_back(std::move(frame));
    }
    loopCount_ = std::max(0, animation->loopCount);
    animated_ = true;
    scheduleNextFrame();
    Invalidate();
}

namespace {

qreal deviceRatio(const QPainter& painter) {
    return painter.device() != nullptr ? painter.device()->devicePixelRatioF() : 1;
}

} // namespace

void CAniCtrlUI::SetSymbolImage(QImage modules) {
    image_ = std::move(modules);
    Invalidate();
    // What the preview encodes is its name to a screen reader (free while none listens).
    NotifyAccessibleNameChanged();
}

QRectF CAniCtrlUI::GetSymbolRect(qreal devicePixelRatio) const {
    if (image_.isNull() || devicePixelRatio <= 0) {
        return {};
    }
    // Counted in screen pixels, so each module is a whole number of them.
    const QRect area = GetItemRect();
    const int n = image_.width();
    const int room =
        static_cast<int>(std::floor(std::min(area.width(), area.height()) * devicePixelRatio));
    const int module = std::max(1, room / (n + 2 * kSymbolMarginModules));
    const int side = n * module;
    const double left = std::round((area.width() * devicePixelRatio - side) / 2.0);
    const double top = std::round((area.height() * devicePixelRatio - side) / 2.0);
    return QRectF(left / devicePixelRatio, top / devicePixelRatio, side / devicePixelRatio,
                  side / devicePixelRatio);
}

QRect CAniCtrlUI::imageRect(qreal devicePixelRatio) const {
    // The whole pixels the symbol covers (all of them, at a whole scaling).
    const QRectF symbol = GetSymbolRect(devicePixelRatio);
    return QRect(QPoint(static_cast<int>(std::ceil(symbol.left())),
                        static_cast<int>(std::ceil(symbol.top()))),
                 QPoint(static_cast<int>(std::floor(symbol.right())) - 1,
                        static_cast<int>(std::floor(symbol.bottom())) - 1));
}

void CAniCtrlUI::PaintBkColor(QPainter& painter) {
    if (image_.isNull() || image_.hasAlphaChannel()) {
        skin::CContainerUI::PaintBkColor(painter);
        return;
    }
    painter.save();
    painter.setClipRegion(QRegion(GetItemRect()).subtracted(imageRect(deviceRatio(painter))),
                          Qt::IntersectClip);
    skin::CContainerUI::PaintBkColor(painter);
    painter.restore();
}

void CAniCtrlUI::PaintBkImage(QPainter& painter) {
    if (image_.isNull()) {
        skin::CContainerUI::PaintBkImage(painter);
        return;
    }
    // Whole screen pixels per module and no smoothing: modules stay crisp squares.
    painter.save();
    painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
    painter.drawImage(GetSymbolRect(deviceRatio(painter)), image_);
    painter.restore();
}

void CAniCtrlUI::PaintStatusImage(QPainter& painter) {
    if (!animated_) {
        skin::CContainerUI::PaintStatusImage(painter);
        return;
    }
    const Frame& frame = frames_[static_cast<std::size_t>(currentFrame_)];
    if (frame.image.isNull()) {
        return;
    }
    // Every frame is stretched over the whole control.
    skin::CRenderEngine::DrawImage(painter, frame.image, GetItemRect(), GetItemRect(),
                                   frame.image.rect(), QMargins(), true);
}

} // namespace glyphor::ui
