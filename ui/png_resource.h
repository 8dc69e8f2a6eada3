// Images decoded from the program's own resources, and the skin's shared background images.
#pragma once

#include <QByteArray>
#include <QImage>
#include <QRectF>
#include <memory>

class QPainter;
class QPaintDevice;

namespace orvex::ui {

// Owns one decoded image or nothing.
class CGdiPlusPng {
public:
    CGdiPlusPng() = default;
    virtual ~CGdiPlusPng() = default;
    CGdiPlusPng(const CGdiPlusPng&) = delete;
    CGdiPlusPng& operator=(const CGdiPlusPng&) = delete;

    // Null when nothing is decoded.
    const QImage* Image() const { return m_image ? m_image.get() : nullptr; }
    bool IsLoaded() const { return m_image != nullptr; }
    QSize Size() const { return m_image ? m_image->size() : QSize(); }

protected:
    std::unique_ptr<QImage> m_image;
};

// An image decoded from the resource (number, type); the copy of the resource's bytes it was
// decoded from lives exactly as long as the image (an animation decodes its frames from it).
class CGdiPlusPngResource : public CGdiPlusPng {
public:
    CGdiPlusPngResource() = default;
    // Loads at once; IsLoaded() tells whether that worked.
    CGdiPlusPngResource(int number, const char* type);
    ~CGdiPlusPngResource() override = default;

    // Drops what was held, then decodes the resource. Resource types in use: "PNG" and "GIF".
    // False (and nothing held) for a missing, empty or undecodable resource.
    bool Load(int number, const char* type);
    void Release();

    const QByteArray& Bytes() const { return m_block; }

private:
    QByteArray m_block;
};

// The two skin images the application loads once at start-up: the window's background ("PNG" 6038,
// 1,357 x 719 with alpha) and its companion ("PNG" 6039). UI thread only.
inline constexpr int kBackgroundImage = 6038;
inline constexpr int kBackgroundAltImage = 6039;
bool LoadSharedSkinImages();
// The background; an empty holder when it is not loaded.
const CGdiPlusPngResource& SharedBackground();
const CGdiPlusPngResource& SharedBackgroundAlt();
// The translucent window releases the images when it is destroyed.
void ReleaseSharedSkinImages();

// Draws the part of `source` inside `piece` (image coordinates) scaled onto `target`; the parts of
// `piece` that lie outside the image draw nothing, the way the imaging layer clips a source rectangle.
void DrawImagePiece(QPainter& painter, const QRectF& target, const QImage& source, const QRectF& piece);

// An off-screen image of `size` window pixels for drawing onto `device`, made at the device's own
// pixels (1.5 per window pixel at a scale of 1.5) and filled with `fill`. Whatever is drawn on it is
// resampled once, from the source image, with smooth filtering; copied back with
// drawImage(QPoint(0, 0), ...) it lands pixel for pixel.
QImage DeviceSurface(const QPaintDevice& device, QSize size, QImage::Format format, const QColor& fill);
// A painter on such a surface with smooth image scaling on where the surface's device-pixel ratio is
// fractional; at a whole ratio images are enlarged pixel for pixel, as at 1.
void SmoothScaling(QPainter& painter);
// The same for a painter whose device is drawn at the given ratio.
void SmoothScaling(QPainter& painter, qreal ratio);

}  // namespace orvex::ui
