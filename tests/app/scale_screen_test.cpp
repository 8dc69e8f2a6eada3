// The main window on a real X screen (Xvfb) at the scale factor the test runs with
// (QT_SCALE_FACTOR; one CTest entry per factor and screen): the window fits the screen's free area,
// and the screen itself (the root window read back with ImageMagick's `import`, never the widgets'
// own render) shows each skinned control as the skin's image resampled to the window's scale.
// Every text the window shows fits its label or wraps onto more lines, never cut.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QFontMetricsF>
#include <QPainter>
#include <QScreen>
#include <QWindow>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

#include "app/orvex_app.h"
#include "platform/resources.h"
#include "tests/support/temp_dir.h"
#include "tests/telemetry/stats_receiver_process.h"
#include "ui/check_button.h"
#include "ui/orvex_window.h"
#include "ui/png_resource.h"
#include "ui/translucent_dlg.h"

namespace orvex::ui {
namespace {

using orvex::test::TempDir;

// This binary makes its own application (the installer's way), so it has its own waits.
void Pump(int ms) {
    QElapsedTimer clock;
    clock.start();
    do {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    } while (clock.elapsed() < ms);
}

bool WaitUntil(const std::function<bool()>& done, int timeoutMs) {
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < timeoutMs) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return done();
}

std::string Shell(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) {
            out.append(buf, n);
        }
        ::pclose(pipe);
    }
    return out;
}

// The window's top-left corner on the screen, in the screen's pixels, as the X server has it.
QPoint ScreenOrigin(WId window) {
    const std::string info = Shell("xwininfo -id " + std::to_string(window));
    int x = 0, y = 0;
    const auto ax = info.find("Absolute upper-left X:");
    const auto ay = info.find("Absolute upper-left Y:");
    if (ax == std::string::npos || ay == std::string::npos ||
        std::sscanf(info.c_str() + ax, "Absolute upper-left X: %d", &x) != 1 ||
        std::sscanf(info.c_str() + ay, "Absolute upper-left Y: %d", &y) != 1) {
        return QPoint(-1, -1);
    }
    return QPoint(x, y);
}

QImage RootWindow(const std::string& path) {
    Shell("import -window root " + path + " 2>/dev/null");
    return QImage(QString::fromStdString(path)).convertToFormat(QImage::Format_RGB32);
}

struct Match {
    int compared = 0;
    int close = 0;
    double Share() const { return compared == 0 ? 0.0 : double(close) / compared; }
};

bool Near(QRgb a, QRgb b, int tolerance) {
    return std::abs(qRed(a) - qRed(b)) <= tolerance && std::abs(qGreen(a) - qGreen(b)) <= tolerance &&
           std::abs(qBlue(a) - qBlue(b)) <= tolerance;
}

// Samples of `expected` found on the screen at `at`, each within a tolerance in the screen pixel
// there or one of its eight neighbours (a fractional scale may place an edge one pixel over).
Match Compare(const QImage& screen, QPoint at, const QImage& expected, int margin) {
    Match m;
    for (int y = margin; y < expected.height() - margin; y += 2) {
        for (int x = margin; x < expected.width() - margin; x += 2) {
            const QRgb want = expected.pixel(x, y);
            ++m.compared;
            bool found = false;
            for (int dy = -1; dy <= 1 && !found; ++dy) {
                for (int dx = -1; dx <= 1 && !found; ++dx) {
                    const QPoint p = at + QPoint(x + dx, y + dy);
                    found = screen.rect().contains(p) && Near(want, screen.pixel(p), 40);
                }
            }
            m.close += found;
        }
    }
    return m;
}

// What the skin says a control looks like at the scale: the piece of the window's picture under it
// and the control's own image over it, resampled smoothly from their sources at a fractional scale
// and enlarged pixel for pixel at a whole one.
QImage SkinAtScale(const QRect& place, int image, qreal ratio) {
    const QSize device(qRound(place.width() * ratio), qRound(place.height() * ratio));
    QImage out(device, QImage::Format_ARGB32_Premultiplied);
    out.fill(Qt::black);
    QPainter painter(&out);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, std::abs(ratio - std::round(ratio)) > 1e-6);
    if (const QImage* background = SharedBackground().Image()) {
        painter.drawImage(QRectF(QPointF(0, 0), QSizeF(device)), *background, QRectF(place));
    }
    CGdiPlusPngResource skin(image, "PNG");
    if (const QImage* face = skin.Image()) {
        painter.drawImage(QRectF(0, 0, face->width() * ratio, face->height() * ratio), *face,
                          QRectF(face->rect()));
    }
    painter.end();
    return out.convertToFormat(QImage::Format_RGB32);
}

// WCAG's relative luminance of a screen colour.
double Luminance(QRgb c) {
    auto channel = [](int v) {
        const double s = v / 255.0;
        return s <= 0.03928 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(qRed(c)) + 0.7152 * channel(qGreen(c)) + 0.0722 * channel(qBlue(c));
}

// The contrast of a text with its background on the screen: its glyphs' cores (the brightest 3 %
// of the pixels, the text being lighter than the dark picture) against the median pixel.
double TextContrast(const QImage& screen, const QRect& area) {
    std::vector<double> levels;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            if (screen.rect().contains(x, y)) {
                levels.push_back(Luminance(screen.pixel(x, y)));
            }
        }
    }
    if (levels.size() < 100) {
        return 0;
    }
    std::sort(levels.begin(), levels.end());
    const double background = levels[levels.size() / 2];
    const std::size_t top = levels.size() - levels.size() * 3 / 100;
    double text = 0;
    for (std::size_t i = top; i < levels.size(); ++i) {
        text += levels[i];
    }
    text /= double(levels.size() - top);
    return (text + 0.05) / (background + 0.05);
}

class ScaleScreenTest : public testing::Test {
protected:
    void SetUp() override {
        setenv("HOME", home.path().c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
        ASSERT_GT(receiver.Port(), 0);
        OrvexWindowOptions options;
        options.reports = {receiver.EventUrl(), "scale-key", "scale-secret"};
        options.agreementDialog = false;
        background = std::make_unique<CTranslucentDlg>(nullptr, [options](CTranslucentDlg* parent) {
            return std::make_unique<COrvexWindow>(parent, options);
        });
        background->Create();
        background->show();
        ASSERT_TRUE(WaitUntil([&] { return background->isVisible() && Window().isVisible(); }, 10000));
        // The pointer away from the controls, so that none shows its hover look.
        Shell("xdotool mousemove 0 0");
        Window().setFocus();  // no control wears the focus mark
        Pump(300);
    }

    COrvexWindow& Window() { return *static_cast<COrvexWindow*>(background->StandardDialog()); }

    // The window's corner on the screen once the X server has it where Qt put it.
    QPoint SettledOrigin() {
        const qreal ratio = background->devicePixelRatioF();
        const QPoint want(qRound(background->x() * ratio), qRound(background->y() * ratio));
        QPoint at;
        WaitUntil(
            [&] {
                at = ScreenOrigin(background->winId());
                return (at - want).manhattanLength() <= 2;
            },
            10000);
        return at;
    }

    // The screen once two reads in a row agree.
    QImage StableScreen() {
        QImage last = RootWindow(shots / "root.png");
        for (int i = 0; i < 20; ++i) {
            Pump(150);
            QImage now = RootWindow(shots / "root.png");
            if (now == last) {
                return now;
            }
            last = std::move(now);
        }
        return last;
    }

    TempDir home;
    TempDir shots;
    TempDir out;
    orvex::test::StatsReceiverProcess receiver{"scale-key", "scale-secret", out / "events.jsonl"};
    std::unique_ptr<CTranslucentDlg> background;
};

// One window per process, as the installer has: the screen is checked once, for every control.
TEST_F(ScaleScreenTest, WindowFitsTheScreenAndShowsEveryControlAsTheSkinScaled) {
    // The status and the amount carry texts, for their contrast.
    Window().View().SetText(ctl::kStatusLabel, "网络错误,正在重试");
    Window().View().SetText(ctl::kAmountLabel, "下载量: 1234.5MB/15360.0MB");
    QScreen* screen = background->screen();
    ASSERT_NE(screen, nullptr);
    const qreal ratio = background->devicePixelRatioF();
    const QRect available = screen->availableGeometry();
    const QSizeF windowPixels = QSizeF(background->size()) * ratio;
    const QSizeF screenPixels = QSizeF(available.size()) * screen->devicePixelRatio();
    SCOPED_TRACE(testing::Message() << "QT_SCALE_FACTOR " << qgetenv("QT_SCALE_FACTOR").constData()
                                    << ", ratio " << ratio << ", window " << windowPixels.width() << "x"
                                    << windowPixels.height() << ", screen " << screenPixels.width() << "x"
                                    << screenPixels.height());
    EXPECT_LE(windowPixels.width(), screenPixels.width() + 0.5);
    EXPECT_LE(windowPixels.height(), screenPixels.height() + 0.5);
    EXPECT_TRUE(available.contains(background->geometry())) << "the window lies inside the free area";
    // Proportions kept: the window is the skin's picture, scaled.
    EXPECT_EQ(background->size(), SharedBackground().Size());

    const QPoint origin = SettledOrigin();
    ASSERT_GE(origin.x(), 0);
    const QImage shown = StableScreen();
    ASSERT_FALSE(shown.isNull());
    if (const char* keep = std::getenv("ORVEX_SCALE_SHOT")) {
        shown.save(QString::fromUtf8(keep));
    }

    const struct {
        const char* what;
        int control;
        int image;
    } table[] = {
        {"close", ctl::kClose, 6042},
        {"minimise", ctl::kMinimize, 6067},
        {"install", ctl::kInstall, 6051},
        {"agreement box", ctl::kAgreeBox, CCheckButton::kCheckedImage},
        {"agreement link", ctl::kAgreementLink, 6084},
        {"folder chooser", ctl::kBrowse, 6047},
    };
    for (const auto& row : table) {
        QWidget* control = Window().Control(row.control);
        ASSERT_NE(control, nullptr) << row.what;
        const QRect place(control->mapTo(background.get(), QPoint(0, 0)), control->size());
        const QPoint at = origin + QPoint(qRound(place.x() * ratio), qRound(place.y() * ratio));
        const Match m = Compare(shown, at, SkinAtScale(place, row.image, ratio), qCeil(ratio));
        EXPECT_GT(m.compared, 20) << row.what;
        EXPECT_GE(m.Share(), 0.9) << row.what << ": " << m.close << " of " << m.compared
                                  << " sampled pixels match the skin's image";
    }

    // The folder box's text is drawn once, in the box: its pixels on the screen are its own render's.
    auto* box = static_cast<QWidget*>(Window().Control(ctl::kFolderBox));
    const QImage own = box->grab().toImage().convertToFormat(QImage::Format_RGB32);
    const QPoint boxAt = origin + QPoint(qRound(box->mapTo(background.get(), QPoint(0, 0)).x() * ratio),
                                         qRound(box->mapTo(background.get(), QPoint(0, 0)).y() * ratio));
    // Garbled text matches far less; a few edge pixels may differ with the window's activation.
    const Match text = Compare(shown, boxAt, own, 3);
    EXPECT_GE(text.Share(), 0.95) << "folder box: " << text.close << " of " << text.compared;

    // Footer and status texts reach 4.5:1 against what lies behind them.
    auto onScreen = [&](const QRect& r) {
        return QRect(origin + QPoint(qRound(r.x() * ratio), qRound(r.y() * ratio)),
                     QSize(qRound(r.width() * ratio), qRound(r.height() * ratio)));
    };
    const struct {
        const char* what;
        QRect place;
    } texts[] = {
        // The notice's text runs over the middle of the bottom edge.
        {"footer", QRect(380, 695, 600, 14)},
        {"status", Window().Control(ctl::kStatusLabel)->geometry()},
        {"amount", Window().Control(ctl::kAmountLabel)->geometry()},
    };
    for (const auto& row : texts) {
        EXPECT_GE(TextContrast(shown, onScreen(row.place)), 4.5) << row.what;
    }
}

TEST_F(ScaleScreenTest, EveryTextFitsItsLabelOrWraps) {
    // The longest texts each label carries: an unreachable proxy in the status, the largest
    // figures, the free-space line.
    const struct {
        int control;
        const char* text;
    } table[] = {
        {ctl::kStatusLabel, "代理服务器 127.0.0.1:3999 无法连接, 请检查代理设置"},
        {ctl::kAmountLabel, "下载量: 15360.0MB/15360.0MB"},
        {ctl::kSpeedLabel, "下载速度: 1023.9MB/S"},
        {ctl::kFreeSpaceLine, "请您预留15G存储空间用以安装《Aldmoor》. 该磁盘剩余存储空间: 99999.9 GB."},
        {ctl::kAgreeLabel, "我已阅读"},
        {ctl::kBusyText, "校验文件中..."},
    };
    for (const auto& row : table) {
        auto* label = static_cast<CXStatic*>(Window().Control(row.control));
        ASSERT_NE(label, nullptr);
        const QString text = QString::fromUtf8(row.text);
        label->SetLabelText(text);
        Pump(20);
        // Laid out at the label's width, every line of the text lies inside the label.
        EXPECT_LE(label->TextHeight(text, label->width()), label->height())
            << row.text << ": " << label->width() << "x" << label->height();
        const QFontMetricsF metrics(label->LabelFont(), label);
        if (metrics.horizontalAdvance(text) <= label->width()) {
            EXPECT_LE(label->height(), label->PlaceInBackground().height() + 1)
                << row.text << " fits one line";
        }
    }
}

}  // namespace
}  // namespace orvex::ui

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    // The application as the installer makes it: at a scale at which the window fits the screen.
    const std::unique_ptr<QApplication> application = orvex::MakeFittingApplication(argc, argv);
    return RUN_ALL_TESTS();
}
