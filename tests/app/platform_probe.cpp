// Starts Qt the way the installer does and prints the platform it got, then the place of two
// frameless top-level windows moved together, as "platform x1,y1 x2,y2".
#include <QGuiApplication>
#include <QRasterWindow>
#include <QTimer>
#include <cstdio>

#include "app/platform_choice.h"

int main(int argc, char** argv) {
    orvex::ApplyPlatformChoice(argc, argv);
    QGuiApplication app(argc, argv);
    QRasterWindow background;
    QRasterWindow surface;
    for (QRasterWindow* w : {&background, &surface}) {
        w->setFlags(Qt::Window | Qt::FramelessWindowHint);
        w->setGeometry(120, 80, 200, 100);
        w->show();
    }
    QTimer::singleShot(300, [&] {
        background.setPosition(240, 160);
        surface.setPosition(240, 160);
    });
    QTimer::singleShot(1200, [&] {
        std::printf("%s %d,%d %d,%d\n", qPrintable(QGuiApplication::platformName()), background.x(),
                    background.y(), surface.x(), surface.y());
        app.quit();
    });
    return app.exec();
}
