/*
 * Plays an animated GIF resource frame by frame. LoadGif decodes every frame through QImageReader
 * and reads the per-frame delays from the raw bytes. PlayGif shows frame 0 and arms one timer with
 * its delay, and each tick advances one frame and re-arms with the new frame's delay while
 * playing. m_shown is the frame painted, m_index the one the next tick brings.
 */
#include "ui/gif_control.h"

#include <QBuffer>
#include <QImageReader>
#include <QPainter>

#include "ui/gif_delays.h"

namespace orvex::ui {

CGifControl::CGifControl(QWidget* parent) : QWidget(parent) {}

bool CGifControl::LoadGif(int number, const char* type) {
    // Stopped and cleared first, so a failed load leaves nothing on screen.
    StopGif();
    m_frames.clear();
    m_delays.clear();
    m_shown = 0;
    m_index = 0;
    if (!m_image.Load(number, type)) {
        update();
        return false;
    }
    QByteArray bytes = m_image.Bytes();
    QBuffer stream(&bytes);
    stream.open(QIODevice::ReadOnly);
    QImageReader reader(&stream, "gif");
    while (true) {
        QImage frame = reader.read();
        if (frame.isNull()) {
            break;
        }
        m_frames.push_back(frame.convertToFormat(QImage::Format_ARGB32_Premultiplied));
    }
    if (m_frames.empty()) {
        // A file the reader cannot split still shows the single image the resource loaded.
        m_frames.push_back(*m_image.Image());
    }
    const auto* raw = reinterpret_cast<const std::uint8_t*>(bytes.constData());
    if (auto delays = ReadGifFrameDelays({raw, static_cast<std::size_t>(bytes.size())})) {
        m_delays = std::move(*delays);
    }
    // Pads missing delays with 0 or drops surplus ones, so each frame has one delay; unreadable
    // delays leave all at 0.
    m_delays.resize(m_frames.size(), 0);
    update();
    return true;
}

int CGifControl::FrameDelay(int frame) const {
    if (frame < 0 || frame >= static_cast<int>(m_delays.size())) {
        return 0;
    }
    return m_delays[static_cast<std::size_t>(frame)];
}

void CGifControl::Arm(int frame) {
    // Delays are hundredths of a second: 7 arms 70 ms, and 0 fires as soon as the event loop is
    // free.
    m_armedMs = FrameDelay(frame) * 10;
    m_timer.start(m_armedMs, this);
}

void CGifControl::PlayGif() {
    if (m_playing || m_frames.empty()) {
        return;
    }
    m_shown = 0;
    Arm(0);
    // With one frame 1 % 1 is 0, so the same frame repeats.
    m_index = 1 % FrameCount();
    update();
    m_playing = true;
}

void CGifControl::StopGif() {
    if (!m_playing) {
        return;
    }
    m_timer.stop();
    m_playing = false;
}

void CGifControl::AdvanceFrame() {
    if (m_frames.empty()) {
        return;
    }
    // Stopped first so a call while not playing leaves no timer pending.
    m_timer.stop();
    m_shown = m_index;
    if (m_playing) {
        Arm(m_index);  // a stopped animation gets no further ticks
    }
    // With three frames, successive ticks show 1, 2, 0, 1 and so on.
    m_index = (m_index + 1) % FrameCount();
    update();
}

void CGifControl::timerEvent(QTimerEvent* event) {
    if (event->timerId() == m_timer.timerId()) {
        AdvanceFrame();
        return;
    }
    QWidget::timerEvent(event);
}

void CGifControl::paintEvent(QPaintEvent*) {
    if (m_frames.empty()) {
        return;
    }
    QPainter painter(this);
    SmoothScaling(painter);
    painter.drawImage(QPoint(0, 0), m_frames[static_cast<std::size_t>(m_shown)]);
}

}  // namespace orvex::ui
