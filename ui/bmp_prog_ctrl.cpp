/*
 * Draws a progress bar whose range, position and caption may be set from worker threads under a
 * mutex, while painting and announcing stay on the UI thread. Each setter stores its values under
 * the lock, then posts Changed to the widget's thread, which schedules a repaint and feeds the
 * announcer. The announcer raises a value notice only when the position differs from the last one
 * told. The paint copies the values under the lock and stretches the mode's fill image over the
 * done width.
 */
#include "ui/bmp_prog_ctrl.h"

#include <QAccessible>
#include <QPainter>
#include <cmath>

namespace orvex::ui {

CBmpProgCtrl::CBmpProgCtrl(QWidget* parent)
    : QWidget(parent), m_announcer(this, [this] {
          // Runs on the UI thread when the announcer fires; comparing with the last told position
          // (-1 at first) keeps range or caption changes that leave the position alone from
          // raising a notice.
          const int now = Position();
          if (now != m_announced) {
              m_announced = now;
              QAccessibleValueChangeEvent notice(this, now);
              QAccessible::updateAccessibility(&notice);
          }
      }) {
    // The paint covers the whole widget with its surface, so Qt need not clear the background
    // first.
    setAttribute(Qt::WA_OpaquePaintEvent);
    InstallAccessibleInterfaces();
}

void CBmpProgCtrl::SetBarRange(int a, int b) {
    {
        std::lock_guard guard(m_lock);
        m_minimum = std::min(a, b);
        m_maximum = std::max(a, b);
    }
    RequestRepaint();
}

bool CBmpProgCtrl::SetBarPos(int position, const QString& caption) {
    {
        std::lock_guard guard(m_lock);
        // A rejected position leaves both position and caption untouched and requests no repaint.
        if (position < m_minimum || position > m_maximum) {
            return false;
        }
        m_position = position;
        m_caption = caption;
    }
    // Outside the lock: on the UI thread the call runs at once and reaches Position(), which takes
    // the same non-recursive mutex.
    RequestRepaint();
    return true;
}

void CBmpProgCtrl::SetBarMode(int mode) {
    m_mode = mode;
    update();
}

int CBmpProgCtrl::Minimum() const {
    std::lock_guard guard(m_lock);
    return m_minimum;
}

int CBmpProgCtrl::Maximum() const {
    std::lock_guard guard(m_lock);
    return m_maximum;
}

int CBmpProgCtrl::Position() const {
    std::lock_guard guard(m_lock);
    return m_position;
}

QString CBmpProgCtrl::Caption() const {
    std::lock_guard guard(m_lock);
    return m_caption;
}

void CBmpProgCtrl::RequestRepaint() {
    // Workers call in from their own threads; the repaint itself belongs to the UI thread.
    QMetaObject::invokeMethod(this, &CBmpProgCtrl::Changed, Qt::AutoConnection);
}

void CBmpProgCtrl::Changed() {
    update();
    m_announcer.Changed();
}

QRect CBmpProgCtrl::BarRect(int mode) {
    switch (mode) {
        case 1:
            // Mode 1 spans x 303 to 1298 and y 357 to 368, 996 x 12 pixels; mode 2 is 996 x 3 just
            // below it.
            return QRect(QPoint(303, 357), QPoint(1299 - 1, 369 - 1));
        case 2:
            return QRect(QPoint(303, 370), QPoint(1299 - 1, 373 - 1));
        default:
            return QRect();
    }
}

int CBmpProgCtrl::FillWidth(int position, int minimum, int maximum, int barWidth) {
    // An empty range fills nothing (the division would be by zero).
    if (maximum <= minimum || barWidth <= 0) {
        return 0;
    }
    // Differences are taken in 64 bits so extreme int ranges cannot overflow. Example: position 50
    // in 1..100 over 996 pixels gives 49 / 99 x 996 = 492.96, truncated to 492.
    const double share = static_cast<double>(static_cast<long long>(position) - minimum) /
                         static_cast<double>(static_cast<long long>(maximum) - minimum);
    const double width = std::trunc(share * barWidth);
    // A position below the minimum gives a negative share and so no fill; one above the maximum is
    // clamped to the full bar below.
    if (!(width > 0)) {
        return 0;
    }
    return width >= barWidth ? barWidth : static_cast<int>(width);
}

void CBmpProgCtrl::paintEvent(QPaintEvent*) {
    if (m_mode == 1 || m_mode == 2) {
        // Any other mode keeps the previous rectangle, empty at first, so nothing is filled.
        m_bar = BarRect(m_mode);
    }
    int position, minimum, maximum;
    {
        // All three are copied in one hold so a paint never mixes a worker's old and new values.
        std::lock_guard guard(m_lock);
        position = m_position;
        minimum = m_minimum;
        maximum = m_maximum;
    }
    // Starts in the key colour; only the done part gets the fill.
    QImage surface = DeviceSurface(*this, size(), QImage::Format_RGB32, Qt::black);
    if (surface.isNull()) {
        return;
    }
    const int fill = FillWidth(position, minimum, maximum, m_bar.width());
    const QImage* image = m_mode == 1 ? m_fill1.Image() : m_mode == 2 ? m_fill2.Image() : nullptr;
    if (fill > 0 && image) {
        QPainter painter(&surface);
        SmoothScaling(painter);
        // The fill starts at the surface's left edge and the whole image is scaled into the done
        // width.
        painter.drawImage(QRect(0, 0, fill, m_bar.height()), *image, image->rect());
    }
    QPainter out(this);
    out.drawImage(QPoint(0, 0), surface);
}

}  // namespace orvex::ui
