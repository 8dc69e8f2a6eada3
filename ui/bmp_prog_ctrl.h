// A progress bar that stretches a fill image over the done part and leaves the rest in the key
// colour, so that the background's own track shows there. Mode 1: 996 x 12 with "PNG" 6071; mode 2:
// 996 x 3 with "PNG" 6072. SetBarRange and SetBarPos may be called from any thread.
#pragma once

#include <QRect>
#include <QString>
#include <QWidget>
#include <mutex>

#include "ui/accessibility.h"
#include "ui/png_resource.h"

namespace orvex::ui {

class CBmpProgCtrl : public QWidget {
    Q_OBJECT
public:
    static constexpr int kMainFillImage = 6071;
    static constexpr int kThinFillImage = 6072;

    explicit CBmpProgCtrl(QWidget* parent = nullptr);

    // Minimum = the smaller, maximum = the larger.
    void SetBarRange(int a, int b);
    // Stores position and caption and repaints when minimum <= position <= maximum; otherwise false
    // and nothing changes.
    bool SetBarPos(int position, const QString& caption = QString());
    void SetBarMode(int mode);
    // Listeners hear a new position at most once per interval (0: every change).
    void SetAnnounceInterval(int ms) { m_announcer.SetInterval(ms); }

    int Minimum() const;
    int Maximum() const;
    int Position() const;
    QString Caption() const;
    // The bar rectangle of a mode; empty for a mode other than 1 or 2.
    static QRect BarRect(int mode);
    // Filled width in pixels for a position in a range over a bar of `barWidth` pixels: truncated
    // towards zero, 0 when the range is empty.
    static int FillWidth(int position, int minimum, int maximum, int barWidth);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void RequestRepaint();
    void Changed();

    mutable std::mutex m_lock;  // guards the four values below
    int m_minimum = 1;
    int m_maximum = 100;
    int m_position = 0;
    QString m_caption;
    int m_mode = 0;  // set once by the owning window, UI thread
    QRect m_bar;
    CGdiPlusPngResource m_fill1{kMainFillImage, "PNG"};
    CGdiPlusPngResource m_fill2{kThinFillImage, "PNG"};
    int m_announced = -1;  // UI thread
    ChangeAnnouncer m_announcer;
};

}  // namespace orvex::ui
