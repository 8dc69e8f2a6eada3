// The skin's images are where the windows expect them: number, type, size, and alpha where the
// window relies on it.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QImageReader>

#include "platform/resources.h"
#include "tests/ui/qt_test_env.h"
#include "ui/gif_control.h"
#include "ui/gif_delays.h"
#include "ui/png_resource.h"

namespace orvex::ui {
namespace {

// One row per skin image: its resource number and type, the pixel size the windows lay out
// against, and a role used only to label failures.
struct SkinImage {
    int number;
    const char* type;
    int width;
    int height;
    const char* role;
};

// 6082 appears twice, once as a PNG (minimise hover) and once as a GIF (busy animation), so an
// image is found by its number and type together.
const SkinImage kSkin[] = {
    {6038, "PNG", 1357, 719, "background"},
    {6039, "PNG", 1357, 719, "second background"},
    {6042, "PNG", 30, 24, "close"},
    {6081, "PNG", 30, 24, "close hover"},
    {6080, "PNG", 30, 24, "close pressed"},
    {6067, "PNG", 16, 24, "minimise"},
    {6082, "PNG", 16, 24, "minimise hover"},
    {6083, "PNG", 16, 24, "minimise pressed"},
    {6051, "PNG", 253, 80, "install"},
    {6054, "PNG", 253, 80, "install hover"},
    {6052, "PNG", 253, 80, "install pressed"},
    {6043, "PNG", 253, 80, "continue"},
    {6046, "PNG", 253, 80, "continue hover"},
    {6044, "PNG", 253, 80, "continue pressed"},
    {6063, "PNG", 253, 80, "play"},
    {6066, "PNG", 253, 80, "play hover"},
    {6064, "PNG", 253, 80, "play pressed"},
    {6059, "PNG", 253, 80, "pause"},
    {6062, "PNG", 253, 80, "pause hover"},
    {6060, "PNG", 253, 80, "pause pressed"},
    {6047, "PNG", 64, 64, "folder chooser"},
    {6050, "PNG", 64, 64, "folder chooser hover"},
    {6048, "PNG", 64, 64, "folder chooser pressed"},
    {6055, "PNG", 173, 75, "OK"},
    {6058, "PNG", 173, 75, "OK hover"},
    {6056, "PNG", 173, 75, "OK pressed"},
    {6084, "PNG", 53, 29, "agreement link"},
    {6068, "PNG", 39, 31, "check box"},
    {6069, "PNG", 39, 31, "check box ticked"},
    {6071, "PNG", 966, 12, "main bar fill"},
    {6072, "PNG", 966, 3, "extraction bar fill"},
    {6079, "PNG", 704, 413, "agreement panel"},
    {6082, "GIF", 37, 37, "busy animation"},
};

TEST(Skin, EveryImageDecodesAtItsSize) {
    for (const SkinImage& s : kSkin) {
        SCOPED_TRACE(testing::Message() << s.type << " " << s.number << " (" << s.role << ")");
        CGdiPlusPngResource image;
        // ASSERT ends the test at the first image that fails to load; the trace names which one.
        ASSERT_TRUE(image.Load(s.number, s.type));
        EXPECT_EQ(image.Size(), QSize(s.width, s.height));
    }
}

TEST(Skin, HoverAndPressedFacesDifferFromNormal) {
    // Each row holds a button's normal, hover and pressed faces. All three pairs are compared, so
    // two states sharing one picture fail.
    const int triples[][3] = {{6042, 6081, 6080}, {6067, 6082, 6083}, {6051, 6054, 6052}, {6043, 6046, 6044},
                              {6063, 6066, 6064}, {6059, 6062, 6060}, {6047, 6050, 6048}, {6055, 6058, 6056}};
    for (const auto& t : triples) {
        SCOPED_TRACE(t[0]);
        CGdiPlusPngResource normal(t[0], "PNG"), hover(t[1], "PNG"), pressed(t[2], "PNG");
        ASSERT_TRUE(normal.IsLoaded() && hover.IsLoaded() && pressed.IsLoaded());
        // QImage equality compares size, format and pixels, so the faces must differ in content,
        // not just be separate objects.
        EXPECT_NE(*normal.Image(), *hover.Image());
        EXPECT_NE(*normal.Image(), *pressed.Image());
        EXPECT_NE(*hover.Image(), *pressed.Image());
    }
}

TEST(Skin, BackgroundHasSoftEdgesAndAnOpaqueMiddle) {
    CGdiPlusPngResource background(6038, "PNG");
    ASSERT_TRUE(background.IsLoaded());
    const QImage& image = *background.Image();
    // The test reads the corner and then the point (678, 360), about the middle of the 1357 x 719
    // image.
    EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0) << "corners are see-through";
    EXPECT_EQ(qAlpha(image.pixel(678, 360)), 255);
    // Somewhere between the edge and the panel the shadow is partly transparent.
    int partial = 0;
    // This scans the bottom 14 rows of the middle column, below the opaque panel. More than two
    // pixels with alpha strictly between 0 and 255 show a graded shadow rather than a hard edge.
    for (int y = 705; y < 719; ++y) {
        const int a = qAlpha(image.pixel(678, y));
        partial += (a > 0 && a < 255) ? 1 : 0;
    }
    EXPECT_GT(partial, 2);
}

TEST(Skin, BusyAnimationTurnsOnceIn1600ms) {
    CGifControl gif;
    ASSERT_TRUE(gif.LoadGif(6082, "GIF"));
    ASSERT_EQ(gif.FrameCount(), 16);
    // 16 frames of 10 hundredths of a second each.
    for (int i = 0; i < gif.FrameCount(); ++i) {
        EXPECT_EQ(gif.FrameDelay(i), 10) << "frame " << i;
    }
}

TEST(Skin, AgreementPageFilesAreEmbedded) {
    struct File {
        int number;
        const char* type;
        const char* marker;
    };
    // Each embedded file must contain its marker string, which shows the right text was stored
    // under that number and type.
    const File files[] = {{1056, "JS", "jQuery"},
                          {1057, "JS", "nicescroll"},
                          {1058, "CSS", "pop.png"},
                          {1059, "JS", "jquery.nicescroll.js"}};
    for (const File& f : files) {
        SCOPED_TRACE(f.number);
        const std::string_view text = ResourceText(f.number, f.type);
        EXPECT_NE(text.find(f.marker), std::string_view::npos);
    }
    // Resource 1059 must also declare UTF-8 and name the game.
    const std::string_view page = ResourceText(1059, "JS");
    EXPECT_NE(page.find("<meta charset=\"utf-8\">"), std::string_view::npos);
    EXPECT_NE(page.find("Aldmoor"), std::string_view::npos);
    // The test also checks that icon 128 exists.
    EXPECT_FALSE(FindResource(128, "ICON").empty());
}

}  // namespace
}  // namespace orvex::ui
