// The symbol beyond the window: copied to the clipboard, dragged into another program; the
// keyboard's commands; and what a screen reader hears about the preview.
#include "glyphor/platform/file_io.h"
#include "glyphor/platform/folders.h"
#include "glyphor/share/share_page.h"
#include "glyphor/skin/edit.h"
#include "glyphor/skin/label.h"
#include "glyphor/stats/log.h"
#include "glyphor/ui/ani_ctrl.h"
#include "glyphor/ui/main_dlg.h"
#include "glyphor/ui/symbol_formats.h"
#include "symbol_transfer_p.h"

#include <QApplication>
#include <QClipboard>
#include <QCursor>
#include <QDrag>
#include <QFont>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QImage>
#include <QKeyEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QShortcut>
#include <QTimer>
#include <QUrl>
#include <QWidget>
#include <system_error>

namespace glyphor::ui {
namespace {

using skin::CDuiString;

constexpr const char* kModule = "Glyphor";
constexpr char kPngMime[] = "image/png";
// How much of a long text the preview's spoken name quotes.
constexpr int kSpokenCharacters = 60;

// The files dragged out wait here until the receiver has copied them; each drag clears out the
// ones before it.
std::filesystem::path dragFolder() {
    return platform::userCacheHome() / "Zenku" / "Glyphor" / "drag";
}

void clearDragFolder(const std::filesystem::path& folder) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("Zenku_Glyphkit_", 0) == 0 && entry.path().extension() == ".png" &&
            entry.is_regular_file(error)) {
            std::filesystem::remove(entry.path(), error);
        }
    }
}

} // namespace

namespace detail {

SymbolTransferHooks::SymbolTransferHooks(Actions actions, skin::CPaintManagerUI& manager,
                                         skin::CControlUI* copyButton)
    : actions_(std::move(actions))
    , manager_(manager)
    , copyButton_(copyButton) {
    manager_.AddNotifier(this);
}

SymbolTransferHooks::~SymbolTransferHooks() {
    manager_.RemoveNotifier(this);
}

void SymbolTransferHooks::WatchFocusLoss(QWidget* widget) {
    widget->installEventFilter(this);
}

void SymbolTransferHooks::WatchDrags(QWidget* widget) {
    widget->installEventFilter(this);
}

void SymbolTransferHooks::WatchDialogs(QWidget* window) {
    window->installEventFilter(this);
}

void SymbolTransferHooks::WatchFocus(QWidget* widget) {
    focusWidget_ = widget;
    widget->installEventFilter(this);
}

void SymbolTransferHooks::Notify(skin::TNotifyUI& msg) {
    if (copyButton_ != nullptr && msg.pSender == copyButton_ &&
        msg.sType == CDuiString(skin::kNotifyClick)) {
        (void)actions_.copy();
    }
}

bool SymbolTransferHooks::eventFilter(QObject* watched, QEvent* event) {
    auto* widget = qobject_cast<QWidget*>(watched);
    switch (event->type()) {
    case QEvent::MouseButtonPress: {
        const auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() == Qt::LeftButton) {
            pressedOn_ = widget;
            pressedAt_ = mouse->globalPosition().toPoint();
        }
        break;
    }
    case QEvent::MouseMove: {
        const auto* mouse = static_cast<QMouseEvent*>(event);
        if (pressedOn_ == widget && (mouse->buttons() & Qt::LeftButton) &&
            (mouse->globalPosition().toPoint() - pressedAt_).manhattanLength() >=
                QApplication::startDragDistance()) {
            pressedOn_ = nullptr;
            actions_.drag(widget);
            return true;
        }
        break;
    }
    case QEvent::MouseButtonRelease:
        pressedOn_ = nullptr;
        break;
    case QEvent::KeyPress:
        if (widget == focusWidget_ && static_cast<QKeyEvent*>(event)->matches(QKeySequence::Copy)) {
            (void)actions_.copy();
            return true;
        }
        break;
    case QEvent::FocusIn:
        if (widget == focusWidget_) {
            actions_.previewFocused(true);
        }
        break;
    case QEvent::FocusOut:
        actions_.previewFocused(false);
        break;
    case QEvent::WindowUnblocked:
        if (widget != nullptr && widget->isWindow()) {
            actions_.dialogClosed();
        }
        break;
    default:
        break;
    }
    return false;
}

} // namespace detail

bool CMainDlg::SymbolOnPreview() const {
    // Short text and cards always show their symbol (or placeholder's); long text only while
    // its page is shared, as its address.
    return !InLongTextMode() || GetShareState() == ShareState::Shared;
}

QMimeData* CMainDlg::SymbolMimeData(bool withText) const {
    const Result<std::string> png =
        qr_export::renderPng(qr_export::ModuleMatrix::fromEncoder(*encoder_), kTransferPicture);
    if (!png) {
        stats::Log(stats::kLogFailure, kModule, "no picture of the symbol: %s",
                   png.error().message.c_str());
        return nullptr;
    }
    auto* data = new QMimeData;
    const QByteArray bytes = QByteArray::fromStdString(*png);
    data->setData(QString::fromLatin1(kPngMime), bytes);
    // Programs that want another picture format get one converted from this.
    data->setImageData(QImage::fromData(bytes, "PNG"));
    if (withText) {
        const std::span<const std::uint8_t> encoded = encoder_->Data();
        data->setText(QString::fromUtf8(reinterpret_cast<const char*>(encoded.data()),
                                        static_cast<qsizetype>(encoded.size())));
    }
    return data;
}

bool CMainDlg::CopySymbol() {
    if (!SymbolOnPreview()) {
        return false;
    }
    QMimeData* data = SymbolMimeData(true);
    if (data == nullptr) {
        return false;
    }
    QGuiApplication::clipboard()->setMimeData(data);
    Confirm(QStringLiteral("已复制"));
    return true;
}

void CMainDlg::DragSymbol(QWidget* source) {
    if (!SymbolOnPreview()) {
        return;
    }
    // Only the picture: a receiver that takes text would otherwise take the text instead.
    QMimeData* data = SymbolMimeData(false);
    if (data == nullptr) {
        return;
    }
    // File managers take files, so the picture is also offered as one, named as saved pictures.
    const std::filesystem::path folder = dragFolder();
    if (Result<void> made = platform::createFolders(folder); made) {
        clearDragFolder(folder);
        const std::filesystem::path file = folder / (share::SavedSymbolName(localNow_()) + ".png");
        const QByteArray bytes = data->data(QString::fromLatin1(kPngMime));
        const Result<void> written = platform::replaceFileAtomically(
            file, std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())),
            platform::Durability::NoFlush, 0600);
        if (written) {
            data->setUrls({QUrl::fromLocalFile(QString::fromStdString(file.string()))});
        } else {
            stats::Log(stats::kLogFailure, kModule, "the dragged picture has no file: %s",
                       written.error().message.c_str());
        }
    }
    auto* drag = new QDrag(source);
    drag->setMimeData(data);
    const QImage image = qvariant_cast<QImage>(data->imageData());
    drag->setPixmap(QPixmap::fromImage(image.scaled(96, 96, Qt::KeepAspectRatio)));
    drag->exec(Qt::CopyAction);
}

CDuiString CMainDlg::PreviewDescription() const {
    if (SymbolOnPreview()) {
        const std::span<const std::uint8_t> encoded = encoder_->Data();
        QString text = QString::fromUtf8(reinterpret_cast<const char*>(encoded.data()),
                                         static_cast<qsizetype>(encoded.size()));
        if (InLongTextMode()) {
            return CDuiString(QStringLiteral("QR code: ") + text);
        }
        text.replace(QLatin1Char('\n'), QLatin1Char(' '));
        if (text.size() > kSpokenCharacters) {
            text = text.left(kSpokenCharacters) + QChar(0x2026);
        }
        return CDuiString(QStringLiteral("QR code: ") + text);
    }
    switch (GetShareState()) {
    case ShareState::Uploading:
        return CDuiString(u"正在上传长文本，稍候显示二维码");
    case ShareState::TimedOut:
        return CDuiString(u"二维码已过期，网页已删除");
    case ShareState::Failed:
        return CDuiString(u"上传失败，没有生成二维码：") +
               CDuiString::FromUtf8(share::DescribeShareFailure(share_->LastFailure()));
    case ShareState::Idle:
    case ShareState::Shared:
        break;
    }
    return CDuiString(u"输入长文本后，按“生成二维码”");
}

void CMainDlg::ShowOverlay(bool shown) {
    aniTran_->SetVisible(shown);
    btnSave_->SetVisible(shown);
}

void CMainDlg::OnPreviewFocus(bool focused) {
    if (focused) {
        // Keyboard users reach the save and copy buttons the pointer finds on hover.
        if (!InLongTextMode()) {
            ShowOverlay(true);
        }
        return;
    }
    // Leaving the preview for its own buttons keeps them; anywhere else hides them, unless the
    // pointer still rests on them. Asked once the focus has arrived, unless the window is going
    // (its widgets lose the focus as they are deleted). A dialog of ours takes the focus only
    // while it is open; the window judges again when it closes.
    QWidget* window = GetWidget();
    if (window == nullptr) {
        return;
    }
    QTimer::singleShot(0, window, [this] {
        if (QApplication::activeModalWidget() != nullptr) {
            return;
        }
        QWidget* overlay = aniTran_->GetWidget();
        QWidget* focus = QApplication::focusWidget();
        const bool inside = focus != nullptr &&
                            (focus == aniImage_->GetFocusWidget() || overlay->isAncestorOf(focus));
        if (!inside && !overlay->underMouse()) {
            ShowOverlay(false);
        }
    });
}

void CMainDlg::OnOverlayLeft() {
    // A modal dialog opening sends the window's widgets a leave although the pointer has not
    // moved; hiding the overlay then (and showing it again as the pointer seemed to come back)
    // left it without its save button after a save started with the pointer.
    if (QApplication::activeModalWidget() != nullptr) {
        return;
    }
    ShowOverlay(false);
}

void CMainDlg::OnDialogClosed() {
    if (InLongTextMode() || !aniImage_->IsVisible()) {
        return;
    }
    QWidget* preview = aniImage_->GetWidget();
    const bool pointerOver = preview->rect().contains(preview->mapFromGlobal(QCursor::pos()));
    // The focus the window gives back when it is active again (activation comes later).
    QWidget* focus = GetWidget()->focusWidget();
    const bool focusInside = focus != nullptr && (focus == aniImage_->GetFocusWidget() ||
                                                  aniTran_->GetWidget()->isAncestorOf(focus));
    ShowOverlay(pointerOver || focusInside);
}

void CMainDlg::Confirm(const QString& text) {
    QWidget* label = txtConfirm_->GetWidget();
    QFont font = label->font();
    font.setPixelSize(txtConfirm_->GetFontSize());
    // A long file name loses its middle rather than its end, which tells the format. The room
    // is the line's width less the skin's padding, 8 pixels a side.
    const int room = label->width() - 16;
    txtConfirm_->SetText(
        skin::CDuiString(QFontMetrics(font).elidedText(text, Qt::ElideMiddle, room)));
    txtConfirm_->SetVisible(true);
    if (confirmTimer_ == nullptr) {
        confirmTimer_ = new QTimer(GetWidget());
        confirmTimer_->setSingleShot(true);
        QObject::connect(confirmTimer_, &QTimer::timeout, GetWidget(),
                         [this] { txtConfirm_->SetVisible(false); });
    }
    confirmTimer_->start(kConfirmationMs);
}

void CMainDlg::SetupKeyboardAndTransfer() {
    skin::CControlUI* copyButton = paintManager_.FindControl(u"btnCopy");
    transferHooks_ = std::make_unique<detail::SymbolTransferHooks>(
        detail::SymbolTransferHooks::Actions{
            [this] { return CopySymbol(); }, [this](QWidget* from) { DragSymbol(from); },
            [this](bool focused) { OnPreviewFocus(focused); }, [this] { OnDialogClosed(); }},
        paintManager_, copyButton);
    transferHooks_->WatchDialogs(GetWidget());
    transferHooks_->WatchDrags(aniImage_->GetWidget());
    transferHooks_->WatchDrags(aniTran_->GetWidget());
    transferHooks_->WatchFocus(aniImage_->GetWidget());
    for (skin::CControlUI* button : {static_cast<skin::CControlUI*>(btnSave_), copyButton}) {
        if (button != nullptr) {
            transferHooks_->WatchFocusLoss(button->GetWidget());
        }
    }
    aniImage_->SetTabStop(true);
    aniImage_->SetAccessibleNameProvider([this] { return PreviewDescription(); });
    // The window opens ready for typing.
    redSText_->SetFocus();

    // Shortcuts act as the buttons they stand for, so they count and behave alike.
    QWidget* window = GetWidget();
    auto shortcut = [window](const QKeySequence& keys, std::function<void()> act) {
        auto* made = new QShortcut(keys, window);
        made->setContext(Qt::WindowShortcut);
        QObject::connect(made, &QShortcut::activated, window, std::move(act));
    };
    auto click = [this](skin::CControlUI* button) {
        paintManager_.SendNotify(button, skin::kNotifyClick);
    };
    struct Mode {
        int key;
        skin::CButtonUI* tab;
        skin::CControlUI* field; // where typing starts
    };
    const Mode modes[] = {{Qt::Key_1, btnSText_, redSText_},
                          {Qt::Key_2, btnVCard_, cardFields_.front()},
                          {Qt::Key_3, btnLText_, redLText_}};
    for (const Mode& mode : modes) {
        shortcut(QKeySequence(Qt::CTRL | mode.key), [mode, click] {
            if (mode.tab->IsEnabled()) {
                click(mode.tab);
            }
            mode.field->SetFocus();
        });
    }
    shortcut(QKeySequence::Save, [this, click] {
        if (!InLongTextMode()) {
            click(btnSave_);
        }
    });
    shortcut(QKeySequence::Open, [this, click] {
        if (InLongTextMode() && btnImpTxt_->IsVisible() && btnImpTxt_->IsEnabled()) {
            click(btnImpTxt_);
        }
    });
}

} // namespace glyphor::ui
