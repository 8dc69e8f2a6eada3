// An animated GIF played frame by frame with the delays stored in the file (timer 9988).
#pragma once

#include <QBasicTimer>
#include <QImage>
#include <QWidget>
#include <vector>

#include "ui/png_resource.h"

namespace orvex::ui {

class CGifControl : public QWidget {
    Q_OBJECT
public:
    static constexpr int kFrameTimerId = 9988;

    explicit CGifControl(QWidget* parent = nullptr);

    // Decodes the resource's frames and reads their delays; false (and nothing to show) otherwise.
    bool LoadGif(int number, const char* type = "GIF");
    void PlayGif();
    // The current frame stays on screen.
    void StopGif();

    bool IsPlaying() const { return m_playing; }
    int FrameCount() const { return static_cast<int>(m_frames.size()); }
    // In hundredths of a second.
    int FrameDelay(int frame) const;
    // The frame on screen, and the index the next tick selects.
    int ShownFrame() const { return m_shown; }
    int NextIndex() const { return m_index; }
    // The interval the frame timer was last armed with, in milliseconds (-1 before the first).
    int ArmedIntervalMs() const { return m_armedMs; }
    // One tick of the frame timer: shows the next frame and, while playing, arms the timer with
    // its delay.
    void AdvanceFrame();

protected:
    void paintEvent(QPaintEvent* event) override;
    void timerEvent(QTimerEvent* event) override;

private:
    void Arm(int frame);

    CGdiPlusPngResource m_image;
    std::vector<QImage> m_frames;
    std::vector<int> m_delays;
    int m_shown = 0;
    int m_index = 0;
    int m_armedMs = -1;
    bool m_playing = false;
    QBasicTimer m_timer;
};

}  // namespace orvex::ui
