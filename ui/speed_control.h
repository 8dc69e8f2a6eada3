// The speed figure of the main window, which is also where the user sets the download cap: a click,
// Enter, Space or Down opens a small menu of caps (不限速, 512 KB/s, 1, 2, 5, 10 MB/s and a value of
// the user's own). While nothing downloads the figure is empty, and the control shows the cap in its
// place. A small triangle after the text says that it opens a menu; assistive technology sees a
// menu button named "下载限速" whose description is the cap and the figure.
//
// The control only offers the choice: whoever owns it applies and remembers the cap it announces.
#pragma once

#include <QAction>
#include <QActionGroup>
#include <QMenu>
#include <QString>
#include <cstdint>
#include <vector>

#include "ui/x_static.h"

namespace orvex::ui {

class CSpeedControl : public CXStatic {
    Q_OBJECT
public:
    static constexpr const char* kAccessibleName = "下载限速";

    explicit CSpeedControl(QWidget* parent = nullptr);

    // The workflow's speed text; empty while nothing downloads. UI thread.
    void SetSpeedText(const QString& text);
    QString SpeedText() const { return m_speedText; }
    // The cap the control shows as in force, in bytes per second (0: none).
    void ShowCap(std::int64_t bytesPerSecond);
    std::int64_t Cap() const { return m_cap; }
    // The cap and the figure, as assistive technology reads them.
    QString Description() const;

    // Opens the menu under the control, the entry in force marked and under the keyboard.
    void OpenMenu();
    QMenu& Menu() { return m_menu; }
    // Asks for a value of the user's own (parsed as the command lines' RATE) and announces it, until
    // a valid value is given or the question is cancelled.
    void AskOwnValue();

signals:
    // The user chose a cap, in bytes per second (0: none).
    void CapChosen(qint64 bytesPerSecond);

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    void ShowText();

    QString m_speedText;
    std::int64_t m_cap = 0;
    QMenu m_menu;
    QActionGroup m_group{this};
    std::vector<QAction*> m_fixed;  // one per fixed entry, in order
    QAction* m_own = nullptr;
};

}  // namespace orvex::ui
