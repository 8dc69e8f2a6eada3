/*
 * Builds the installer's sample surface and composites a window the way a desktop would. The
 * constructor gives every control a fixed place on a 1357 x 719 surface, which is the size of the
 * background skin image. Buttons get skin image numbers for their faces, and the labels, bars,
 * animation and folder field get sample text and positions. Composite draws the window's layered
 * background over a desktop picture, then draws the surface's rendered controls clipped to the
 * surface's mask, so key-coloured surface pixels let the background show through.
 */
#include "tests/ui/sample_window.h"

#include <QPainter>

namespace orvex::test {

using namespace orvex::ui;

SampleSurface::SampleSurface(CTranslucentDialog* parent) : CStandardDialog(102, 0x000000, parent) {
    resize(1357, 719);
    const QString face = QStringLiteral("微软雅黑");
    const Colorref gold = Rgb(255, 181, 81);
    close.setGeometry(1316, 14, 30, 24);
    // 6038 is the background image's number in the skin table, passed here as each button's fourth
    // image.
    close.SetButtonImages(6042, 6081, 6080, 6038, true, 0, 0, true);
    minimise.setGeometry(1290, 14, 16, 24);
    minimise.SetButtonImages(6067, 6082, 6083, 6038, true, 0, 0, true);
    install.setGeometry(655, 402, 253, 80);
    install.SetButtonImages(6051, 6054, 6052, 6038, true, 0, 0, true);
    tick.setGeometry(700, 482, 39, 31);
    tick.SetCheckState(1);
    tickLabel.setGeometry(741, 488, 59, 31);
    tickLabel.SetLabelStyle(gold, Rgb(255, 255, 255), face, 19, true);
    tickLabel.SetLabelText(QStringLiteral("我已阅读"));
    link.setGeometry(807, 490, 53, 29);
    link.SetButtonImages(6084, 6084, 6084, 6038, true, 0, 0, true);
    busy.setGeometry(720, 540, 40, 40);
    busy.LoadGif(6082, "GIF");
    // Three steps leave the animation on a frame other than its first for the screenshot.
    busy.AdvanceFrame();
    busy.AdvanceFrame();
    busy.AdvanceFrame();
    checkText.setGeometry(775, 540, 70, 40);
    checkText.SetLabelStyle(gold, Rgb(255, 255, 255), face, 19, true);
    checkText.SetLabelText(QStringLiteral("校验中"));
    folderCaption.setGeometry(530, 588, 50, 30);
    folderCaption.SetLabelStyle(gold, 0, face, 19, true);
    folderCaption.SetLabelText(QStringLiteral("安装到:"));
    folder.setGeometry(586, 590, 399, 26);
    folder.setFrame(false);
    folder.setText(QStringLiteral("/home/player/Games/Brevant/Aldmoor"));
    folder.setStyleSheet(
        QStringLiteral("QLineEdit { background: rgb(24, 18, 30); color: rgb(240, 226, 200); "
                       "padding-left: 6px; font-size: 14px; }"));
    chooser.setGeometry(986, 571, 64, 64);
    chooser.SetButtonImages(6047, 6050, 6048, 6038, true, 0, 0, true);
    freeSpace.setGeometry(580, 641, 500, 20);
    freeSpace.SetLabelStyle(gold, 0, face, 14, true);
    freeSpace.SetLabelText(
        QStringLiteral("请您预留15G存储空间用以安装《Aldmoor》. 该磁盘剩余存储空间: 212 GB."));
    mainBar.setGeometry(303, 357, 996, 12);
    mainBar.SetBarMode(1);
    mainBar.SetBarRange(0, 100);
    mainBar.SetBarPos(62);
    thinBar.setGeometry(303, 370, 996, 3);
    thinBar.SetBarMode(2);
    thinBar.SetBarRange(0, 100);
    thinBar.SetBarPos(35);
    // The four status labels share one gold style and differ only in place and text. The narrow
    // literals are UTF-8, so they are read with fromUtf8.
    const struct {
        CXStatic* label;
        QRect place;
        const char* text;
    } labels[] = {
        {&status, {305, 378, 110, 21}, "正在下载"},
        {&amount, {500, 378, 205, 21}, "已下载: 2.36GB/3.80GB"},
        {&speed, {760, 378, 195, 21}, "下载速度: 5.21MB/s"},
        {&timeLeft, {990, 378, 209, 21}, "剩余时间: 00:04:43"},
    };
    for (const auto& l : labels) {
        l.label->setGeometry(l.place);
        l.label->SetLabelStyle(gold, 0, face, 19, true);
        l.label->SetLabelText(QString::fromUtf8(l.text));
    }
}

QImage Composite(CTranslucentDialog& window, const QImage& desktop, QPoint at) {
    // Converting to premultiplied ARGB lets the painter blend the layered image's partly
    // transparent shadow over the desktop rather than copy it.
    QImage shot = desktop.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&shot);
    painter.drawImage(at, window.LayeredImage());
    // StandardDialog is null for a window that has no surface; the picture then holds only the
    // background.
    if (CStandardDialog* surface = window.StandardDialog()) {
        // The mask is rebuilt first so the clip matches what the controls paint now, not what they
        // painted at the last update.
        surface->UpdateKeyMask();
        const QImage controls = surface->grab().toImage();
        painter.save();
        // The mask is in surface coordinates. The surface covers the whole window, so shifting the
        // mask by `at` lines it up with where the window sits in the picture.
        painter.setClipRegion(surface->mask().translated(at));
        painter.drawImage(at, controls);
        painter.restore();
    }
    return shot;
}

}  // namespace orvex::test
