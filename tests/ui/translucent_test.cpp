// The two-surface window: the background follows its image, the control surface follows the
// background, key-coloured pixels let the pointer through, and the private messages.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QPainter>
#include <QScreen>
#include <QTest>
#include <QTimer>

#include "tests/support/scoped_resource.h"
#include "tests/ui/qt_test_env.h"
#include "ui/png_resource.h"
#include "ui/translucent_dlg.h"

namespace orvex::ui {
namespace {

using orvex::test::ScopedResource;
using orvex::test::WaitUntil;

// Paints its left half RGB (1, 0, 0), one step from the key, and its right half the key itself.
class TwoToneWidget : public QWidget {
public:
    using QWidget::QWidget;

protected:
    // The right half starts at width() / 2 and takes the rest, so an odd width loses no column:
    // 201 splits into 100 and 101. For the 200 x 50 widget placed at (100, 100), surface x 100 to
    // 199 is (1, 0, 0) and 200 to 299 is the key.
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.fillRect(QRect(0, 0, width() / 2, height()), QColor(1, 0, 0));
        p.fillRect(QRect(width() / 2, 0, width() - width() / 2, height()), QColor(0, 0, 0));
    }
};

class Surface : public CStandardDialog {
public:
    // 102 and 0x000000 are passed just as the sample and screen surfaces pass them; this surface
    // adds only the two-tone child.
    explicit Surface(CTranslucentDialog* parent) : CStandardDialog(102, 0x000000, parent), tone(this) {
        tone.setGeometry(100, 100, 200, 50);
    }
    TwoToneWidget tone;
};

// A background of 400 x 300 with a see-through border of 10 pixels and a half-transparent band.
std::string TestBackground() {
    // Filling with transparent first leaves the 10-pixel border fully see-through.
    QImage image(400, 300, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.fillRect(QRect(10, 10, 380, 280), QColor(40, 80, 120));
    // Source mode writes the band's alpha of 128 directly. Under the default source-over mode,
    // painting it onto the opaque fill would leave those pixels opaque.
    p.setCompositionMode(QPainter::CompositionMode_Source);
    p.fillRect(QRect(10, 10, 380, 5), QColor(40, 80, 120, 128));
    return orvex::test::PngBytes(image);
}

class TranslucentTest : public testing::Test {
protected:
    // Members are built before SetUp, so the replacement background below is already registered
    // when the shared skin images load.
    void SetUp() override { ASSERT_TRUE(LoadSharedSkinImages()); }

    // `background` is declared before `window`, so it is built first and destroyed last, and the
    // window never outlives the image it reads.
    ScopedResource background{6038, "PNG", TestBackground()};
    CTranslucentDlg window{nullptr,
                           [](CTranslucentDlg* parent) { return std::make_unique<Surface>(parent); }};

    void CreateAndShow() {
        ASSERT_TRUE(window.Create());
        window.show();
        ASSERT_TRUE(
            WaitUntil([&] { return window.StandardDialog() && window.StandardDialog()->isVisible(); }, 2000));
        // The mask is rebuilt explicitly so the mask checks see the painted two-tone child.
        window.StandardDialog()->UpdateKeyMask();
    }
};

TEST_F(TranslucentTest, WindowTakesTheImageSizeAndIsCentredInTheWorkArea) {
    CreateAndShow();
    EXPECT_EQ(window.size(), QSize(400, 300));
    EXPECT_EQ(window.windowTitle(), QStringLiteral("安装"));
    const QRect work = window.screen()->availableGeometry();
    // For a 1920 x 1080 work area at the origin this is ((1920 - 400) / 2, (1080 - 300) / 2) =
    // (760, 390).
    EXPECT_EQ(window.pos(),
              QPoint(work.left() + (work.width() - 400) / 2, work.top() + (work.height() - 300) / 2));
    // One window for the desktop: the surface lies inside the background window, over all of it.
    EXPECT_FALSE(window.StandardDialog()->isWindow());
    EXPECT_EQ(window.StandardDialog()->geometry(), window.rect());
    EXPECT_EQ(window.windowType(), Qt::Window) << "a normal window, not a dialog or a tool window";
}

TEST_F(TranslucentTest, LayeredImageKeepsTheBackgroundsAlpha) {
    CreateAndShow();
    const QImage& layered = window.LayeredImage();
    ASSERT_EQ(layered.size(), QSize(400, 300));
    // (2, 2) lies in the clear border, (200, 12) in the half-transparent band from y 10 to 14, and
    // (200, 150) in the opaque middle.
    EXPECT_EQ(qAlpha(layered.pixel(2, 2)), 0);
    EXPECT_EQ(qAlpha(layered.pixel(200, 12)), 128);
    EXPECT_EQ(qAlpha(layered.pixel(200, 150)), 255);
    // Fully transparent pixels take no pointer input; partly transparent ones do.
    EXPECT_FALSE(window.mask().contains(QPoint(2, 2)));
    EXPECT_TRUE(window.mask().contains(QPoint(200, 12)));
}

TEST_F(TranslucentTest, OnlyExactKeyColourPixelsOfTheSurfaceAreTransparent) {
    CreateAndShow();
    CStandardDialog* surface = window.StandardDialog();
    EXPECT_FALSE(surface->IsTransparentAt(QPoint(150, 120))) << "RGB (1, 0, 0) is opaque";
    EXPECT_TRUE(surface->IsTransparentAt(QPoint(250, 120))) << "RGB (0, 0, 0) is the key";
    // (20, 20) is outside the two-tone child, where only the surface's own key-coloured fill is
    // drawn.
    EXPECT_TRUE(surface->IsTransparentAt(QPoint(20, 20))) << "the surface's own pixels are the key";
    EXPECT_TRUE(surface->mask().contains(QPoint(150, 120)));
    EXPECT_FALSE(surface->mask().contains(QPoint(250, 120)));
}

TEST_F(TranslucentTest, SurfaceFollowsMovesAndSizes) {
    CreateAndShow();
    CStandardDialog* surface = window.StandardDialog();
    for (QPoint to : {QPoint(37, 51), QPoint(300, 20), QPoint(0, 0)}) {
        window.move(to);
        // Moves reach the surface through the event loop, so the test waits until the surface's
        // global origin equals the window's position.
        ASSERT_TRUE(WaitUntil([&] { return surface->mapToGlobal(QPoint(0, 0)) == window.pos(); }, 2000))
            << to.x() << "," << to.y();
        EXPECT_EQ(surface->mapToGlobal(QPoint(0, 0)), to);
    }
    window.resize(380, 260);
    ASSERT_TRUE(WaitUntil([&] { return surface->size() == QSize(380, 260); }, 2000));
}

TEST_F(TranslucentTest, PressOnAKeyPixelDragsTheWholeWindow) {
    CreateAndShow();
    CStandardDialog* surface = window.StandardDialog();
    window.move(100, 100);
    ASSERT_TRUE(WaitUntil([&] { return surface->mapToGlobal(QPoint(0, 0)) == QPoint(100, 100); }, 2000));
    // (250, 120) lies in the child's key-coloured right half, so the press falls on a pixel the
    // surface treats as transparent.
    const QPoint grip(250, 120);  // key colour on the control surface
    ASSERT_TRUE(surface->IsTransparentAt(grip));
    QTest::mousePress(surface, Qt::LeftButton, {}, grip);
    // The move event is built by hand so that it carries the left button as held and a global
    // position 30 right of and 40 below the press.
    QMouseEvent move(QEvent::MouseMove, QPointF(grip + QPoint(30, 40)),
                     QPointF(surface->mapToGlobal(grip + QPoint(30, 40))), Qt::NoButton, Qt::LeftButton,
                     Qt::NoModifier);
    QCoreApplication::sendEvent(surface, &move);
    QTest::mouseRelease(surface, Qt::LeftButton, {}, grip + QPoint(30, 40));
    // The window moves by the pointer's offset: from (100, 100) by (30, 40) to (130, 140). The
    // surface then catches up.
    ASSERT_TRUE(WaitUntil([&] { return window.pos() == QPoint(130, 140); }, 2000)) << window.pos().x();
    ASSERT_TRUE(WaitUntil([&] { return surface->mapToGlobal(QPoint(0, 0)) == window.pos(); }, 2000));
}

TEST_F(TranslucentTest, PrivateMessagesAnswerOneAndRefreshOneChangesNothing) {
    CreateAndShow();
    // A QImage's cacheKey changes when the image is replaced or modified, so comparing keys shows
    // whether the layered image was rebuilt.
    const qint64 before = window.LayeredImage().cacheKey();
    // With a parameter of 1 the refresh answers 1 and keeps the image; with 0 it answers 1 and
    // rebuilds it.
    EXPECT_EQ(window.SendTranslucentMessage(WM_TRANSLUCENT_REFRESH, 1), 1);
    EXPECT_EQ(window.LayeredImage().cacheKey(), before);
    EXPECT_EQ(window.SendTranslucentMessage(WM_TRANSLUCENT_REFRESH, 0), 1);
    EXPECT_NE(window.LayeredImage().cacheKey(), before);

    EXPECT_EQ(window.SendTranslucentMessage(WM_TRANSLUCENT_MINIMIZE, 0), 1);
    ASSERT_TRUE(WaitUntil([&] { return window.isMinimized(); }, 2000));
    EXPECT_FALSE(window.StandardDialog()->isWindow()) << "the surface goes with the background, inside it";
    // Restore is posted, not sent, so it takes effect only when the wait below runs the event
    // loop.
    window.PostTranslucentMessage(WM_TRANSLUCENT_RESTORE, 0);
    ASSERT_TRUE(
        WaitUntil([&] { return !window.isMinimized() && window.StandardDialog()->isVisible(); }, 2000));
    // The window answers 0 to a message number it does not handle.
    EXPECT_EQ(window.SendTranslucentMessage(0x5BF, 0), 0);
}

TEST_F(TranslucentTest, RenderTimerRebuildsTheImage) {
    CreateAndShow();
    const qint64 before = window.LayeredImage().cacheKey();
    // No message is sent here, so any change of key comes from the window rebuilding the image by
    // itself within two seconds.
    EXPECT_TRUE(WaitUntil([&] { return window.LayeredImage().cacheKey() != before; }, 2000));
}

TEST_F(TranslucentTest, ClosingTheSurfaceClosesTheBackground) {
    CreateAndShow();
    // Cancelling the surface hides both windows, with no event loop run in between.
    window.StandardDialog()->OnCancel();
    EXPECT_FALSE(window.isVisible());
    EXPECT_FALSE(window.StandardDialog()->isVisible());
}

TEST(TranslucentModal, RunsUntilTheSurfaceEndsIt) {
    ScopedResource background(6038, "PNG", TestBackground());
    ASSERT_TRUE(LoadSharedSkinImages());
    CTranslucentDlg window(nullptr,
                           [](CTranslucentDlg* parent) { return std::make_unique<Surface>(parent); });
    bool surfaceWasUp = false;
    // Using the window as context, the timer fires 50 ms after DoModal has started its loop. It
    // records whether both windows were up, then ends the run through the surface's OnOK, which
    // makes DoModal return 0.
    QTimer::singleShot(50, &window, [&] {
        surfaceWasUp = window.isVisible() && window.StandardDialog() && window.StandardDialog()->isVisible();
        window.StandardDialog()->OnOK();
    });
    EXPECT_EQ(window.DoModal(), 0);
    EXPECT_TRUE(surfaceWasUp);
    EXPECT_FALSE(window.isVisible());
}

TEST(TranslucentWithoutSurface, ShowsTheBackgroundAlone) {
    ScopedResource background(6038, "PNG", TestBackground());
    ASSERT_TRUE(LoadSharedSkinImages());
    {
        CTranslucentDlg window;
        ASSERT_TRUE(window.Create());
        // A second Create on a created window fails.
        EXPECT_FALSE(window.Create()) << "created once";
        window.show();
        EXPECT_EQ(window.StandardDialog(), nullptr);
        EXPECT_EQ(window.LayeredImage().size(), QSize(400, 300));
    }
    EXPECT_FALSE(SharedBackground().IsLoaded()) << "the window releases the shared image";
}

}  // namespace
}  // namespace orvex::ui
