/*
 * Creates one QApplication for the whole test binary through a GoogleTest global environment, and
 * offers helpers that encode images as PNG bytes and run the event loop for a set time or until a
 * condition holds. GoogleTest calls the environment's SetUp before any test runs, so every widget
 * a test builds finds an application. TearDown destroys the application after the last test. A
 * message handler is installed before the application exists and drops one class of platform
 * warning.
 */
#include "tests/ui/qt_test_env.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QBuffer>
#include <QElapsedTimer>
#include <QThread>
#include <memory>

namespace orvex::test {

namespace {

// The offscreen platform says at every mask and raise that it has none; the tests read the masks
// from the widgets themselves.
void QuietHandler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    // Only messages with this prefix are dropped; every other message goes on to Qt's default
    // output.
    if (message.startsWith(QLatin1String("This plugin does not support"))) {
        return;
    }
    qt_message_output(type, context, message);
}

class QtApplicationEnvironment : public testing::Environment {
public:
    void SetUp() override {
        qInstallMessageHandler(QuietHandler);
        // These are static because QApplication keeps references to argc and argv, and they have
        // to outlive it.
        static int argc = 1;
        static char name[] = "orvex-ui-test";
        static char* argv[] = {name, nullptr};
        m_app = std::make_unique<QApplication>(argc, argv);
    }
    void TearDown() override { m_app.reset(); }

private:
    std::unique_ptr<QApplication> m_app;
};

// GoogleTest owns registered environments.
[[maybe_unused]] testing::Environment* const kQtEnvironment =
    testing::AddGlobalTestEnvironment(new QtApplicationEnvironment);

}  // namespace

std::string PngBytes(const QImage& image) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes.toStdString();
}

std::string SolidPng(QSize size, QColor colour) {
    QImage image(size, QImage::Format_ARGB32);
    image.fill(colour);
    return PngBytes(image);
}

bool WaitUntil(const std::function<bool()>& done, int timeoutMs) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > timeoutMs) {
            // One last check after the deadline, so a condition that became true during the final
            // round of events still counts.
            return done();
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(2);
    }
    return true;
}

void Pump(int ms) {
    QElapsedTimer clock;
    clock.start();
    // The do-while processes events at least once, so Pump() with no argument still runs one
    // round.
    do {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    } while (clock.elapsed() < ms);
}

}  // namespace orvex::test
