/*
 * Decodes images from the program's resources into premultiplied QImages, keeps the two shared
 * skin images in function-local holders, and offers drawing helpers for high-density painting. A
 * CGdiPlusPngResource keeps the resource bytes only after a successful decode, so its image and
 * its bytes come and go together. DrawImagePiece clips a source rectangle to the image before
 * scaling it, and DeviceSurface with SmoothScaling lets drawing happen at device pixels.
 */
#include "ui/png_resource.h"

#include <cmath>

#include <QBuffer>
#include <QImageReader>
#include <QPaintDevice>
#include <QPainter>
#include <QtMath>

#include "platform/resources.h"

namespace orvex::ui {

CGdiPlusPngResource::CGdiPlusPngResource(int number, const char* type) {
    Load(number, type);
}

void CGdiPlusPngResource::Release() {
    m_image.reset();
    m_block.clear();
}

bool CGdiPlusPngResource::Load(int number, const char* type) {
    // Releasing first means a failed load leaves the holder empty rather than still holding the
    // previous image; a null type is looked up as an empty type.
    Release();
    auto bytes = FindResource(number, type ? type : "");
    if (bytes.empty()) {
        return false;
    }
    QByteArray block(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
    QBuffer stream(&block);
    stream.open(QIODevice::ReadOnly);
    QImageReader reader(&stream);
    // Orientation metadata in the data is not applied, so the image keeps the pixel layout stored
    // in the resource.
    reader.setAutoTransform(false);
    QImage decoded = reader.read();
    if (decoded.isNull()) {
        return false;
    }
    // Premultiplied is what every paint here blends with; converting once keeps paints cheap.
    m_image = std::make_unique<QImage>(decoded.convertToFormat(QImage::Format_ARGB32_Premultiplied));
    m_block = std::move(block);
    return true;
}

namespace {
CGdiPlusPngResource& Background() {
    static CGdiPlusPngResource image;
    return image;
}
CGdiPlusPngResource& BackgroundAlt() {
    static CGdiPlusPngResource image;
    return image;
}
}  // namespace

// Only the main background's result is returned; the companion is loaded too, but its outcome does
// not change the answer.
bool LoadSharedSkinImages() {
    bool ok = Background().Load(kBackgroundImage, "PNG");
    BackgroundAlt().Load(kBackgroundAltImage, "PNG");
    return ok;
}

const CGdiPlusPngResource& SharedBackground() {
    return Background();
}

const CGdiPlusPngResource& SharedBackgroundAlt() {
    return BackgroundAlt();
}

void ReleaseSharedSkinImages() {
    Background().Release();
    BackgroundAlt().Release();
}

void DrawImagePiece(QPainter& painter, const QRectF& target, const QImage& source, const QRectF& piece) {
    if (source.isNull() || piece.isEmpty() || target.isEmpty()) {
        return;
    }
    // Worked: piece (-10, 0, 20, 10) on a 100 x 100 image onto target (0, 0, 40, 20) scales by 2
    // both ways, clips to (0, 0, 10, 10) and lands at (20, 0, 20, 20), leaving the outside part's
    // share of the target undrawn.
    const QRectF clipped = piece.intersected(QRectF(source.rect()));
    if (clipped.isEmpty()) {
        return;
    }
    const double sx = target.width() / piece.width();
    const double sy = target.height() / piece.height();
    const QRectF to(target.left() + (clipped.left() - piece.left()) * sx,
                    target.top() + (clipped.top() - piece.top()) * sy, clipped.width() * sx,
                    clipped.height() * sy);
    painter.drawImage(to, source, clipped);
}

QImage DeviceSurface(const QPaintDevice& device, QSize size, QImage::Format format, const QColor& fill) {
    // A non-positive ratio counts as 1; rounding up keeps whole device pixels, so 101 x 50 window
    // pixels at 1.5 become 152 x 75.
    const qreal ratio = device.devicePixelRatioF() > 0 ? device.devicePixelRatioF() : 1.0;
    QImage surface(QSize(qCeil(size.width() * ratio), qCeil(size.height() * ratio)), format);
    // A null image, as from an empty size, comes back unfilled and without a ratio.
    if (surface.isNull()) {
        return surface;
    }
    surface.setDevicePixelRatio(ratio);
    surface.fill(fill);
    return surface;
}

void SmoothScaling(QPainter& painter) {
    const qreal ratio = painter.device() != nullptr ? painter.device()->devicePixelRatioF() : 1.0;
    SmoothScaling(painter, ratio);
}

void SmoothScaling(QPainter& painter, qreal ratio) {
    // At a whole ratio every source pixel becomes a block of device pixels, exactly as drawn at 1;
    // only a fractional ratio needs resampling, which would blur a whole one.
    painter.setRenderHint(QPainter::SmoothPixmapTransform, std::abs(ratio - std::round(ratio)) > 1e-6);
}

}  // namespace orvex::ui
