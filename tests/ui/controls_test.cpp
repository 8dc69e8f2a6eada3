// The image controls: what they draw for each state, and the hand-over of values from workers.
#include <gtest/gtest.h>

#include <QCursor>
#include <QMouseEvent>
#include <QSignalSpy>
#include <QTest>
#include <thread>
#include <vector>

#include "tests/support/scoped_resource.h"
#include "tests/ui/qt_test_env.h"
#include "ui/bmp_prog_ctrl.h"
#include "ui/check_button.h"
#include "ui/gif_control.h"
#include "ui/gif_delays.h"
#include "ui/png_resource.h"
#include "ui/t_button.h"
#include "ui/x_static.h"

namespace orvex::ui {
namespace {

using orvex::test::ScopedResource;
using orvex::test::SolidPng;

bool IsBlack(QRgb c) {
    // Alpha is masked off, so any pixel with zero red, green and blue counts as the key colour,
    // whatever its alpha.
    return (c & 0xFFFFFF) == 0;
}

// Columns of the bar's middle row that are not in the key colour.
int FilledColumns(CBmpProgCtrl& bar) {
    const QImage image = bar.grab().toImage();
    // The middle row is sampled; for the 3-pixel bar of mode 2 that is row 1.
    const int y = image.height() / 2;
    int filled = 0;
    for (int x = 0; x < image.width(); ++x) {
        filled += IsBlack(image.pixel(x, y)) ? 0 : 1;
    }
    return filled;
}

TEST(BmpProgCtrl, FillFollowsThePositionInTheRange) {
    struct Case {
        int a, b, position;
        int filled;
    };
    // Each expected count equals (position − minimum) / (maximum − minimum) × 996, truncated; for
    // example 1 in 0..3 gives 332, and -50..50 at 0 gives 50/100 × 996 = 498. A position at the
    // minimum, or a range with no width, fills nothing.
    const Case cases[] = {
        {0, 100, 0, 0},                                          // minimum: nothing
        {0, 100, 100, 996},                                      // maximum: the whole bar
        {0, 100, 50, 498},  {0, 3, 1, 332},     {0, 7, 1, 142},  // 142.28 truncated
        {1, 100, 1, 0},     {100, 1, 100, 996},                  // reversed range
        {-50, 50, 0, 498},  {5, 5, 5, 0},                        // minimum = maximum: nothing
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.a << ".." << c.b << " at " << c.position);
        CBmpProgCtrl bar;
        bar.resize(996, 12);
        bar.SetBarMode(1);
        bar.SetBarRange(c.a, c.b);
        ASSERT_TRUE(bar.SetBarPos(c.position, QStringLiteral("x")));
        EXPECT_EQ(FilledColumns(bar), c.filled);
        // The static FillWidth must agree with what paint draws, so the formula can be checked
        // without grabbing an image.
        EXPECT_EQ(CBmpProgCtrl::FillWidth(c.position, bar.Minimum(), bar.Maximum(), 996), c.filled);
    }
}

TEST(BmpProgCtrl, RangeIsOrderedAndOutOfRangePositionsAreRefused) {
    CBmpProgCtrl bar;
    // A new bar starts with range 1..100.
    EXPECT_EQ(bar.Minimum(), 1);
    EXPECT_EQ(bar.Maximum(), 100);
    bar.SetBarRange(100, 1);
    EXPECT_EQ(bar.Minimum(), 1);
    EXPECT_EQ(bar.Maximum(), 100);
    ASSERT_TRUE(bar.SetBarPos(40, QStringLiteral("40%")));
    // Refused positions leave both the position and the caption as they were, as the last two
    // checks show.
    EXPECT_FALSE(bar.SetBarPos(0, QStringLiteral("low")));
    EXPECT_FALSE(bar.SetBarPos(101, QStringLiteral("high")));
    EXPECT_EQ(bar.Position(), 40);
    EXPECT_EQ(bar.Caption(), QStringLiteral("40%"));
}

TEST(BmpProgCtrl, ModesSetTheBarAndUnknownModesDrawNothing) {
    EXPECT_EQ(CBmpProgCtrl::BarRect(1), QRect(303, 357, 996, 12));
    EXPECT_EQ(CBmpProgCtrl::BarRect(2), QRect(303, 370, 996, 3));
    struct Case {
        int mode;
        int height;
        int filled;
    };
    // Mode 2 is the 3-pixel-high bar and fills all 996 columns at full position; modes 0 and 3
    // draw nothing at all.
    for (const Case& c : {Case{2, 3, 996}, Case{0, 12, 0}, Case{3, 12, 0}}) {
        SCOPED_TRACE(c.mode);
        CBmpProgCtrl bar;
        bar.resize(996, c.height);
        bar.SetBarMode(c.mode);
        bar.SetBarRange(0, 10);
        bar.SetBarPos(10);
        EXPECT_EQ(FilledColumns(bar), c.filled);
    }
}

TEST(BmpProgCtrl, WorkersSetPositionsWhileThePaintReadsThem) {
    CBmpProgCtrl bar;
    bar.resize(996, 12);
    bar.SetBarMode(1);
    bar.SetBarRange(0, 1000);
    std::vector<std::thread> workers;
    for (int t = 0; t < 3; ++t) {
        workers.emplace_back([&bar, t] {
            // Steps of 7 end at 994 (142 × 7), the last value of each worker, so the final
            // position is 994 whatever order the threads finish in.
            for (int i = 0; i <= 1000; i += 7) {
                bar.SetBarPos(i, QString::number(t * 10000 + i));
            }
        });
    }
    // Grabbing and pumping while the workers run makes paint read the position and caption as they
    // are being set.
    for (int i = 0; i < 20; ++i) {
        bar.grab();
        orvex::test::Pump();
    }
    for (auto& w : workers) {
        w.join();
    }
    orvex::test::Pump();
    EXPECT_EQ(bar.Position(), 994);
    EXPECT_EQ(FilledColumns(bar), 990);  // 994 / 1000 * 996 = 990.02
}

TEST(CCheckButton, OnlySetCheckStateChangesTheState) {
    struct Case {
        bool before;
        int value;
        bool after;
    };
    const Case cases[] = {
        {false, 1, true}, {true, 0, false}, {true, 2, true}, {false, 2, false}, {true, -1, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.before << " <- " << c.value);
        CCheckButton box;
        box.resize(39, 31);
        box.SetCheckState(c.before ? 1 : 0);
        box.SetCheckState(c.value);
        EXPECT_EQ(box.IsChecked(), c.after);
    }
    CCheckButton box;
    box.resize(100, 31);
    box.SetCheckState(1);
    box.show();
    QSignalSpy clicks(&box, &QAbstractButton::clicked);
    // The click lands inside the 100 × 31 box; the clicked signal fires, but the checked state
    // must not change.
    QTest::mouseClick(&box, Qt::LeftButton, {}, QPoint(20, 15));
    EXPECT_EQ(clicks.count(), 1);
    EXPECT_TRUE(box.IsChecked()) << "a click reports itself but does not toggle";
}

// The first column, from the left, in which the caption leaves ink.
int FirstInkColumn(const QImage& image, int from) {
    // The top-right pixel is taken as the paper colour; the result is -1 when every column from
    // `from` onward matches it.
    const QRgb paper = image.pixel(image.width() - 1, 0);
    for (int x = from; x < image.width(); ++x) {
        for (int y = 0; y < image.height(); ++y) {
            if (image.pixel(x, y) != paper) {
                return x;
            }
        }
    }
    return -1;
}

TEST(CCheckButton, DrawsTheBoxOfItsStateThenTheCaption) {
    ScopedResource off(6068, "PNG", SolidPng({39, 31}, QColor(200, 0, 0)));
    ScopedResource on(6069, "PNG", SolidPng({39, 31}, QColor(0, 200, 0)));
    CCheckButton box;
    box.resize(140, 31);
    box.setText(QStringLiteral("我已阅读"));
    // State 2 leaves the box unchecked, so the red unchecked image is drawn at (5, 5).
    box.SetCheckState(2);
    EXPECT_EQ(box.grab().toImage().pixel(5, 5), qRgb(200, 0, 0));
    box.SetCheckState(1);
    const QImage checked = box.grab().toImage();
    EXPECT_EQ(checked.pixel(5, 5), qRgb(0, 200, 0));
    // The search starts at column 39, the width of the box image, so the box itself is not taken
    // for caption ink.
    const int caption = FirstInkColumn(checked, 39);
    EXPECT_GE(caption, 41) << "the caption starts after the box";
    EXPECT_LT(caption, 60);
}

TEST(CCheckButton, WithoutItsImageOnlyTheCaptionIsDrawnFromX12) {
    // The resource holds bytes that are not an image, so no box is drawn and the caption moves to
    // its fallback position.
    ScopedResource off(6068, "PNG", "not an image");
    CCheckButton box;
    box.resize(140, 31);
    box.setText(QStringLiteral("我已阅读"));
    const int caption = FirstInkColumn(box.grab().toImage(), 0);
    EXPECT_GE(caption, 12);
    EXPECT_LT(caption, 20);
}

class ButtonTest : public testing::Test {
protected:
    // Each state image has its own solid colour, so the colour sampled from the face shows which
    // image was drawn.
    ScopedResource normal{7001, "PNG", SolidPng({40, 20}, QColor(255, 0, 0))};
    ScopedResource hover{7002, "PNG", SolidPng({40, 20}, QColor(0, 255, 0))};
    ScopedResource pressed{7003, "PNG", SolidPng({40, 20}, QColor(0, 0, 255))};

    // Samples the centre of the 40 × 20 face.
    static QRgb Face(CTButton& button) { return button.grab().toImage().pixel(20, 10); }
    static void PointAt(CTButton& button, QPoint local) {
        // Both the real cursor and a move event are needed: the event starts tracking, and
        // PollHover reads the cursor position.
        QCursor::setPos(button.mapToGlobal(local));
        QMouseEvent move(QEvent::MouseMove, QPointF(local), QPointF(button.mapToGlobal(local)), Qt::NoButton,
                         Qt::NoButton, Qt::NoModifier);
        QCoreApplication::sendEvent(&button, &move);
    }
};

TEST_F(ButtonTest, FaceFollowsHoverPressAndEnabledState) {
    struct Case {
        const char* name;
        bool hovered;
        bool pressedDown;
        bool enabled;
        QRgb face;
    };
    // A disabled button shows the third (blue) image, whether or not the pointer is over it.
    const Case cases[] = {
        {"normal", false, false, true, qRgb(255, 0, 0)},
        {"hover", true, false, true, qRgb(0, 255, 0)},
        {"pressed", true, true, true, qRgb(0, 0, 255)},
        {"disabled", false, false, false, qRgb(0, 0, 255)},
        {"disabled while hovered", true, false, false, qRgb(0, 0, 255)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QWidget window;
        window.resize(200, 100);
        CTButton button(&window);
        button.setGeometry(50, 40, 40, 20);
        button.SetButtonImages(7001, 7002, 7003, 0);
        window.show();
        // The cursor is parked at window point (5, 5), outside the button at (50, 40), so the
        // cases without hover start with the pointer off the button.
        QCursor::setPos(window.mapToGlobal(QPoint(5, 5)));
        if (c.hovered) {
            PointAt(button, QPoint(10, 10));
            ASSERT_TRUE(button.IsTracking());
            // Called directly so hover is taken at once instead of at the next timer tick.
            button.PollHover();
            ASSERT_TRUE(button.IsHover());
        }
        if (c.pressedDown) {
            QTest::mouseClick(&button, Qt::LeftButton, {}, QPoint(10, 10));
            EXPECT_EQ(button.State(), CTButton::kPressed) << "stays pressed after release while over it";
            button.PollHover();
        }
        button.setEnabled(c.enabled);
        EXPECT_EQ(Face(button), c.face);
    }
}

TEST_F(ButtonTest, LeavingReturnsToNormalAtTheNextTick) {
    QWidget window;
    window.resize(200, 100);
    CTButton button(&window);
    button.setGeometry(50, 40, 40, 20);
    button.SetButtonImages(7001, 7002, 7003, 0);
    window.show();
    PointAt(button, QPoint(10, 10));
    QTest::mouseClick(&button, Qt::LeftButton, {}, QPoint(10, 10));
    ASSERT_EQ(button.State(), CTButton::kPressed);
    // The pointer leaves before the timer looks: the next tick makes it normal and stops tracking.
    QCursor::setPos(window.mapToGlobal(QPoint(5, 5)));
    // Only the tracking timer notices that the pointer has left, so the test waits up to 2 s for
    // it to stop.
    ASSERT_TRUE(orvex::test::WaitUntil([&] { return !button.IsTracking(); }, 2000));
    EXPECT_EQ(button.State(), CTButton::kNormal);
    EXPECT_FALSE(button.IsHover());
    EXPECT_EQ(Face(button), qRgb(255, 0, 0));
}

TEST_F(ButtonTest, BackdropIsThePieceOfTheWindowBackgroundUnderTheButton) {
    // A background whose every pixel tells its own position.
    QImage pattern(300, 200, QImage::Format_ARGB32);
    for (int y = 0; y < 200; ++y) {
        for (int x = 0; x < 300; ++x) {
            // Each pixel's colour records its own position, so a sampled colour tells which
            // background point was drawn.
            pattern.setPixel(x, y, qRgb(x % 256, y, 77));
        }
    }
    ScopedResource background(6038, "PNG", orvex::test::PngBytes(pattern));
    ScopedResource clear(7004, "PNG", SolidPng({40, 20}, QColor(0, 0, 0, 0)));
    ASSERT_TRUE(LoadSharedSkinImages());
    QWidget window;
    window.resize(300, 200);
    CTButton own(&window);
    own.setGeometry(50, 40, 40, 20);
    own.SetButtonImages(7004, 7004, 7004, 0, true, 0, 0, true);
    CTButton fixed(&window);
    fixed.setGeometry(150, 40, 40, 20);
    fixed.SetButtonImages(7004, 7004, 7004, 0, false, 10, 30, true);
    // The button at (50, 40) shows background point (53, 44), the window position of its pixel (3,
    // 4); the transparent face lets that colour through.
    EXPECT_EQ(own.grab().toImage().pixel(3, 4), qRgb(53, 44, 77));
    // With its own offset (10, 30), pixel (3, 4) maps to background point (13, 34) rather than to
    // the button's place in the window.
    EXPECT_EQ(fixed.grab().toImage().pixel(3, 4), qRgb(13, 34, 77));
    ReleaseSharedSkinImages();
}

TEST(CGifControl, PlaysFramesByTheirStoredDelaysAndWraps) {
    CGifControl gif;
    ASSERT_TRUE(gif.LoadGif(6082, "GIF"));
    gif.PlayGif();
    ASSERT_TRUE(gif.IsPlaying());
    EXPECT_EQ(gif.ShownFrame(), 0);
    // Every frame of this resource is armed at 100 ms.
    EXPECT_EQ(gif.ArmedIntervalMs(), 100);
    // Sixteen ticks of 100 ms make one turn: frames 1..15, then 0 again.
    int turn = gif.ArmedIntervalMs();
    std::vector<int> shown;
    for (int tick = 0; tick < 16; ++tick) {
        gif.AdvanceFrame();
        shown.push_back(gif.ShownFrame());
        // The last tick's interval belongs to the next turn, so only 16 intervals of 100 ms are
        // counted: 1600.
        turn += tick < 15 ? gif.ArmedIntervalMs() : 0;
    }
    std::vector<int> expected;
    for (int i = 1; i <= 16; ++i) {
        expected.push_back(i % 16);
    }
    EXPECT_EQ(shown, expected);
    EXPECT_EQ(turn, 1600);
    gif.StopGif();
    EXPECT_FALSE(gif.IsPlaying());
    EXPECT_EQ(gif.ShownFrame(), 0) << "the current frame stays";
}

// One 1 x 1 frame with delay 0.
const unsigned char kOneFrameGif[] = {0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x01, 0x00, 0x01, 0x00, 0x80,
                                      0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x21, 0xF9, 0x04,
                                      0x01, 0x00, 0x00, 0x00, 0x00, 0x2C, 0x00, 0x00, 0x00, 0x00, 0x01,
                                      0x00, 0x01, 0x00, 0x00, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3B};

TEST(CGifControl, OneFrameWithDelayZeroKeepsFrameZeroAndRearmsAtZero) {
    ScopedResource one(7100, "GIF", std::string(std::begin(kOneFrameGif), std::end(kOneFrameGif)));
    CGifControl gif;
    ASSERT_TRUE(gif.LoadGif(7100, "GIF"));
    ASSERT_EQ(gif.FrameCount(), 1);
    gif.PlayGif();
    for (int tick = 0; tick < 3; ++tick) {
        gif.AdvanceFrame();
        EXPECT_EQ(gif.ShownFrame(), 0);
        // A stored delay of 0 is armed as 0 ms, and a single frame keeps showing frame 0.
        EXPECT_EQ(gif.ArmedIntervalMs(), 0);
    }
    CGifControl missing;
    // A missing resource makes LoadGif fail, and PlayGif must then stay stopped.
    EXPECT_FALSE(missing.LoadGif(7199, "GIF"));
    missing.PlayGif();
    EXPECT_FALSE(missing.IsPlaying());
}

TEST(GifDelays, ReadsOneDelayPerImageAndRefusesBrokenFiles) {
    const std::vector<std::uint8_t> good(std::begin(kOneFrameGif), std::end(kOneFrameGif));
    auto delays = ReadGifFrameDelays(good);
    ASSERT_TRUE(delays.has_value());
    // One image gives one delay, in hundredths of a second as stored in the file.
    EXPECT_EQ(*delays, std::vector<int>{0});
    std::vector<std::uint8_t> slow = good;
    slow[23] = 0x2A;  // 42 hundredths
    EXPECT_EQ(ReadGifFrameDelays(slow).value_or(std::vector<int>{}), std::vector<int>{42});
    struct Broken {
        const char* name;
        std::vector<std::uint8_t> bytes;
    };
    std::vector<std::uint8_t> notGif = good;
    notGif[0] = 'X';
    std::vector<std::uint8_t> cutInBlock(good.begin(), good.begin() + 38);
    std::vector<std::uint8_t> badIntroducer = good;
    badIntroducer[27] = 0x99;
    for (const Broken& b : {Broken{"empty", {}}, Broken{"signature", notGif}, Broken{"cut", cutInBlock},
                            Broken{"introducer", badIntroducer}}) {
        SCOPED_TRACE(b.name);
        EXPECT_FALSE(ReadGifFrameDelays(b.bytes).has_value());
    }
}

TEST(CXStatic, DrawsTheBackgroundPieceUnderItAndTextFromAnyThread) {
    QImage pattern(300, 200, QImage::Format_ARGB32);
    for (int y = 0; y < 200; ++y) {
        for (int x = 0; x < 300; ++x) {
            pattern.setPixel(x, y, qRgb(x % 256, y, 99));
        }
    }
    ScopedResource background(6038, "PNG", orvex::test::PngBytes(pattern));
    ASSERT_TRUE(LoadSharedSkinImages());
    QWidget window;
    window.resize(300, 200);
    CXStatic label(&window);
    label.setGeometry(120, 60, 150, 30);
    label.SetLabelStyle(Rgb(255, 181, 81), Rgb(255, 255, 255), QStringLiteral("微软雅黑"), 19, true);
    EXPECT_EQ(label.PlaceInBackground(), QRect(120, 60, 150, 30));
    EXPECT_EQ(label.LabelFont().weight(), QFont::Black);
    window.show();
    std::thread worker([&label] { label.SetLabelText(QStringLiteral("下载中 42%")); });
    worker.join();
    orvex::test::Pump(20);
    const QImage image = label.grab().toImage();
    // x = 120 + 149 = 269, stored as 269 % 256 = 13, and y = 60 + 1 = 61, so the label shows the
    // background under its own place.
    EXPECT_EQ(image.pixel(149, 1), qRgb(269 % 256, 61, 99)) << "background piece, not the label colour";
    int ink = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor c(image.pixel(x, y));
            // Counts pixels near the text colour (255, 181, 81); anti-aliasing is why ranges are
            // used rather than an exact match.
            ink += (c.red() > 200 && c.green() > 120 && c.green() < 220 && c.blue() < 140) ? 1 : 0;
        }
    }
    EXPECT_GT(ink, 20) << "the text is drawn in the text colour";
    EXPECT_EQ(label.LabelText(), QStringLiteral("下载中 42%"));
    ReleaseSharedSkinImages();
}

TEST(CXStatic, FontHeightIsALogicalFontHeight) {
    CXStatic label;
    label.resize(100, 30);
    label.SetLabelStyle(0, 0, QStringLiteral("微软雅黑"), -14, false);
    // A negative height is taken as the pixel size of the glyphs, so -14 becomes pixel size 14.
    EXPECT_EQ(label.LabelFont().pixelSize(), 14);
    EXPECT_EQ(label.LabelFont().weight(), QFont::Normal);
    label.SetLabelStyle(0, 0, QStringLiteral("微软雅黑"), 19, true);
    EXPECT_LE(QFontMetrics(label.LabelFont()).height(), 19) << "a positive height is the whole cell";
    EXPECT_EQ(ToQColor(5355007), QColor(255, 181, 81));
}

}  // namespace
}  // namespace orvex::ui
