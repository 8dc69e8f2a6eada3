// The window's images: the background (a castle on a ridge at dusk or at night), the agreement
// panel and the icon.
#include "tools/skin-gen/skin_draw.h"

#include <QLinearGradient>
#include <QRadialGradient>
#include <cmath>
#include <vector>

namespace orvex::skin {

namespace {

// A ridge line by midpoint displacement: heights for x = 0, step, 2*step, ...
std::vector<double> Ridge(Rng& rng, int points, double base, double amplitude, double roughness) {
    // Every height starts at base, and the two ends get only half the amplitude. Each pass then
    // sets the midpoints between points already fixed to their average plus noise, and the noise
    // shrinks after every pass. With 257 points the steps run 256, 128, …, 2: first i = 128 from
    // ends 0 and 256, then 64 and 192, and last every odd index from its two neighbours. Each call
    // draws 257 numbers from rng.
    std::vector<double> y(static_cast<std::size_t>(points), base);
    y.front() = base + rng.Range(-amplitude, amplitude) * 0.5;
    y.back() = base + rng.Range(-amplitude, amplitude) * 0.5;
    double spread = amplitude;
    for (int step = points - 1; step > 1; step /= 2) {
        for (int i = step / 2; i < points - 1; i += step) {
            const int a = i - step / 2;
            // The clamp keeps b inside the vector when the count is not a power of two plus one.
            const int b = std::min(points - 1, i + step / 2);
            y[static_cast<std::size_t>(i)] =
                (y[static_cast<std::size_t>(a)] + y[static_cast<std::size_t>(b)]) / 2 +
                rng.Range(-spread, spread);
        }
        // With amplitude 110 and roughness 0.55, the noise bounds run ±110, ±60.5, ±33.3 and so on
        // down the passes.
        spread *= roughness;
    }
    return y;
}

// Draws from the shared generator, so the order of calls in DrawBackground fixes which ridge each
// range gets. The points are spaced kW / 256, about 5.3 pixels apart, from x = 0 to x = kW.
void DrawMountain(QPainter& p, Rng& rng, double base, double amplitude, const QColor& top,
                  const QColor& bottom, const QColor& rim) {
    const int points = 257;
    const std::vector<double> ridge = Ridge(rng, points, base, amplitude, 0.55);
    QPainterPath path;
    // The outline starts and ends at the bottom corners, so the fill reaches the foot of the
    // image.
    path.moveTo(0, kH);
    for (int i = 0; i < points; ++i) {
        path.lineTo(i * double(kW) / (points - 1), ridge[static_cast<std::size_t>(i)]);
    }
    path.lineTo(kW, kH);
    path.closeSubpath();
    // The gradient runs from base - amplitude down to 160 below base; pixels outside that span
    // take the end colours.
    QLinearGradient fill(0, base - amplitude, 0, base + 160);
    fill.setColorAt(0, top);
    fill.setColorAt(1, bottom);
    p.fillPath(path, fill);
    // Light catches the crest.
    QPainterPath crest;
    // The crest path repeats the ridge points without the bottom corners, so only the top edge
    // gets the rim stroke.
    for (int i = 0; i < points; ++i) {
        const QPointF pt(i * double(kW) / (points - 1), ridge[static_cast<std::size_t>(i)]);
        i == 0 ? crest.moveTo(pt) : crest.lineTo(pt);
    }
    p.strokePath(crest, QPen(rim, 1.4));
}

// Uses no random numbers, so the castle has the same shape at dusk and at night; only the rim
// light and the window colour follow the palette.
void DrawCastle(QPainter& p, const Palette& pal) {
    const QColor stone(20, 13, 28);
    QPainterPath crag;
    crag.moveTo(90, kH);
    crag.cubicTo(150, 520, 190, 380, 250, 330);
    crag.lineTo(300, 318);
    crag.lineTo(420, 322);
    crag.cubicTo(470, 340, 520, 420, 600, kH);
    crag.closeSubpath();
    QPainterPath castle = crag;
    // Each tower is a rectangle plus a cone that is 4 pixels wider on each side. Both are merged
    // into one silhouette so that a single fill and a single clip cover the whole castle.
    auto tower = [&](double x, double w, double top, double roof) {
        QPainterPath t;
        // The height 340 - top makes every tower reach down to y = 340, past the wall's foot at
        // 332, so it merges with the wall and the crag.
        t.addRect(QRectF(x, top, w, 340 - top));
        castle = castle.united(t);
        QPainterPath cone;
        cone.moveTo(x - 4, top);
        cone.lineTo(x + w / 2, top - roof);
        cone.lineTo(x + w + 4, top);
        cone.closeSubpath();
        castle = castle.united(cone);
    };
    // Curtain wall with battlements.
    QPainterPath wall;
    wall.addRect(QRectF(262, 262, 170, 70));
    // Merlons 7 pixels wide every 12 pixels, 15 of them from x = 262 to 430. Each spans y = 255 to
    // 263, so it overlaps the wall top at 262 and merges into one outline.
    for (double x = 262; x < 432; x += 12) {
        wall.addRect(QRectF(x, 255, 7, 8));
    }
    castle = castle.united(wall);
    tower(250, 26, 230, 44);
    tower(300, 30, 196, 58);
    // The cone's apex is at (334 + 40 / 2, 150 - 84) = (354, 66), which is exactly where the
    // flagpole below starts.
    tower(334, 40, 150, 84);  // the keep
    tower(382, 28, 206, 52);
    tower(420, 24, 240, 38);
    p.fillPath(castle, stone);
    // Rim light from the west-facing sun on the right-hand edges.
    p.save();
    // The clip limits the rim gradient to the silhouette. The gradient is clear at x = 300 and
    // reaches the horizon colour at alpha 60 at x = 470.
    p.setClipPath(castle);
    QLinearGradient rim(300, 0, 470, 0);
    rim.setColorAt(0, QColor(0, 0, 0, 0));
    rim.setColorAt(1, QColor(pal.horizon.red(), pal.horizon.green(), pal.horizon.blue(), 60));
    p.fillRect(QRectF(240, 100, 240, 260), rim);
    p.restore();
    // Flags and lit windows.
    p.setPen(QPen(QColor(40, 28, 50), 1.5));
    p.drawLine(QPointF(354, 66), QPointF(354, 50));
    QPainterPath flag;
    flag.moveTo(355, 50);
    flag.cubicTo(364, 46, 368, 56, 378, 52);
    flag.lineTo(374, 58);
    flag.cubicTo(366, 62, 362, 54, 355, 58);
    flag.closeSubpath();
    p.fillPath(flag, QColor(176, 30, 40));
    const QColor lit = pal.night ? QColor(255, 210, 120) : QColor(255, 196, 96);
    const QRectF windows[] = {{350, 176, 5, 9}, {350, 200, 5, 9}, {312, 222, 4, 8},
                              {391, 228, 4, 8}, {259, 250, 4, 7}, {428, 262, 4, 7},
                              {286, 290, 5, 8}, {376, 296, 5, 8}, {336, 300, 6, 10}};
    for (const QRectF& w : windows) {
        // Each window gets a radial glow of radius 9 in a rectangle grown by 9 on every side, and
        // then the solid pane is drawn on top of it.
        QRadialGradient g(w.center(), 9);
        g.setColorAt(0, QColor(lit.red(), lit.green(), lit.blue(), 110));
        g.setColorAt(1, QColor(lit.red(), lit.green(), lit.blue(), 0));
        p.fillRect(w.adjusted(-9, -9, 9, 9), g);
        p.fillRect(w, lit);
    }
}

}  // namespace

Palette Dusk() {
    // Fields in declaration order: skyTop, skyMid, skyLow, horizon, glow, far, mid, near, light,
    // night.
    return {QColor(16, 14, 42),    QColor(62, 36, 92),
            QColor(176, 82, 84),   QColor(246, 160, 92),
            QColor(255, 196, 120), QColor(128, 74, 116),
            QColor(76, 42, 82),    QColor(36, 22, 46),
            QColor(255, 234, 180), false};
}

Palette Night() {
    return {QColor(6, 10, 30),     QColor(18, 32, 74),
            QColor(40, 66, 120),   QColor(92, 120, 170),
            QColor(170, 200, 255), QColor(52, 66, 110),
            QColor(30, 38, 72),    QColor(14, 18, 38),
            QColor(236, 242, 255), true};
}

// Paints the art on its own layer, clipped to the rounded panel, over a shadow layer, and then
// strokes the edges. The generator is read in a fixed order: 220 stars at four numbers each, 9
// clouds at three each, then the far, mid and near ridges. The same seed therefore gives the same
// image, but any new random draw placed before the ridges changes all three.
QImage DrawBackground(const Palette& pal, std::uint32_t seed) {
    QImage image = Blank(kW, kH);
    // The panel is inset 8 pixels at the sides, 4 at the top and 8 at the bottom (4 + 707 = 711 of
    // 719), which leaves room for the shadow.
    const QRectF panel(8, 4, kW - 16, kH - 12);
    QPainterPath shape;
    shape.addRoundedRect(panel, 14, 14);
    QPainter out(&image);
    out.setRenderHint(QPainter::Antialiasing);
    // Soft shadow all round, heavier below.
    out.drawImage(0, 0, Halo(kW, kH, shape, QColor(0, 0, 0, 190), 4, QPointF(0, 3)));

    QImage art = Blank(kW, kH);
    {
        Rng rng(seed);
        QPainter p(&art);
        p.setRenderHint(QPainter::Antialiasing);
        p.setClipPath(shape);
        QLinearGradient sky(0, 4, 0, 400);
        sky.setColorAt(0, pal.skyTop);
        sky.setColorAt(0.45, pal.skyMid);
        sky.setColorAt(0.78, pal.skyLow);
        sky.setColorAt(1, pal.horizon);
        p.fillRect(panel, sky);
        // Stars, thinning towards the horizon.
        for (int i = 0; i < 220; ++i) {
            const double x = rng.Range(10, kW - 10);
            const double y = rng.Range(8, 260);
            // Faint near the horizon: a star at y = 8 keeps 97% of its random alpha, one at y =
            // 260 about 7%. At night the alpha range reaches 255 instead of 170.
            const int a = static_cast<int>((1.0 - y / 280.0) * rng.Range(60, pal.night ? 255 : 170));
            // About one star in twelve is drawn larger.
            const double r = rng.Next() < 0.08 ? 1.4 : 0.7;
            p.setPen(Qt::NoPen);
            p.setBrush(QColor(255, 246, 230, std::max(0, a)));
            p.drawEllipse(QPointF(x, y), r, r);
        }
        // The light and its glow.
        const QPointF sun(pal.night ? 1080 : 940, pal.night ? 130 : 300);
        QRadialGradient glow(sun, 420);
        glow.setColorAt(0, QColor(pal.glow.red(), pal.glow.green(), pal.glow.blue(), 190));
        glow.setColorAt(0.25, QColor(pal.glow.red(), pal.glow.green(), pal.glow.blue(), 80));
        glow.setColorAt(1, QColor(pal.glow.red(), pal.glow.green(), pal.glow.blue(), 0));
        p.fillRect(panel, glow);
        QPainterPath disc;
        disc.addEllipse(sun, 30, 30);
        if (pal.night) {
            // A crescent: the disc less an offset disc, so the glow shows in the dark part.
            QPainterPath shade;
            // The shade disc has radius 27 and is moved 12 right and 8 up, so a thin curve of the
            // radius-30 disc remains on the lower left.
            shade.addEllipse(sun + QPointF(12, -8), 27, 27);
            disc = disc.subtracted(shade);
        }
        p.fillPath(disc, pal.light);
        // Long thin clouds lit from below.
        for (int i = 0; i < 9; ++i) {
            const QPointF c(rng.Range(80, kW - 80), rng.Range(120, 260));
            const double w = rng.Range(140, 320);
            QRadialGradient cloud(c, w / 2);
            cloud.setColorAt(0, QColor(pal.glow.red(), pal.glow.green() - 40, pal.glow.blue(), 60));
            cloud.setColorAt(1, QColor(pal.glow.red(), pal.glow.green() - 40, pal.glow.blue(), 0));
            p.save();
            p.translate(c);
            // Scaling about the cloud's centre squashes the round gradient into an ellipse: a
            // width of 200 gives a band about 24 pixels tall at the same place.
            p.scale(1.0, 0.12);
            p.translate(-c);
            p.fillRect(QRectF(c.x() - w / 2, c.y() - w / 2, w, w), cloud);
            p.restore();
        }
        // Painted back to front: far range, haze, middle range, near range, then the castle.
        DrawMountain(p, rng, 300, 110, pal.far.lighter(115), pal.far, QColor(255, 220, 200, 40));
        // Haze between the ranges.
        QLinearGradient haze(0, 280, 0, 380);
        haze.setColorAt(0, QColor(pal.horizon.red(), pal.horizon.green(), pal.horizon.blue(), 0));
        haze.setColorAt(1, QColor(pal.horizon.red(), pal.horizon.green(), pal.horizon.blue(), 70));
        p.fillRect(QRectF(0, 280, kW, 100), haze);
        DrawMountain(p, rng, 345, 80, pal.mid.lighter(110), pal.mid, QColor(255, 200, 170, 50));
        DrawMountain(p, rng, 390, 50, pal.near.lighter(120), pal.near, QColor(255, 190, 150, 40));
        DrawCastle(p, pal);

        // The lower part turns into a dark plate for the controls.
        QLinearGradient plate(0, 320, 0, kH);
        plate.setColorAt(0, QColor(10, 8, 16, 0));
        plate.setColorAt(0.12, QColor(10, 8, 16, 190));
        plate.setColorAt(0.3, QColor(10, 8, 16, 235));
        plate.setColorAt(1, QColor(8, 6, 12, 250));
        p.fillRect(QRectF(0, 320, kW, kH - 320), plate);
        // A warm glow behind the big button.
        QRadialGradient stage(QPointF(781, 442), 300);
        stage.setColorAt(0, QColor(pal.glow.red(), pal.glow.green() - 60, pal.glow.blue() - 40, 46));
        stage.setColorAt(1, QColor(0, 0, 0, 0));
        p.fillRect(QRectF(400, 330, 760, 300), stage);

        // Progress track: a recessed groove the bars fill.
        const QRectF frame(298.5, 352.5, 1005, 25);
        p.setPen(QPen(QColor(214, 168, 92, 110), 1));
        p.setBrush(QColor(4, 3, 8, 150));
        p.drawRoundedRect(frame, 4, 4);
        p.setPen(Qt::NoPen);
        QLinearGradient groove(0, 357, 0, 369);
        groove.setColorAt(0, QColor(6, 5, 10));
        groove.setColorAt(1, QColor(34, 28, 42));
        p.fillRect(QRectF(303, 357, 996, 12), groove);
        p.fillRect(QRectF(303, 370, 996, 3), QColor(22, 32, 40));
        // Gold rules with fading ends.
        auto rule = [&](double y, double x0, double x1, int alpha) {
            QLinearGradient g(x0, 0, x1, 0);
            g.setColorAt(0, QColor(214, 168, 92, 0));
            g.setColorAt(0.5, QColor(214, 168, 92, alpha));
            g.setColorAt(1, QColor(214, 168, 92, 0));
            p.fillRect(QRectF(x0, y, x1 - x0, 1), g);
        };
        rule(556, 380, 1180, 70);
        rule(690, 120, 1240, 90);
        // The install-folder box sits in a slot.
        p.setPen(QPen(QColor(214, 168, 92, 130), 1));
        p.setBrush(QColor(4, 3, 8, 170));
        p.drawRoundedRect(QRectF(582.5, 586.5, 406, 33), 4, 4);

        // Title strip with the emblem and the game's name.
        QLinearGradient strip(0, 4, 0, 70);
        strip.setColorAt(0, QColor(6, 4, 10, 170));
        strip.setColorAt(1, QColor(6, 4, 10, 0));
        p.fillRect(QRectF(0, 4, kW, 66), strip);
        // The emblem gets its own layer so that its glow, drawn from the same shield outline, can
        // go underneath it.
        QImage emblem = Blank(kW, 90);
        {
            QPainter e(&emblem);
            DrawEmblem(e, QRectF(26, 12, 38, 46));
        }
        p.drawImage(
            0, 0,
            Halo(kW, 90, ShieldPath(QRectF(26, 12, 38, 46)), QColor(255, 170, 80, 120), 4, QPointF(0, 0)));
        p.drawImage(0, 0, emblem);
        QFont title(kSerif);
        title.setPixelSize(30);
        title.setBold(true);
        title.setLetterSpacing(QFont::AbsoluteSpacing, 5);
        QPainterPath name;
        // The title becomes a path so that it can take a gradient fill and a glow that follows the
        // letter shapes exactly.
        name.addText(QPointF(76, 46), title, QStringLiteral("ALDMOOR"));
        p.drawImage(0, 0, Halo(kW, kH, name, QColor(255, 150, 60, 150), 3, QPointF(0, 0)));
        QLinearGradient gold(0, 20, 0, 48);
        gold.setColorAt(0, QColor(255, 240, 190));
        gold.setColorAt(0.55, QColor(236, 184, 96));
        gold.setColorAt(1, QColor(168, 108, 40));
        p.fillPath(name, gold);
        QFont sub(kHei);
        sub.setPixelSize(13);
        sub.setLetterSpacing(QFont::AbsoluteSpacing, 3);
        p.setPen(QColor(236, 214, 170, 210));
        p.setFont(sub);
        p.drawText(QPointF(80, 64), QStringLiteral("安装程序"));
        // The health notice every game in the market carries.
        QFont small(kHei);
        small.setPixelSize(12);
        p.setFont(small);
        p.setPen(QColor(200, 186, 160, 130));
        p.drawText(QRectF(0, 694, kW, 16), Qt::AlignCenter,
                   QStringLiteral("抵制不良游戏，拒绝盗版游戏。注意自我保护，谨防受骗上当。"
                                  "适度游戏益脑，沉迷游戏伤身。合理安排时间，享受健康生活。"));
        // Vignette.
        QRadialGradient vignette(QPointF(kW / 2.0, kH / 2.0), kW * 0.62);
        vignette.setColorAt(0.6, QColor(0, 0, 0, 0));
        vignette.setColorAt(1, QColor(0, 0, 0, 110));
        p.fillRect(panel, vignette);
    }
    out.drawImage(0, 0, art);
    // Edge: a dark outline and a thin gold line just inside it.
    out.setBrush(Qt::NoBrush);
    out.setPen(QPen(QColor(2, 2, 4, 220), 1.5));
    // The inner line is inset 2 pixels with a radius 2 smaller, 12 instead of 14, so its corners
    // run parallel to the outline.
    out.drawPath(shape);
    QPainterPath inner;
    inner.addRoundedRect(panel.adjusted(2, 2, -2, -2), 12, 12);
    QLinearGradient edge(0, 0, 0, kH);
    edge.setColorAt(0, QColor(255, 222, 150, 200));
    edge.setColorAt(0.5, QColor(190, 140, 70, 120));
    edge.setColorAt(1, QColor(150, 100, 50, 170));
    out.setPen(QPen(QBrush(edge), 1.2));
    out.drawPath(inner);
    return image;
}

// The first fill covers the whole rectangle, so every pixel of the newly made image is set even
// though it does not start from Blank.
QImage DrawPanel() {
    const int w = 704;
    const int h = 413;
    QImage image(w, h, QImage::Format_ARGB32_Premultiplied);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient fill(0, 0, 0, h);
    fill.setColorAt(0, QColor(40, 28, 44));
    fill.setColorAt(1, QColor(16, 12, 22));
    p.fillRect(image.rect(), fill);
    QRadialGradient warm(QPointF(w / 2.0, 0), 420);
    warm.setColorAt(0, QColor(255, 170, 90, 50));
    warm.setColorAt(1, QColor(255, 170, 90, 0));
    p.fillRect(image.rect(), warm);
    // A faint emblem behind the text.
    p.setOpacity(0.05);
    DrawEmblem(p, QRectF(w / 2.0 - 90, 110, 180, 220));
    p.setOpacity(1);
    QPainterPath outer;
    outer.addRoundedRect(QRectF(4.5, 4.5, w - 9, h - 9), 8, 8);
    QLinearGradient gold(0, 0, 0, h);
    gold.setColorAt(0, QColor(255, 226, 160));
    gold.setColorAt(1, QColor(150, 100, 44));
    p.setPen(QPen(QBrush(gold), 1.6));
    p.setBrush(Qt::NoBrush);
    p.drawPath(outer);
    QPainterPath inner;
    inner.addRoundedRect(QRectF(10.5, 10.5, w - 21, h - 21), 5, 5);
    p.setPen(QPen(QColor(214, 168, 92, 80), 1));
    p.drawPath(inner);
    // Corner jewels.
    for (QPointF c : {QPointF(10.5, 10.5), QPointF(w - 10.5, 10.5), QPointF(10.5, h - 10.5),
                      QPointF(w - 10.5, h - 10.5)}) {
        QPainterPath d;
        d.moveTo(c + QPointF(0, -6));
        d.lineTo(c + QPointF(6, 0));
        d.lineTo(c + QPointF(0, 6));
        d.lineTo(c + QPointF(-6, 0));
        d.closeSubpath();
        p.fillPath(d, gold);
    }
    // Header band and a rule under it.
    QLinearGradient band(0, 14, 0, 62);
    band.setColorAt(0, QColor(255, 210, 140, 34));
    band.setColorAt(1, QColor(255, 210, 140, 0));
    p.fillRect(QRectF(14, 14, w - 28, 48), band);
    QLinearGradient rule(60, 0, w - 60, 0);
    rule.setColorAt(0, QColor(214, 168, 92, 0));
    rule.setColorAt(0.5, QColor(214, 168, 92, 170));
    rule.setColorAt(1, QColor(214, 168, 92, 0));
    p.fillRect(QRectF(60, 62, w - 120, 1), rule);
    return image;
}

QImage DrawIcon() {
    QImage image = Blank(256, 256);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    // The shadow uses the same shield rectangle as the emblem, moved 6 pixels down, so it follows
    // the emblem's outline.
    p.drawImage(0, 0,
                Halo(256, 256, ShieldPath(QRectF(40, 22, 176, 212)), QColor(0, 0, 0, 160), 6, QPointF(0, 6)));
    DrawEmblem(p, QRectF(40, 22, 176, 212));
    return image;
}

}  // namespace orvex::skin
