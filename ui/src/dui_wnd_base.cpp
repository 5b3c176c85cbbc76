#include "glyphor/ui/dui_wnd_base.h"

#include "glyphor/skin/window_system.h"
#include "glyphor/stats/log.h"

#include <QBackingStore>
#include <QGuiApplication>
#include <QPainter>
#include <QRegion>
#include <QSurfaceFormat>
#include <QWidget>
#include <QWindow>

namespace glyphor::ui {

// Draws the background picture over the whole window, nine-grid stretched, into a translucent
// surface so its alpha reaches the screen. It paints only when the system asks (shown, resized,
// uncovered) and keeps no backing store between times: the picture never changes, and a window
// grown by the shadow's margins would otherwise hold another window-sized image (1.6 MB at the
// main dialog's size) for the whole run.
class CLayeredWindow::Surface : public QWindow {
public:
    explicit Surface(const CLayeredWindow& owner)
        : owner_(owner) {
        setSurfaceType(QSurface::RasterSurface);
        // A tool window, so that it names its owner as the window it belongs to (the X11
        // transient-for hint), which keeps it with its owner in the window manager's eyes.
        setFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus |
                 Qt::WindowTransparentForInput | Qt::NoDropShadowWindowHint);
        QSurfaceFormat translucent = format();
        translucent.setAlphaBufferSize(8);
        setFormat(translucent);
        // What Qt::WA_ShowWithoutActivating sets on a widget's window.
        setProperty("_q_showWithoutActivating", true);
        setTitle(QStringLiteral("DuiLayeredWindow"));
    }

    void Repaint() {
        if (isExposed()) {
            paint();
        }
    }

protected:
    void exposeEvent(QExposeEvent*) override { Repaint(); }

private:
    void paint() {
        const QRect area(QPoint(0, 0), size());
        if (area.isEmpty()) {
            return;
        }
        QBackingStore store(this);
        store.resize(area.size());
        store.beginPaint(area);
        {
            QPainter painter(store.paintDevice());
            painter.setCompositionMode(QPainter::CompositionMode_Source);
            painter.fillRect(area, Qt::transparent);
            if (const skin::TImageInfo* image = owner_.image_.get()) {
                painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
                skin::CRenderEngine::DrawImage(painter, image->hBitmap, area, area,
                                               image->hBitmap.rect(), owner_.corners_,
                                               image->bAlpha);
            }
        }
        store.endPaint();
        store.flush(area);
    }

    const CLayeredWindow& owner_;
};

CLayeredWindow::CLayeredWindow(QMargins margins, skin::CDuiString image, QMargins corners)
    : margins_(margins)
    , imageName_(std::move(image))
    , image_(nullptr, &skin::CRenderEngine::FreeImage)
    , corners_(corners) {}

CLayeredWindow::~CLayeredWindow() = default;

QWindow* CLayeredWindow::GetWindow() const {
    return surface_.get();
}

QRect CLayeredWindow::TargetRect() const {
    if (owner_ == nullptr) {
        return {};
    }
    return owner_->GetWindowRect().marginsAdded(margins_);
}

bool CLayeredWindow::Create(skin::CWindowWnd* owner) {
    if (owner == nullptr || !owner->IsWindow()) {
        return false;
    }
    owner_ = owner;
    return true;
}

bool CLayeredWindow::Update() {
    if (owner_ == nullptr || owner_->GetWidget() == nullptr) {
        return false;
    }
    if (!surface_) {
        image_.reset(skin::CRenderEngine::LoadImageW(imageName_));
        surface_ = std::make_unique<Surface>(*this);
    }
    const QRect target = TargetRect();
    const bool resized = surface_->geometry().size() != target.size();
    surface_->setGeometry(target);
    if (resized || surface_->mask().isEmpty()) {
        // Only the margins: the window never lies under its companion, so whichever of the two
        // the window manager stacks higher (it keeps a transient window above its owner), the
        // window shows whole, and its shadow is drawn only where it can be seen.
        const QRect inner(QPoint(margins_.left(), margins_.top()), owner_->GetWindowRect().size());
        surface_->setMask(QRegion(QRect(QPoint(0, 0), target.size())).subtracted(inner));
    }
    if (!surface_->isVisible()) {
        // One entry in taskbars and window lists, the owner's: the companion belongs to it.
        surface_->setTransientParent(owner_->GetWidget()->windowHandle());
        skin::KeepOffTaskbar(surface_.get());
        surface_->show();
        // Newly mapped windows go on top; put the owner back above us, directly.
        owner_->GetWidget()->raise();
    } else if (resized) {
        surface_->Repaint();
    }
    return true;
}

void CLayeredWindow::Hide() {
    if (surface_) {
        surface_->hide();
    }
}

CDuiWndBase::CDuiWndBase() = default;

CDuiWndBase::~CDuiWndBase() {
    compositor_.reset();
    layered_.reset();
}

skin::LRESULT CDuiWndBase::ResponseDefaultKeyEvent(skin::WPARAM) {
    return 1;
}

skin::LRESULT CDuiWndBase::OnCreate(skin::UINT message, skin::WPARAM wParam, skin::LPARAM lParam,
                                    bool& handled) {
    const skin::LRESULT result = WindowImplBase::OnCreate(message, wParam, lParam, handled);
    if (result != 0 || !paintManager_.GetLayeredWindow()) {
        return result;
    }
    if (QGuiApplication::platformName().startsWith(QLatin1String("wayland"))) {
        // A Wayland window cannot place itself, so a companion could not follow the window;
        // the skin's own border frames it instead.
        stats::Log(stats::kLogNotice, "skin", "CDuiWndBase::OnCreate. no shadow on Wayland.");
        return result;
    }
    layered_ = std::make_unique<CLayeredWindow>(paintManager_.GetLayeredWindowOffset(),
                                                paintManager_.GetLayeredWindowBkImage(),
                                                paintManager_.GetLayeredWindowBkImageCorner());
    if (!layered_->Create(this)) {
        stats::Log(stats::kLogFailure, "skin", "CDuiWndBase::OnCreate. no layered window.");
        layered_.reset();
    }
    return 0;
}

skin::LRESULT CDuiWndBase::HandleCustomMessage(skin::UINT message, skin::WPARAM,
                                               skin::LPARAM lParam, bool& handled) {
    handled = false;
    if (message == skin::WM_WINDOWPOSCHANGED) {
        OnWindowPosChanged(*reinterpret_cast<const skin::WINDOWPOS*>(lParam));
    }
    return 0;
}

void CDuiWndBase::OnWindowPosChanged(const skin::WINDOWPOS& pos) {
    if (!layered_) {
        return;
    }
    if ((pos.flags & skin::SWP_HIDEWINDOW) != 0) {
        layered_->Hide();
    } else {
        UpdateCompanion();
    }
}

void CDuiWndBase::OnFirstFrame() {
    firstFrameShown_ = true;
    QWidget* window = GetWidget();
    if (layered_ && !compositor_ && window != nullptr) {
        compositor_ = std::make_unique<skin::CCompositorWatch>(window->windowHandle());
        compositor_->SetListener([this](bool) { UpdateCompanion(); });
    }
    UpdateCompanion();
}

bool CDuiWndBase::IsCompositing() const {
    return compositor_ != nullptr && compositor_->IsActive();
}

void CDuiWndBase::UpdateCompanion() {
    QWidget* window = GetWidget();
    if (!layered_ || !firstFrameShown_ || window == nullptr) {
        return;
    }
    // Without a compositor the companion's translucent pixels would reach the screen opaque, a
    // black frame round the window; the window's own border is all it has then.
    if (window->isVisible() && !window->isMinimized() && IsCompositing()) {
        layered_->Update();
    } else {
        layered_->Hide();
    }
}

} // namespace glyphor::ui
