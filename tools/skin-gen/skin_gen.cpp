// Draws every image of the installer's skin and writes them into the folder given on the command
// line: the window background and its companion, the buttons with their hover and pressed faces,
// the check box, the bar fills, the agreement panel, the busy animation and the icon. Everything
// is painted from code with a fixed random seed, so a run gives the same pixels for the same fonts.
#include <QDir>
#include <QGuiApplication>
#include <cstdio>
#include <utility>

#include "tools/skin-gen/skin_draw.h"

using namespace orvex::skin;

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: skin-gen <output folder>\n");
        return 2;
    }
    const QDir out(QString::fromLocal8Bit(argv[1]));
    if (!QDir().mkpath(out.path())) {
        std::fprintf(stderr, "cannot make %s\n", argv[1]);
        return 1;
    }
    bool ok = true;
    auto save = [&](const QImage& image, const char* name) {
        const QString path = out.filePath(QString::fromLatin1(name));
        if (!image.save(path, "PNG")) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
            ok = false;
        }
    };
    save(DrawBackground(Dusk(), 0x5eed1357u), "background.png");
    save(DrawBackground(Night(), 0x5eed0719u), "background_night.png");

    struct Big {
        const char* stem;
        const char* caption;
        QColor top, bottom;
    };
    const Big bigs[] = {
        {"install", "开始安装", QColor(238, 128, 44), QColor(160, 44, 18)},
        {"continue", "继续安装", QColor(62, 152, 214), QColor(22, 70, 146)},
        {"play", "开始游戏", QColor(128, 204, 72), QColor(34, 116, 30)},
        {"pause", "暂停下载", QColor(136, 124, 160), QColor(58, 48, 84)},
    };
    const std::pair<Face, const char*> faces[] = {
        {Face::Normal, "normal"}, {Face::Hover, "hover"}, {Face::Pressed, "pressed"}};
    for (const Big& b : bigs) {
        for (auto [face, suffix] : faces) {
            save(DrawBigButton({253, 80}, QString::fromUtf8(b.caption), b.top, b.bottom, face, 28),
                 QStringLiteral("%1_%2.png")
                     .arg(QLatin1String(b.stem), QLatin1String(suffix))
                     .toLatin1()
                     .constData());
        }
    }
    for (auto [face, suffix] : faces) {
        const QByteArray s(suffix);
        save(DrawBigButton({173, 75}, QStringLiteral("确定"), QColor(238, 128, 44), QColor(160, 44, 18), face,
                           26),
             ("ok_" + s + ".png").constData());
        save(DrawClose(face), ("close_" + s + ".png").constData());
        save(DrawMinimise(face), ("minimise_" + s + ".png").constData());
        save(DrawFolderButton(face), ("folder_" + s + ".png").constData());
    }
    save(DrawCheck(false), "check_off.png");
    save(DrawCheck(true), "check_on.png");
    save(DrawLink(), "agreement_link.png");
    save(DrawBar(12, QColor(255, 232, 150), QColor(244, 156, 44), QColor(168, 78, 18)), "bar_main.png");
    save(DrawBar(3, QColor(150, 236, 255), QColor(70, 196, 240), QColor(26, 120, 180)), "bar_thin.png");
    save(DrawPanel(), "pop.png");
    save(DrawIcon(), "icon.png");
    if (!WriteBusyGif(out.filePath(QStringLiteral("busy.gif")))) {
        std::fprintf(stderr, "cannot write busy.gif\n");
        ok = false;
    }
    return ok ? 0 : 1;
}
