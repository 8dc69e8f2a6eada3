/*
 * Draws the busy spinner one frame at a time with QPainter as alpha-only coverage, turns each
 * pixel's coverage into an index on a 255-step ramp from matte to gold, and writes the frames with
 * WriteGif. It then decodes the file with QImageReader and checks every pixel against the indices
 * it wrote. The result is true only when the file is written, every pixel decodes as written and
 * exactly sixteen frames come back. Palette entry 0 is both the matte colour and the transparent
 * index given to WriteGif.
 */
#include "tools/skin-gen/skin_draw.h"

#include <QImageReader>
#include <array>
#include <cmath>
#include <cstdio>
#include <vector>

#include "tools/skin-gen/gif_writer.h"

namespace orvex::skin {

// The busy animation: a ring of twelve dots turning once in sixteen frames, gold on a dark matte
// (GIF transparency is all or nothing, so edges blend towards the window's dark plate).
bool WriteBusyGif(const QString& path) {
    constexpr int kSize = 37;
    constexpr int kFrames = 16;
    const QColor matte(16, 12, 22);
    const QColor gold(255, 204, 110);
    std::array<std::uint32_t, 256> palette{};
    palette[0] = qRgb(matte.red(), matte.green(), matte.blue());
    // Entries 1 to 255 ramp linearly, with index 1 at the matte itself (t = 0) and index 255 at
    // full gold (t = 1); index 128 gives t = 127/254 = 0.5, so red = 16 + 239 * 0.5 = 135.
    for (int i = 1; i < 256; ++i) {
        const double t = (i - 1) / 254.0;
        palette[static_cast<std::size_t>(i)] = qRgb(int(matte.red() + (gold.red() - matte.red()) * t),
                                                    int(matte.green() + (gold.green() - matte.green()) * t),
                                                    int(matte.blue() + (gold.blue() - matte.blue()) * t));
    }
    std::vector<orvex::skin::GifFrame> frames;
    for (int f = 0; f < kFrames; ++f) {
        QImage coverage(kSize, kSize, QImage::Format_ARGB32_Premultiplied);
        coverage.fill(Qt::transparent);
        {
            QPainter p(&coverage);
            p.setRenderHint(QPainter::Antialiasing);
            p.setPen(Qt::NoPen);
            // The head moves 1/16 of a turn per frame, so a seventeenth frame would match the
            // first and the loop repeats without a jump.
            const double head = f * 2 * M_PI / kFrames;
            for (int d = 0; d < 12; ++d) {
                // Dot d trails the head by d twelfths of a turn, and its strength falls from 1 to
                // 1/12, so both opacity and radius (3.4 down to 2.3) fade along the tail.
                const double a = head - d * 2 * M_PI / 12;
                const double strength = 1.0 - d / 12.0;
                // The ring is centred in the 37-pixel square; radius 13 plus the largest dot's 3.4
                // reaches 34.9, inside the image.
                const QPointF c(18.5 + 13 * std::cos(a), 18.5 + 13 * std::sin(a));
                p.setBrush(QColor(255, 255, 255, int(255 * strength)));
                p.drawEllipse(c, 2.2 + 1.2 * strength, 2.2 + 1.2 * strength);
            }
        }
        orvex::skin::GifFrame frame;
        frame.delayHundredths = 10;
        frame.indices.resize(kSize * kSize);
        for (int y = 0; y < kSize; ++y) {
            for (int x = 0; x < kSize; ++x) {
                // Only alpha is read, because the white brush makes alpha equal to the dot's
                // coverage; the palette supplies the colour.
                const int a = qAlpha(coverage.pixel(x, y));
                frame.indices[static_cast<std::size_t>(y * kSize + x)] =
                    a < 24 ? 0 : static_cast<std::uint8_t>(1 + a * 254 / 255);
            }
        }
        frames.push_back(std::move(frame));
    }
    if (!orvex::skin::WriteGif(path.toStdString(), kSize, kSize, palette, frames, 0)) {
        return false;
    }
    // Read it back: the writer's output must decode to the frames it was given.
    QImageReader reader(path, "gif");
    int decoded = 0;
    // read() returns a null image after the last frame or on a decode failure, which ends the
    // loop.
    for (QImage image = reader.read(); !image.isNull(); image = reader.read()) {
        const auto& want = frames[static_cast<std::size_t>(decoded)].indices;
        const QImage rgb = image.convertToFormat(QImage::Format_ARGB32);
        for (int i = 0; i < kSize * kSize; ++i) {
            const QRgb got = rgb.pixel(i % kSize, i / kSize);
            const std::uint8_t w = want[static_cast<std::size_t>(i)];
            // Index 0 must come back fully transparent; any other index must match its palette
            // entry's RGB exactly, with alpha ignored.
            const bool ok = w == 0 ? qAlpha(got) == 0 : (got & 0xFFFFFF) == (palette[w] & 0xFFFFFF);
            if (!ok) {
                std::fprintf(stderr, "busy.gif frame %d pixel %d does not decode as written\n", decoded, i);
                return false;
            }
        }
        ++decoded;
    }
    // A file that decodes to fewer frames than were written also fails.
    return decoded == kFrames;
}

}  // namespace orvex::skin
