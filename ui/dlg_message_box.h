// The themed message box: a dark panel ("PNG" 6079, 704 x 413) with the prompt in white and one
// skinned OK button, placed over the main window. The OK button has the keyboard: Enter or Space
// press it; Escape closes the box.
#pragma once

#include <QDialog>
#include <QRect>
#include <QString>

#include "ui/png_resource.h"
#include "ui/t_button.h"

namespace orvex::ui {

class CDlgMessageBox : public QDialog {
    Q_OBJECT
public:
    static constexpr int kTemplateId = 159;
    static constexpr int kPanelImage = 6079;
    enum Result { kOk = 1, kCancel = 2 };

    explicit CDlgMessageBox(QWidget* parent = nullptr);

    void SetPrompt(const QString& prompt) { m_prompt = prompt; }
    // Kept but not used: the box always offers OK alone.
    void SetType(unsigned type) { m_type = type; }
    // The owner's rectangle in screen coordinates.
    void SetOwnerRect(const QRect& owner) { m_owner = owner; }

    // Places the box and its buttons; DoModal runs it.
    bool OnInitDialog();
    // kOk when OK ends it, kCancel when the window is closed otherwise (Escape, the window system).
    int DoModal();

    // Left edge: owner left + (owner width - W) / 2 + 100; top: owner top + (owner height - H) / 2 - 60.
    static QRect Placement(const QRect& owner, const QSize& box);

    const QString& Prompt() const { return m_prompt; }
    unsigned Type() const { return m_type; }
    CTButton& OkButton() { return m_ok; }
    CTButton& CancelButton() { return m_cancel; }
    CTButton& CloseButton() { return m_x; }

    void reject() override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QString m_prompt;
    unsigned m_type = 0;
    QRect m_owner;
    CGdiPlusPngResource m_background{kPanelImage, "PNG"};
    CTButton m_ok{this};      // 1021
    CTButton m_cancel{this};  // 1031
    CTButton m_x{this};       // 1033
};

// The application's message box: the themed box over the registered main window (or centred on
// the screen without one). Stands in for the framework's standard box wherever the application
// shows one; the workflow's own questions use QMessageBox directly.
void SetMessageBoxOwner(QWidget* mainWindow);
int DoMessageBox(const QString& prompt, unsigned type = 0, unsigned helpId = 0);

}  // namespace orvex::ui
