/*
 * Makes the installer's own widgets visible to screen readers with the right roles, states, values
 * and actions, and speaks short status messages through a hidden live region.
 * InstallAccessibleInterfaces registers Factory with Qt once; Qt then hands Factory each class
 * name on a widget's chain, and the matching wrapper reads the widget's current state on every
 * query rather than caching it. CLiveRegion::Say keeps one pending message, its ChangeAnnouncer
 * decides when CLiveRegion::Fire runs, and Fire publishes the message as the widget's name and
 * re-shows it. The key helpers let an event filter turn Return or Enter into a click on a focused
 * button.
 */
#include "ui/accessibility.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QAccessibleWidget>
#include <QKeyEvent>

#include "ui/bmp_prog_ctrl.h"
#include "ui/check_button.h"
#include "ui/dlg_agree_info.h"
#include "ui/dlg_message_box.h"
#include "ui/t_button.h"
#include "ui/x_static.h"

namespace orvex::ui {

namespace {

// An image button: a push button, or a link where it opens a page. Its name is the caption its
// images show, set by the window as the accessible name.
class AccessibleImageButton : public QAccessibleWidget {
public:
    explicit AccessibleImageButton(CTButton* button) : QAccessibleWidget(button, QAccessible::Button) {}

    // Asked each time: the interface may be made before the window tells the button its role.
    QAccessible::Role role() const override {
        // Button or Link depending on the button at the moment of the query.
        return Button()->IsLink() ? QAccessible::Link : QAccessible::Button;
    }

    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        // Pressed if either Qt's down flag or the button's own pressed state is set.
        s.pressed = Button()->isDown() || Button()->State() == CTButton::kPressed;
        return s;
    }
    QStringList actionNames() const override { return {pressAction()}; }
    void doAction(const QString& action) override {
        // Nothing happens when the button is disabled or hidden.
        if (action == pressAction() && Button()->isEnabled() && Button()->isVisible()) {
            Button()->click();
        }
    }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }

private:
    // The static_cast holds because Factory creates this wrapper only for objects whose class name
    // is CTButton's.
    CTButton* Button() const { return static_cast<CTButton*>(widget()); }
};

// The agreement tick. The box itself never changes its state on a click (the workflow decides),
// so the state it shows is read from the box.
class AccessibleCheckButton : public QAccessibleWidget {
public:
    explicit AccessibleCheckButton(CCheckButton* box) : QAccessibleWidget(box, QAccessible::CheckBox) {}

    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        s.checkable = true;
        s.checked = Box()->IsChecked();
        return s;
    }
    QStringList actionNames() const override { return {toggleAction()}; }
    void doAction(const QString& action) override {
        if (action == toggleAction() && Box()->isEnabled() && Box()->isVisible()) {
            Box()->click();
        }
    }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }

private:
    CCheckButton* Box() const { return static_cast<CCheckButton*>(widget()); }
};

// A label: its text is its name.
class AccessibleLabel : public QAccessibleWidget {
public:
    explicit AccessibleLabel(CXStatic* label) : QAccessibleWidget(label, QAccessible::StaticText) {}

    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name) {
            // A name set on the label takes precedence; without one the label's text is used.
            const QString own = widget()->accessibleName();
            return own.isEmpty() ? static_cast<CXStatic*>(widget())->LabelText() : own;
        }
        return QAccessibleWidget::text(t);
    }
};

// A progress bar with its value and range.
class AccessibleBar : public QAccessibleWidget, public QAccessibleValueInterface {
public:
    explicit AccessibleBar(CBmpProgCtrl* bar) : QAccessibleWidget(bar, QAccessible::ProgressBar) {}

    // Exposing the value interface lets clients ask for the current value, minimum and maximum,
    // not just the text.
    void* interface_cast(QAccessible::InterfaceType type) override {
        if (type == QAccessible::ValueInterface) {
            return static_cast<QAccessibleValueInterface*>(this);
        }
        return QAccessibleWidget::interface_cast(type);
    }
    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Value) {
            // A position of 42 reads as "42%", whatever Maximum is.
            return QString::number(Bar()->Position()) + QLatin1Char('%');
        }
        return QAccessibleWidget::text(t);
    }
    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        s.readOnly = true;
        return s;
    }
    QVariant currentValue() const override { return Bar()->Position(); }
    // Writes are ignored, matching the readOnly state.
    void setCurrentValue(const QVariant&) override {}
    QVariant maximumValue() const override { return Bar()->Maximum(); }
    QVariant minimumValue() const override { return Bar()->Minimum(); }
    QVariant minimumStepSize() const override { return 1; }

private:
    CBmpProgCtrl* Bar() const { return static_cast<CBmpProgCtrl*>(widget()); }
};

// The themed message box: an alert whose name is its prompt, so that it is read out when it opens.
class AccessibleMessageBox : public QAccessibleWidget {
public:
    explicit AccessibleMessageBox(CDlgMessageBox* box) : QAccessibleWidget(box, QAccessible::AlertMessage) {}

    QString text(QAccessible::Text t) const override {
        const QString prompt = static_cast<CDlgMessageBox*>(widget())->Prompt();
        // The description is always the prompt. The name is the accessible name if one was set,
        // otherwise the prompt.
        if (t == QAccessible::Name || t == QAccessible::Description) {
            return widget()->accessibleName().isEmpty() || t == QAccessible::Description
                       ? prompt
                       : widget()->accessibleName();
        }
        return QAccessibleWidget::text(t);
    }
};

QAccessibleInterface* Factory(const QString& className, QObject* object) {
    // Returning null leaves non-widgets and unmatched classes to Qt's own interfaces.
    if (!object || !object->isWidgetType()) {
        return nullptr;
    }
    // Asked once per class on the object's chain, most derived first: answer for our own classes.
    if (className == QLatin1String(CTButton::staticMetaObject.className())) {
        return new AccessibleImageButton(static_cast<CTButton*>(object));
    }
    if (className == QLatin1String(CCheckButton::staticMetaObject.className())) {
        return new AccessibleCheckButton(static_cast<CCheckButton*>(object));
    }
    if (className == QLatin1String(CXStatic::staticMetaObject.className())) {
        return new AccessibleLabel(static_cast<CXStatic*>(object));
    }
    if (className == QLatin1String(CBmpProgCtrl::staticMetaObject.className())) {
        return new AccessibleBar(static_cast<CBmpProgCtrl*>(object));
    }
    if (className == QLatin1String(CDlgMessageBox::staticMetaObject.className())) {
        return new AccessibleMessageBox(static_cast<CDlgMessageBox*>(object));
    }
    if (className == QLatin1String(CLiveRegion::staticMetaObject.className())) {
        return new QAccessibleWidget(static_cast<QWidget*>(object), QAccessible::Notification);
    }
    if (className == QLatin1String(DlgAgreeInfo::staticMetaObject.className())) {
        return new QAccessibleWidget(static_cast<QWidget*>(object), QAccessible::Dialog);
    }
    return nullptr;
}

}  // namespace

void InstallAccessibleInterfaces() {
    // A function-local static runs its initialiser only once, so the factory is registered once
    // even though every CLiveRegion constructor calls this function.
    static const bool installed = [] {
        QAccessible::installFactory(&Factory);
        return true;
    }();
    (void)installed;
}

// A hidden 1×1 widget that takes no mouse input or focus; it exists only to carry the announced
// text as its name.
CLiveRegion::CLiveRegion(QWidget* parent) : QWidget(parent), m_announcer(this, [this] { Fire(); }) {
    InstallAccessibleInterfaces();
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
    setGeometry(0, 0, 1, 1);
    hide();
}

void CLiveRegion::Say(const QString& text, bool urgent) {
    if (text.isEmpty()) {
        return;
    }
    // Within one interval a status outranks a figure; among equals the latest wins.
    if (urgent || !m_pendingUrgent || m_pending.isEmpty()) {
        m_pending = text;
        m_pendingUrgent = urgent;
    }
    m_announcer.Changed();
}

void CLiveRegion::Fire() {
    // Nothing is done when nothing is pending.
    if (m_pending.isEmpty()) {
        return;
    }
    // The pending text is cleared so the next interval starts with no message and no urgency.
    setAccessibleName(m_pending);
    m_pending.clear();
    m_pendingUrgent = false;
    // A notification is read out as it appears.
    hide();
    show();
    emit Said(accessibleName());
}

ChangeAnnouncer::ChangeAnnouncer(QObject* owner, std::function<void()> announce)
    : m_announce(std::move(announce)), m_pending(owner) {
    m_pending.setSingleShot(true);
    // Using owner as the context means the connection ends when the owner is destroyed.
    QObject::connect(&m_pending, &QTimer::timeout, owner, [this] { Fire(); });
}

void ChangeAnnouncer::Changed() {
    // Fires at once when there is no interval, when it has never fired, or when the interval has
    // already passed. The timer is stopped so a scheduled firing does not follow straight after.
    if (m_intervalMs <= 0 || !m_last.isValid() || m_last.elapsed() >= m_intervalMs) {
        m_pending.stop();
        Fire();
        return;
    }
    if (!m_pending.isActive()) {
        // Otherwise one firing is scheduled for the rest of the interval: with 1000 ms and the
        // last firing 300 ms ago, the timer is set to 700. Later calls within that time do not
        // restart it.
        m_pending.start(static_cast<int>(m_intervalMs - m_last.elapsed()));
    }
}

void ChangeAnnouncer::Fire() {
    // The interval is measured from the start of each firing.
    m_last.start();
    m_announce();
}

bool IsEnterKey(const QEvent* event) {
    // ShortcutOverride is accepted as well, so an event filter sees the key before shortcuts do.
    // Both Return and keypad Enter count.
    if (event->type() != QEvent::KeyPress && event->type() != QEvent::ShortcutOverride) {
        return false;
    }
    const int key = static_cast<const QKeyEvent*>(event)->key();
    return key == Qt::Key_Return || key == Qt::Key_Enter;
}

bool IsEscapeKey(const QEvent* event) {
    return (event->type() == QEvent::KeyPress || event->type() == QEvent::ShortcutOverride) &&
           static_cast<const QKeyEvent*>(event)->key() == Qt::Key_Escape;
}

// Returns true for every Enter event on a button, disabled or hidden ones included, so a filter
// that passes this result on stops the event there. Accepting ShortcutOverride keeps shortcuts
// from taking the key.
bool PressButtonOnEnter(QObject* watched, QEvent* event) {
    if (!IsEnterKey(event)) {
        return false;
    }
    auto* button = qobject_cast<QAbstractButton*>(watched);
    if (!button) {
        return false;
    }
    event->accept();
    // Only the real key press clicks, and auto-repeat is ignored, so holding Enter down gives one
    // click.
    if (event->type() == QEvent::KeyPress && !static_cast<QKeyEvent*>(event)->isAutoRepeat() &&
        button->isEnabled() && button->isVisible()) {
        button->click();
    }
    return true;
}

}  // namespace orvex::ui
