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
#include <cmath>
#include <utility>
#include <vector>

#include "ui/png_resource.h"
#include "ui/window_front.h"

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
// rendered at device pixels (1.25, 1.5 or 2 per window pixel at those scales), where text and scaled
// images have pixels of their own; clipping works in window pixels, so a window pixel shows only when
// every device pixel it touches is off the key: a key-coloured device pixel never shows. At a
// fractional scale a device pixel may lie under two window pixels; it counts for both.
QRegion OffKeyRegion(const QImage& device, QSize logical, QRgb key, qreal ratio) {
    QImage bits(logical, QImage::Format_MonoLSB);
    bits.setColorCount(2);
    bits.setColor(0, qRgb(255, 255, 255));  // color0: outside
    bits.setColor(1, qRgb(0, 0, 0));        // color1: inside
    bits.fill(0);
    const QRgb keyPixel = 0xFF000000u | key;
    // The device pixels [first, last) under window pixel i along one axis.
    auto span = [ratio](int i, int limit) {
        const int first = std::min(limit, static_cast<int>(std::floor(i * ratio + 1e-6)));
        const int last = std::min(limit, static_cast<int>(std::ceil((i + 1) * ratio - 1e-6)));
        return std::pair<int, int>(first, std::max(first + 1, last));
    };
    // One row of device pixels at a time: which window columns it makes key.
    std::vector<std::pair<int, int>> columns(static_cast<std::size_t>(logical.width()));
    for (int x = 0; x < logical.width(); ++x) {
        columns[static_cast<std::size_t>(x)] = span(x, device.width());
    }
    for (int y = 0; y < logical.height(); ++y) {
        const auto [top, bottom] = span(y, device.height());
        uchar* out = bits.scanLine(y);
        for (int x = 0; x < logical.width(); ++x) {
            const auto [left, right] = columns[static_cast<std::size_t>(x)];
            bool off = true;
            for (int sy = top; off && sy < bottom && sy < device.height(); ++sy) {
                const auto* row = reinterpret_cast<const QRgb*>(device.constScanLine(sy));
                for (int sx = left; sx < right && sx < device.width(); ++sx) {
                    if ((row[sx] | 0xFF000000u) == keyPixel) {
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

double ShrinkToFit(QSizeF window, QSizeF available) {
    if (window.isEmpty() || available.isEmpty()) {
        return 1.0;
    }
    return std::min({1.0, available.width() / window.width(), available.height() / window.height()});
}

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
    // Started by the user: the window comes up in front with the keyboard, its first control
    // focused (a window manager would grant it; without one the focus is set directly).
    BringToFront(*this);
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
        // The surface lies over the whole of this window, inside it: one window for the desktop.
        m_standard->setGeometry(rect());
        m_standard->show();
        m_standard->raise();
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
            // "Topmost, then not topmost": brings the window to the front without pinning it.
            BringToFront(*this);
            setGeometry(place);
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
        // At a fractional scale the picture is resampled from its source pixels.
        SmoothScaling(painter, devicePixelRatioF());
        painter.drawImage(QRectF(QPointF(0, 0), QSizeF(size())), m_layered, QRectF(m_layered.rect()));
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
    // The surface is a child at (0, 0): it moves with this window by itself.
    QWidget::moveEvent(event);
}

void CTranslucentDialog::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (m_standard) {
        m_standard->setGeometry(rect());
    }
}

void CTranslucentDialog::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (m_standard && m_standard->result() == 0 && m_standard->isHidden()) {
        m_standard->setGeometry(rect());
        m_standard->show();
    }
}

void CTranslucentDialog::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
}

bool CTranslucentDialog::event(QEvent* event) {
    // Every repaint of the window, the surface or a control starts with this request to the
    // window, before anything is painted. Qt clips the surface's painting to its mask, so the mask
    // must take in the controls' new pixels first: a fill that grows past the old mask would
    // otherwise not be painted.
    if (event->type() == QEvent::UpdateRequest && m_standard && m_standard->isVisible() &&
        !m_standard->m_renderingMask) {
        m_standard->UpdateKeyMask();
        m_standard->m_maskFresh = true;
        const bool handled = QWidget::event(event);
        m_standard->m_maskFresh = false;
        return handled;
    }
    return QWidget::event(event);
}

void CTranslucentDialog::CloseFromSurface() {
    m_closingFromSurface = true;
    close();
    m_closingFromSurface = false;
}

void CTranslucentDialog::closeEvent(QCloseEvent* event) {
    // The window's close button in a task bar, Alt+F4, the window manager's close: the surface
    // decides, as for its own close button (the installer asks before it stops an installation).
    if (!m_closingFromSurface && m_standard && m_standard->result() == 0) {
        event->ignore();
        QMetaObject::invokeMethod(
            m_standard.get(), [surface = m_standard.get()] { surface->OnCloseRequest(); },
            Qt::QueuedConnection);
        return;
    }
    m_renderTimer.stop();
    QWidget::closeEvent(event);
    if (event->isAccepted()) {
        emit Closed();
    }
}

// ---------------------------------------------------------------------------------------------

CStandardDialog::CStandardDialog(int templateId, QRgb colourKey, CTranslucentDialog* parent)
    : QDialog(parent), m_templateId(templateId), m_colourKey(colourKey & 0xFFFFFFu), m_translucent(parent) {
    // A child of the background window, not a window of its own: the desktop sees one window, and
    // the surface's pixels reach the screen in the same buffer as the picture beneath, at whatever
    // scale the screen has.
    setWindowFlags(parent ? Qt::Widget : Qt::Window | Qt::FramelessWindowHint);
    setModal(false);
    setAttribute(Qt::WA_NoSystemBackground);
}

CStandardDialog::~CStandardDialog() = default;

bool CStandardDialog::OnInitDialog() {
    // The background window gives the surface its place and size from now on.
    setGeometry(0, 0, 0, 0);
    ScheduleKeyMask();
    return true;
}

void CStandardDialog::OnOK() {
    if (m_translucent) {
        m_translucent->CloseFromSurface();
    }
    QDialog::done(QDialog::Accepted);
}

void CStandardDialog::OnCancel() {
    if (m_translucent) {
        m_translucent->CloseFromSurface();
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
    // Without a background window the surface is a window itself and gets the request.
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
    const qreal ratio = devicePixelRatioF() > 0 ? devicePixelRatioF() : 1.0;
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
        opaque = OffKeyRegion(surface, size(), m_colourKey, ratio);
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
