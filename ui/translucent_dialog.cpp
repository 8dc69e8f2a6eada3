#include "ui/translucent_dialog.h"

#include <QBitmap>
#include <QChildEvent>
#include <QCloseEvent>
#include <QEventLoop>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QTimer>
#include <QWindow>
#include <QtMath>
#include <algorithm>

#include "ui/png_resource.h"

namespace orvex::ui {

namespace {

// The region of pixels whose alpha is above zero: what the pointer may hit.
QRegion OpaqueRegion(const QImage& image) {
    QImage bits(image.size(), QImage::Format_MonoLSB);
    bits.setColorCount(2);
    bits.setColor(0, qRgb(255, 255, 255));  // color0: outside
    bits.setColor(1, qRgb(0, 0, 0));        // color1: inside
    bits.fill(0);
    const QImage argb = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < argb.height(); ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(argb.constScanLine(y));
        uchar* out = bits.scanLine(y);
        for (int x = 0; x < argb.width(); ++x) {
            if (qAlpha(row[x]) != 0) {
                out[x >> 3] |= static_cast<uchar>(1u << (x & 7));
            }
        }
    }
    return QRegion(QBitmap::fromImage(bits));
}

// The region of window pixels none of whose device pixels is in the key colour. The surface is
// rendered at device pixels (twice the window's at a scale of 2), where text and scaled images may
// differ from their look at one pixel per window pixel; the window system's mask is set in window
// pixels, so a window pixel shows only when every device pixel under it is off the key: a
// key-coloured device pixel never shows.
QRegion OffKeyRegion(const QImage& device, QSize logical, QRgb key) {
    QImage bits(logical, QImage::Format_MonoLSB);
    bits.setColorCount(2);
    bits.setColor(0, qRgb(255, 255, 255));  // color0: outside
    bits.setColor(1, qRgb(0, 0, 0));        // color1: inside
    bits.fill(0);
    const QRgb keyPixel = 0xFF000000u | key;
    const int scaleX = std::max(1, device.width() / std::max(1, logical.width()));
    const int scaleY = std::max(1, device.height() / std::max(1, logical.height()));
    for (int y = 0; y < logical.height(); ++y) {
        uchar* out = bits.scanLine(y);
        for (int x = 0; x < logical.width(); ++x) {
            bool off = true;
            for (int dy = 0; off && dy < scaleY; ++dy) {
                const int sy = y * scaleY + dy;
                if (sy >= device.height()) {
                    break;
                }
                const auto* row = reinterpret_cast<const QRgb*>(device.constScanLine(sy));
                for (int dx = 0; dx < scaleX; ++dx) {
                    const int sx = x * scaleX + dx;
                    if (sx < device.width() && (row[sx] | 0xFF000000u) == keyPixel) {
                        off = false;
                        break;
                    }
                }
            }
            if (off) {
                out[x >> 3] |= static_cast<uchar>(1u << (x & 7));
            }
        }
    }
    return QRegion(QBitmap::fromImage(bits));
}

}  // namespace

CTranslucentDialog::CTranslucentDialog(int templateId, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::FramelessWindowHint), m_templateId(templateId) {
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_NoSystemBackground);
}

CTranslucentDialog::~CTranslucentDialog() {
    m_renderTimer.stop();
    m_standard.reset();
    ReleaseSharedSkinImages();
}

bool CTranslucentDialog::Create() {
    if (m_created) {
        return false;
    }
    m_created = true;
    // Placement: the window is always the background image's size; frameless, so the outer size
    // is the image's own.
    const QSize imageSize = SharedBackground().Size();
    QPoint at = pos();
    if (m_centreFlag && !imageSize.isEmpty()) {
        QScreen* where = screen() ? screen() : QGuiApplication::primaryScreen();
        if (where) {
            const QRect work = where->availableGeometry();
            at = QPoint(work.left() + (work.width() - imageSize.width()) / 2,
                        work.top() + (work.height() - imageSize.height()) / 2);
        }
    }
    if (!imageSize.isEmpty()) {
        setGeometry(QRect(at, imageSize));
    } else {
        move(at);
    }
    return OnInitDialog();
}

int CTranslucentDialog::DoModal() {
    if (!Create()) {
        return -1;
    }
    show();
    QEventLoop loop;
    connect(this, &CTranslucentDialog::Closed, &loop, &QEventLoop::quit);
    loop.exec();
    return 0;
}

bool CTranslucentDialog::OnInitDialog() {
    EnsureLayered();
    InitTranslucentChildren();
    RenderLayered();
    m_standard = MakeStandardDialog();
    if (m_standard) {
        m_standard->OnInitDialog();
        // No move or size notification has happened yet: give the surface this window's place.
        m_standard->setGeometry(geometry());
        if (isVisible()) {
            m_standard->show();
            m_standard->raise();
        }
    }
    m_renderTimer.start(kRenderIntervalMs, this);
    return true;
}

void CTranslucentDialog::EnsureLayered() {
    if (!testAttribute(Qt::WA_TranslucentBackground)) {
        setAttribute(Qt::WA_TranslucentBackground);
    }
}

void CTranslucentDialog::RenderLayered() {
    update();
    const QImage* background = SharedBackground().Image();
    if (!background) {
        return;
    }
    EnsureLayered();
    QImage surface(background->size(), QImage::Format_ARGB32_Premultiplied);
    if (surface.isNull()) {
        return;  // no bitmap this time; the next tick tries again
    }
    surface.fill(Qt::transparent);
    {
        QPainter painter(&surface);
        painter.drawImage(QPoint(0, 0), *background);
    }
    m_layered = std::move(surface);
    if (size() != m_layered.size()) {
        resize(m_layered.size());
    }
    if (background->cacheKey() != m_shapeKey) {
        m_shapeKey = background->cacheKey();
        UpdateInputShape();
    }
}

void CTranslucentDialog::UpdateInputShape() {
    // Fully transparent pixels neither show nor take the pointer.
    QRegion shape = OpaqueRegion(m_layered);
    if (!shape.isEmpty()) {
        setMask(shape);
    }
}

long CTranslucentDialog::SendTranslucentMessage(int message, long wparam) {
    switch (message) {
        case WM_TRANSLUCENT_REFRESH:
            if (wparam != 1) {
                RenderLayered();
                EnsureLayered();
            }
            return 1;
        case WM_TRANSLUCENT_MINIMIZE:
            showMinimized();
            return 1;
        case WM_TRANSLUCENT_RESTORE: {
            const QRect place = geometry();
            showNormal();
            show();
            // "Topmost, then not topmost": brings the window to the front without pinning it.
            raise();
            activateWindow();
            setGeometry(place);
            if (m_standard) {
                m_standard->show();
                m_standard->raise();
            }
            return 1;
        }
        default:
            return 0;
    }
}

void CTranslucentDialog::PostTranslucentMessage(int message, long wparam) {
    QMetaObject::invokeMethod(
        this, [this, message, wparam] { SendTranslucentMessage(message, wparam); }, Qt::QueuedConnection);
}

void CTranslucentDialog::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.fillRect(rect(), Qt::transparent);
    if (!m_layered.isNull()) {
        painter.drawImage(QPoint(0, 0), m_layered);
    }
}

void CTranslucentDialog::timerEvent(QTimerEvent* event) {
    if (event->timerId() == m_renderTimer.timerId()) {
        RenderLayered();
        return;
    }
    QWidget::timerEvent(event);
}

void CTranslucentDialog::BeginDrag(const QPoint& globalPos) {
    RenderLayered();
    if (!m_dragFlag) {
        return;
    }
    // The window system's own move, as a press on a caption would start; where the platform has
    // none (offscreen, some Wayland shells), follow the pointer ourselves.
    QWindow* handle = windowHandle();
    if (handle && handle->startSystemMove()) {
        m_manualDrag = false;
        return;
    }
    m_manualDrag = true;
    m_dragOffset = globalPos - pos();
}

void CTranslucentDialog::PressFromSurface(const QPoint& globalPos) {
    BeginDrag(globalPos);
}

void CTranslucentDialog::MoveFromSurface(const QPoint& globalPos, Qt::MouseButtons buttons) {
    if (m_manualDrag && (buttons & Qt::LeftButton)) {
        move(globalPos - m_dragOffset);
    }
}

void CTranslucentDialog::ReleaseFromSurface() {
    m_manualDrag = false;
}

void CTranslucentDialog::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        BeginDrag(event->globalPosition().toPoint());
    }
    QWidget::mousePressEvent(event);
}

void CTranslucentDialog::mouseMoveEvent(QMouseEvent* event) {
    MoveFromSurface(event->globalPosition().toPoint(), event->buttons());
    QWidget::mouseMoveEvent(event);
}

void CTranslucentDialog::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        ReleaseFromSurface();
    }
    QWidget::mouseReleaseEvent(event);
}

void CTranslucentDialog::moveEvent(QMoveEvent* event) {
    QWidget::moveEvent(event);
    if (m_standard) {
        m_standard->move(pos());
    }
}

void CTranslucentDialog::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (m_standard) {
        m_standard->resize(size());
    }
}

void CTranslucentDialog::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The surface goes up after the background so that it stacks above it.
    if (m_standard && !m_standard->isVisible() && m_standard->result() == 0 &&
        !(windowState() & Qt::WindowMinimized)) {
        m_standard->setGeometry(geometry());
        m_standard->show();
        m_standard->raise();
        m_standard->activateWindow();
    }
}

void CTranslucentDialog::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::WindowStateChange && m_standard) {
        if (windowState() & Qt::WindowMinimized) {
            m_standard->hide();
        } else if (isVisible()) {
            m_standard->show();
            m_standard->raise();
        }
    }
    // This window holds no control: the keyboard belongs to the surface above it.
    if (event->type() == QEvent::ActivationChange && isActiveWindow() && m_standard &&
        m_standard->isVisible()) {
        m_standard->activateWindow();
    }
}

void CTranslucentDialog::closeEvent(QCloseEvent* event) {
    m_renderTimer.stop();
    if (m_standard && m_standard->isVisible()) {
        m_standard->hide();
    }
    QWidget::closeEvent(event);
    if (event->isAccepted()) {
        emit Closed();
    }
}

// ---------------------------------------------------------------------------------------------

CStandardDialog::CStandardDialog(int templateId, QRgb colourKey, CTranslucentDialog* parent)
    : QDialog(parent, Qt::Tool | Qt::FramelessWindowHint),
      m_templateId(templateId),
      m_colourKey(colourKey & 0xFFFFFFu),
      m_translucent(parent) {
    setModal(false);
    setAttribute(Qt::WA_NoSystemBackground);
}

CStandardDialog::~CStandardDialog() = default;

bool CStandardDialog::OnInitDialog() {
    // The background window gives the surface its place and size from now on.
    setGeometry(0, 0, 0, 0);
    // Tool window: no task-bar entry of its own.
    setWindowFlag(Qt::Tool, true);
    setWindowFlag(Qt::FramelessWindowHint, true);
    ScheduleKeyMask();
    return true;
}

void CStandardDialog::OnOK() {
    if (m_translucent) {
        m_translucent->close();
    }
    QDialog::done(QDialog::Accepted);
}

void CStandardDialog::OnCancel() {
    if (m_translucent) {
        m_translucent->close();
    }
    QDialog::done(QDialog::Rejected);
}

void CStandardDialog::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), QColor::fromRgb(m_colourKey));
    if (!m_renderingMask && !m_maskFresh) {
        ScheduleKeyMask();
    }
}

bool CStandardDialog::event(QEvent* event) {
    // Every repaint of the surface or of a control, update() and repaint() alike, starts with this
    // request, before anything is painted. Qt clips painting to the mask, so the mask must take in
    // the controls' new pixels first: a fill that grows past the old mask would otherwise not be
    // painted, and the window system would show what the buffer held there before.
    if (event->type() == QEvent::UpdateRequest && isVisible() && !m_renderingMask) {
        UpdateKeyMask();
        m_maskFresh = true;
        const bool handled = QDialog::event(event);
        m_maskFresh = false;
        return handled;
    }
    return QDialog::event(event);
}

void CStandardDialog::ScheduleKeyMask() {
    if (m_maskPending) {
        return;
    }
    m_maskPending = true;
    QTimer::singleShot(0, this, [this] {
        m_maskPending = false;
        UpdateKeyMask();
    });
}

void CStandardDialog::UpdateKeyMask() {
    if (size().isEmpty()) {
        return;
    }
    // Rendered at the device pixels the window system shows, where a scale above 1 draws text and
    // scaled images with pixels of their own.
    const qreal ratio = std::max<qreal>(1.0, devicePixelRatioF());
    const QSize devicePixels(qCeil(width() * ratio), qCeil(height() * ratio));
    QImage surface(devicePixels, QImage::Format_RGB32);
    surface.setDevicePixelRatio(ratio);
    surface.fill(QColor::fromRgb(m_colourKey));
    m_renderingMask = true;
    render(&surface, QPoint(), QRegion(),
           QWidget::DrawWindowBackground | QWidget::DrawChildren | QWidget::IgnoreMask);
    m_renderingMask = false;
    QRegion opaque;
    if (devicePixels == size()) {
        const QImage keyBits = surface.createMaskFromColor(0xFF000000u | m_colourKey, Qt::MaskInColor);
        opaque = QRegion(QBitmap::fromImage(keyBits));
    } else {
        opaque = OffKeyRegion(surface, size(), m_colourKey);
    }
    const bool hadMask = m_hasKeyMask;
    m_hasKeyMask = true;
    if (opaque == m_opaque && !mask().isEmpty()) {
        return;
    }
    // Pixels that join the mask were clipped away at their last paint: paint them now.
    const QRegion added = hadMask ? opaque - m_opaque : QRegion();
    m_opaque = opaque;
    // An empty mask would mean "no mask" (all opaque); keep a single pixel instead.
    setMask(opaque.isEmpty() ? QRegion(0, 0, 1, 1) : opaque);
    if (!added.isEmpty()) {
        RepaintJoined(added);
    }
}

void CStandardDialog::RepaintJoined(const QRegion& added) {
    // Each control under the new pixels repaints them itself: a repaint of the surface alone leaves
    // out the controls that paint every pixel of their own.
    update(added);
    for (QWidget* control : findChildren<QWidget*>()) {
        if (!control->isVisible()) {
            continue;
        }
        const QRegion part = added.translated(-control->mapTo(this, QPoint(0, 0))) & control->rect();
        if (!part.isEmpty()) {
            control->update(part);
        }
    }
}

bool CStandardDialog::IsTransparentAt(const QPoint& pos) const {
    if (!rect().contains(pos)) {
        return true;
    }
    return m_hasKeyMask && !m_opaque.contains(pos);
}

void CStandardDialog::mousePressEvent(QMouseEvent* event) {
    // The surface's own pixels are all key colour: a press here belongs to the background.
    if (event->button() == Qt::LeftButton && m_translucent) {
        m_translucent->PressFromSurface(event->globalPosition().toPoint());
    }
    QDialog::mousePressEvent(event);
}

void CStandardDialog::mouseMoveEvent(QMouseEvent* event) {
    if (m_translucent) {
        m_translucent->MoveFromSurface(event->globalPosition().toPoint(), event->buttons());
    }
    QDialog::mouseMoveEvent(event);
}

void CStandardDialog::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && m_translucent) {
        m_translucent->ReleaseFromSurface();
    }
    QDialog::mouseReleaseEvent(event);
}

void CStandardDialog::resizeEvent(QResizeEvent* event) {
    QDialog::resizeEvent(event);
    ScheduleKeyMask();
}

void CStandardDialog::Watch(QObject* object) {
    if (!object->isWidgetType()) {
        return;
    }
    object->installEventFilter(this);
    for (QObject* child : object->children()) {
        Watch(child);
    }
}

void CStandardDialog::childEvent(QChildEvent* event) {
    QDialog::childEvent(event);
    if (event->added()) {
        Watch(event->child());
    }
}

bool CStandardDialog::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
        case QEvent::ChildAdded:
            Watch(static_cast<QChildEvent*>(event)->child());
            break;
        case QEvent::Paint:
        case QEvent::Show:
        case QEvent::Hide:
        case QEvent::Move:
        case QEvent::Resize:
            if (!m_renderingMask && !m_maskFresh) {
                ScheduleKeyMask();
            }
            break;
        default:
            break;
    }
    return QDialog::eventFilter(watched, event);
}

}  // namespace orvex::ui
