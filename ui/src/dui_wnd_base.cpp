#include "glyphor/ui/dui_wnd_base.h"

#include "glyphor/stats/log.h"

#include <QPaintEvent>
#include <QPainter>
#include <QWidget>

namespace glyphor::ui {

// Draws the background picture over the whole window, nine-grid stretched, into a translucent
// surface so its alpha reaches the screen.
class CLayeredWindow::Surface : public QWidget {
public:
    explicit Surface(const CLayeredWindow& owner)
        : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus |
                               Qt::WindowTransparentForInput | Qt::NoDropShadowWindowHint)
        , owner_(owner) {
        setAttribute(Qt::WA_TranslucentBackground);
        setAttribute(Qt::WA_ShowWithoutActivating);
        setAttribute(Qt::WA_NoSystemBackground);
        setFocusPolicy(Qt::NoFocus);
        setWindowTitle(QStringLiteral("DuiLayeredWindow"));
        setEnabled(false);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        painter.fillRect(rect(), Qt::transparent);
        const skin::TImageInfo* image = owner_.image_.get();
        if (image == nullptr) {
            return;
        }
        painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
        skin::CRenderEngine::DrawImage(painter, image->hBitmap, rect(), rect(),
                                       image->hBitmap.rect(), owner_.corners_, image->bAlpha);
    }

private:
    const CLayeredWindow& owner_;
};

CLayeredWindow::CLayeredWindow(QMargins margins, skin::CDuiString image, QMargins corners)
    : margins_(margins)
    , imageName_(std::move(image))
    , image_(nullptr, &skin::CRenderEngine::FreeImage)
    , corners_(corners) {}

CLayeredWindow::~CLayeredWindow() = default;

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
    if (!widget_) {
        image_.reset(skin::CRenderEngine::LoadImageW(imageName_));
        widget_ = std::make_unique<Surface>(*this);
    }
    widget_->setGeometry(TargetRect());
    if (!widget_->isVisible()) {
        widget_->show();
        // Newly mapped windows go on top; put the owner back above us, directly.
        owner_->GetWidget()->raise();
    }
    widget_->update();
    return true;
}

void CLayeredWindow::Hide() {
    if (widget_) {
        widget_->hide();
    }
}

CDuiWndBase::CDuiWndBase() = default;

CDuiWndBase::~CDuiWndBase() {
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
    } else if (firstFrameShown_) {
        layered_->Update();
    }
}

void CDuiWndBase::OnFirstFrame() {
    firstFrameShown_ = true;
    QWidget* window = GetWidget();
    if (layered_ && window != nullptr && window->isVisible() && !window->isMinimized()) {
        layered_->Update();
    }
}

} // namespace glyphor::ui
