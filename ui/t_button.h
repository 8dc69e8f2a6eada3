// A push button drawn from up to four images: normal, hover, pressed (also the disabled face) and
// a backdrop under the face.
#pragma once

#include <QAbstractButton>
#include <QBasicTimer>
#include <QString>

#include "ui/png_resource.h"

namespace orvex::ui {

class CTButton : public QAbstractButton {
    Q_OBJECT
public:
    static constexpr int kHoverTimerId = 1006;
    static constexpr int kHoverPollMs = 10;
    enum State { kNormal = 1, kPressed = 3 };

    explicit CTButton(QWidget* parent = nullptr);

    // Stores the numbers and settings, loads the four "PNG" images (a missing one stays empty) and
    // repaints. The backdrop is the window's background image when useWindowBackground is set,
    // else the backdrop image; either way the piece under the button (ownPosition) or the piece of
    // the button's size at (sourceX, sourceY).
    void SetButtonImages(int normal, int hover, int pressed, int backdrop, bool ownPosition = true,
                         int sourceX = 0, int sourceY = 0, bool useWindowBackground = false);

    // A null text does nothing; an empty text is a text like any other.
    void SetTipText(const QString& text, bool activate = true);

    // A button that opens a page is a link to assistive technology.
    void SetLinkRole(bool link) { m_link = link; }
    bool IsLink() const { return m_link; }

    int State() const { return m_state; }
    bool IsHover() const { return m_hover; }
    bool IsTracking() const { return m_tracking; }
    // One tick of the hover poll, as the timer runs it.
    void PollHover();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void timerEvent(QTimerEvent* event) override;
    bool event(QEvent* event) override;

private:
    const QImage* FaceImage() const;
    QRect PositionInParent() const;

    int m_numbers[4] = {0, 0, 0, 0};
    CGdiPlusPngResource m_normal, m_hoverImage, m_pressed, m_backdrop;
    int m_state = kNormal;
    bool m_hover = false;
    bool m_tracking = false;
    bool m_useWindowBackground = false;
    bool m_ownPosition = false;
    QPoint m_source{450, 10};
    QString m_tip;
    bool m_tipActive = false;
    bool m_hasTool = false;
    bool m_link = false;
    QBasicTimer m_hoverTimer;
};

}  // namespace orvex::ui
