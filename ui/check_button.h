// A check box drawn from two images (unchecked "PNG" 6068, checked "PNG" 6069, 39 x 31) followed by
// its caption. Clicking reports the click but never changes the state: only SetCheckState does.
#pragma once

#include <QAbstractButton>

namespace orvex::ui {

class CCheckButton : public QAbstractButton {
    Q_OBJECT
public:
    static constexpr int kUncheckedImage = 6068;
    static constexpr int kCheckedImage = 6069;

    explicit CCheckButton(QWidget* parent = nullptr);

    // 0 clears, 1 sets, anything else keeps the state; repaints in every case.
    void SetCheckState(int value);
    bool IsChecked() const { return m_checked; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool m_checked = false;
};

}  // namespace orvex::ui
