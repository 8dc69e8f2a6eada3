// What the screen shows of the control surface after a control changes while the window is up,
// never a widget's own render, and no hand-made rebuild of the key mask. Under Xvfb the X server's
// framebuffer (QScreen::grabWindow of the root window): every pixel a control paints outside the
// key colour is on screen, every key pixel shows the background window. On the offscreen platform
// the surface's buffer: every painted pixel is there and inside the mask, and the mask holds no key
// pixel.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QPainter>
#include <QScreen>
#include <thread>

#include "tests/support/scoped_resource.h"
#include "tests/ui/qt_test_env.h"
#include "ui/bmp_prog_ctrl.h"
#include "ui/gif_control.h"
#include "ui/png_resource.h"
#include "ui/translucent_dlg.h"
#include "ui/x_static.h"

namespace orvex::ui {
namespace {

using orvex::test::ScopedResource;
using orvex::test::SolidPng;
using orvex::test::WaitUntil;

constexpr QRgb kFill = qRgb(210, 150, 40);  // no key-coloured pixel in the fill image
constexpr QRgb kBackground = qRgb(40, 80, 120);

class ControlSurface : public CStandardDialog {
public:
    explicit ControlSurface(CTranslucentDialog* parent)
        : CStandardDialog(102, 0x000000, parent), bar(this), thin(this), label(this), busy(this) {
        bar.setGeometry(50, 100, 996, 12);
        bar.SetBarMode(1);
        bar.SetBarRange(0, 100);
        thin.setGeometry(50, 113, 996, 3);
        thin.SetBarMode(2);
        thin.SetBarRange(0, 100);
        label.setGeometry(50, 150, 300, 24);
        label.SetLabelStyle(Rgb(255, 181, 81), Rgb(255, 255, 255), QStringLiteral("微软雅黑"), 19, true);
        busy.setGeometry(400, 150, 37, 37);
        busy.LoadGif(6082, "GIF");
    }
    CBmpProgCtrl bar;
    CBmpProgCtrl thin;
    CXStatic label;
    CGifControl busy;
};

// An opaque background the size of the surface, so every place of it can be seen.
std::string Background() {
    QImage image(1100, 260, QImage::Format_ARGB32);
    image.fill(QColor(kBackground));
    return orvex::test::PngBytes(image);
}

struct Disagreement {
    int missing = 0;  // painted by a control, not on screen
    int stale = 0;    // on screen inside the mask, not what the controls paint now
    QPoint first{-1, -1};
    void Note(int x, int y, int& count) {
        if (missing + stale == 0) {
            first = QPoint(x, y);
        }
        ++count;
    }
    bool None() const { return missing == 0 && stale == 0; }
};

class ScreenTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(LoadSharedSkinImages());
        ASSERT_TRUE(window.Create());
        window.show();
        ASSERT_TRUE(WaitUntil([&] { return Surface() && Surface()->isVisible(); }, 5000));
        ASSERT_TRUE(Settle());
    }

    ControlSurface* Surface() { return static_cast<ControlSurface*>(window.StandardDialog()); }

    // What the controls paint now: the surface rendered without its mask over the key colour.
    QImage Painted() {
        QImage image(Surface()->size(), QImage::Format_RGB32);
        image.fill(Qt::black);
        Surface()->render(&image, QPoint(), QRegion(),
                          QWidget::DrawWindowBackground | QWidget::DrawChildren | QWidget::IgnoreMask);
        return image;
    }

    // Under an X server the screen itself: the root window's pixels where the surface lies. On the
    // offscreen platform, which composes nothing, the surface's own buffer as the platform holds it.
    static bool RealScreen() { return QGuiApplication::platformName() == QLatin1String("xcb"); }

    QImage OnScreen() {
        QScreen* screen = Surface()->screen() ? Surface()->screen() : QGuiApplication::primaryScreen();
        // The surface lies over the whole of the one window, which holds the buffer.
        const QRect place(Surface()->mapToGlobal(QPoint(0, 0)), Surface()->size());
        const QPixmap grab = RealScreen()
                                 ? screen->grabWindow(0, place.x(), place.y(), place.width(), place.height())
                                 : screen->grabWindow(window.winId());
        return grab.toImage().convertToFormat(QImage::Format_RGB32);
    }

    // The surface's mask as an image: white inside.
    QImage MaskImage() {
        QImage image(Surface()->size(), QImage::Format_RGB32);
        const QRegion mask = Surface()->mask();
        image.fill(mask.isEmpty() ? Qt::white : Qt::black);
        QPainter painter(&image);
        for (const QRect& r : mask) {
            painter.fillRect(r, Qt::white);
        }
        return image;
    }

    // The screen once nothing changes on it any more. Only the window system is asked: rendering
    // the controls here would send them paint events, which themselves rebuild the mask.
    QImage StableScreen() {
        QElapsedTimer clock;
        clock.start();
        QImage last = OnScreen();
        while (clock.elapsed() < 5000) {
            orvex::test::Pump(100);
            QImage now = OnScreen();
            if (now == last) {
                return now;
            }
            last = std::move(now);
        }
        return last;
    }

    // The screen as it settles, then what the controls paint: compared once.
    Disagreement Compare() {
        const QImage shown = StableScreen();
        const QImage painted = Painted();
        const QImage mask = MaskImage();
        Disagreement d;
        if (shown.size() != painted.size()) {
            d.missing = -1;
            return d;
        }
        for (int y = 0; y < painted.height(); ++y) {
            const auto* want = reinterpret_cast<const QRgb*>(painted.constScanLine(y));
            const auto* seen = reinterpret_cast<const QRgb*>(shown.constScanLine(y));
            const auto* in = reinterpret_cast<const QRgb*>(mask.constScanLine(y));
            for (int x = 0; x < painted.width(); ++x) {
                const QRgb colour = want[x] & 0xFFFFFF;
                const QRgb screen = seen[x] & 0xFFFFFF;
                const bool inMask = (in[x] & 0xFFFFFF) != 0;
                if (RealScreen()) {
                    // A key pixel shows the background window beneath; any other shows itself.
                    if (colour != 0 && screen != colour) {
                        d.Note(x, y, d.missing);
                    } else if (colour == 0 && screen != (kBackground & 0xFFFFFF)) {
                        d.Note(x, y, d.stale);
                    }
                } else if (colour != 0 && (!inMask || screen != colour)) {
                    d.Note(x, y, d.missing);
                } else if (colour == 0 && inMask) {
                    d.Note(x, y, d.stale);
                }
            }
        }
        return d;
    }

    // The event loop alone has brought screen and mask into agreement.
    bool Settle() { return Compare().None(); }
    void ExpectAgreement(const std::string& when) {
        const Disagreement d = Compare();
        EXPECT_TRUE(d.None()) << when << ": missing " << d.missing << ", stale " << d.stale << ", first at "
                              << d.first.x() << "," << d.first.y();
    }

    int FilledOnScreen(const CBmpProgCtrl& bar) {
        const QImage shown = OnScreen();
        const QRegion mask = Surface()->mask();
        const QPoint origin = bar.geometry().topLeft();
        const int y = origin.y() + bar.height() / 2;
        int filled = 0;
        for (int x = origin.x(); x < origin.x() + bar.width(); ++x) {
            filled += (RealScreen() || mask.contains(QPoint(x, y))) &&
                      (shown.pixel(x, y) & 0xFFFFFF) == (kFill & 0xFFFFFF);
        }
        return filled;
    }

    ScopedResource background{6038, "PNG", Background()};
    ScopedResource mainFill{6071, "PNG", SolidPng({966, 12}, QColor(kFill))};
    ScopedResource thinFill{6072, "PNG", SolidPng({966, 3}, QColor(kFill))};
    CTranslucentDlg window{nullptr,
                           [](CTranslucentDlg* parent) { return std::make_unique<ControlSurface>(parent); }};
};

TEST_F(ScreenTest, BarsFilledWhileShownAreOnScreen) {
    struct Step {
        int main, thin;
    };
    // Growing, shrinking back to nothing and growing again, as one file after another does.
    for (Step s : {Step{40, 0}, Step{41, 10}, Step{100, 100}, Step{0, 0}, Step{73, 55}}) {
        SCOPED_TRACE(testing::Message() << "main " << s.main << "%, thin " << s.thin << "%");
        ASSERT_TRUE(Surface()->bar.SetBarPos(s.main));
        ASSERT_TRUE(Surface()->thin.SetBarPos(s.thin));
        const int wantMain = CBmpProgCtrl::FillWidth(s.main, 0, 100, 996);
        const int wantThin = CBmpProgCtrl::FillWidth(s.thin, 0, 100, 996);
        EXPECT_TRUE(WaitUntil([&] { return FilledOnScreen(Surface()->bar) == wantMain; }, 5000))
            << FilledOnScreen(Surface()->bar) << " of " << wantMain;
        EXPECT_TRUE(WaitUntil([&] { return FilledOnScreen(Surface()->thin) == wantThin; }, 5000))
            << FilledOnScreen(Surface()->thin) << " of " << wantThin;
        ExpectAgreement("after the change");
    }
}

TEST_F(ScreenTest, BarFilledFromAWorkerThreadIsOnScreen) {
    std::thread worker([bar = &Surface()->bar] {
        for (int p = 1; p <= 60; ++p) {
            bar->SetBarPos(p);
        }
    });
    worker.join();
    EXPECT_TRUE(WaitUntil([&] { return FilledOnScreen(Surface()->bar) == 597; }, 5000))
        << FilledOnScreen(Surface()->bar);
    ExpectAgreement("after the change");
}

TEST_F(ScreenTest, LabelAndAnimationChangesAreOnScreen) {
    Surface()->label.SetLabelText(QStringLiteral("下载量: 1234.5MB/15360.0MB"));
    ExpectAgreement("after the change");
    Surface()->label.hide();
    ExpectAgreement("hidden label");
    Surface()->label.show();
    ExpectAgreement("shown again");

    // Each frame of the busy animation covers pixels the previous one left in the key colour. The
    // ticks are made here, one at a time, so that each frame can be looked at.
    ASSERT_GT(Surface()->busy.FrameCount(), 1);
    for (int tick = 0; tick < Surface()->busy.FrameCount(); ++tick) {
        Surface()->busy.AdvanceFrame();
        ExpectAgreement("frame " + std::to_string(Surface()->busy.ShownFrame()));
    }
}

TEST_F(ScreenTest, AnimationStoppedAfterPlayingShowsItsLastFrame) {
    Surface()->busy.PlayGif();
    orvex::test::Pump(1000);  // ten frames by the animation's own timer
    Surface()->busy.StopGif();
    ExpectAgreement("frame " + std::to_string(Surface()->busy.ShownFrame()));
}

}  // namespace
}  // namespace orvex::ui
