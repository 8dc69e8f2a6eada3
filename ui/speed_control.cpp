/*
 * Turns a text label into a menu button for the download cap: it shows the current speed figure,
 * or the cap when there is no figure, followed by a small triangle, and opens a menu of fixed
 * rates plus an entry for a value the user types. Choosing an entry only emits CapChosen; the cap
 * shown changes when ShowCap is called, which also marks the matching menu entry. An accessibility
 * interface, installed once for the class, presents it as a menu button whose description carries
 * the cap and the figure.
 */
#include "ui/speed_control.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QFontMetrics>
#include <QInputDialog>
#include <QKeyEvent>
#include <QMessageBox>
#include <QMetaObject>
#include <QPainter>
#include <QPainterPath>

#include "down/include/nn_rate.h"
#include "ui/focus_mark.h"
#include "workflow/rate_choice.h"

namespace orvex::ui {

namespace {

// The triangle after the text and the room it takes, in pixels.
constexpr int kMarkWidth = 9;
constexpr int kMarkGap = 6;

QString Q(const std::string& text) {
    return QString::fromStdString(text);
}

// A menu button: its name is fixed (the same words whatever the figure shows), its description is
// the cap and the figure, and its one action opens the menu.
class AccessibleSpeedControl : public QAccessibleWidget {
public:
    explicit AccessibleSpeedControl(CSpeedControl* control)
        : QAccessibleWidget(control, QAccessible::ButtonMenu) {}

    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Description) {
            return Control()->Description();
        }
        return QAccessibleWidget::text(t);
    }
    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        s.hasPopup = true;
        return s;
    }
    QStringList actionNames() const override { return {showMenuAction(), pressAction()}; }
    // Both the show-menu and press actions lead to OpenMenu, and only while the control is enabled
    // and visible.
    void doAction(const QString& action) override {
        if ((action == showMenuAction() || action == pressAction()) && Control()->isEnabled() &&
            Control()->isVisible()) {
            Control()->OpenMenu();
        }
    }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }

private:
    CSpeedControl* Control() const { return static_cast<CSpeedControl*>(widget()); }
};

QAccessibleInterface* Factory(const QString& className, QObject* object) {
    // Matching the exact class name gives this interface to CSpeedControl objects only; returning
    // null leaves every other widget to Qt's other factories.
    if (object != nullptr && object->isWidgetType() &&
        className == QLatin1String(CSpeedControl::staticMetaObject.className())) {
        return new AccessibleSpeedControl(static_cast<CSpeedControl*>(object));
    }
    return nullptr;
}

void InstallFactory() {
    // The static initializer runs once, so constructing many controls installs the factory a
    // single time.
    static const bool installed = [] {
        QAccessible::installFactory(&Factory);
        return true;
    }();
    (void)installed;
}

}  // namespace

CSpeedControl::CSpeedControl(QWidget* parent) : CXStatic(parent), m_menu(this) {
    InstallFactory();
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    setAccessibleName(QString::fromUtf8(kAccessibleName));
    m_menu.setAccessibleName(QString::fromUtf8(kAccessibleName));
    // The skin's dark ground and gold, as the folder box wears them.
    m_menu.setStyleSheet(
        QStringLiteral("QMenu { background: rgb(24, 18, 30); color: rgb(240, 226, 200); font-size: 14px; "
                       "border: 1px solid rgb(255, 181, 81); padding: 2px; }"
                       "QMenu::item { padding: 4px 20px 4px 24px; }"
                       "QMenu::item:selected { background: rgb(255, 181, 81); color: rgb(0, 0, 0); }"));
    m_group.setExclusive(true);
    // Actions are appended in RateChoices order, so m_fixed[i] pairs with RateChoices()[i], which
    // ShowCap relies on.
    for (const RateChoice& choice : RateChoices()) {
        QAction* action = m_menu.addAction(QString::fromUtf8(choice.label));
        action->setCheckable(true);
        action->setActionGroup(&m_group);
        const std::int64_t bytes = choice.bytesPerSecond;
        // Each action captures its own byte count by copy, so each entry emits its own rate.
        connect(action, &QAction::triggered, this, [this, bytes] { emit CapChosen(bytes); });
        m_fixed.push_back(action);
    }
    m_menu.addSeparator();
    m_own = m_menu.addAction(QString::fromUtf8(kCustomRateLabel));
    m_own->setCheckable(true);
    m_own->setActionGroup(&m_group);
    // After the menu has closed: the question is a dialog of its own.
    connect(m_own, &QAction::triggered, this,
            [this] { QMetaObject::invokeMethod(this, &CSpeedControl::AskOwnValue, Qt::QueuedConnection); });
    // Starts at a cap of 0, which marks a fixed entry whose rate is 0 if there is one, else the
    // custom entry.
    ShowCap(0);
}

void CSpeedControl::SetSpeedText(const QString& text) {
    m_speedText = text;
    ShowText();
}

void CSpeedControl::ShowCap(std::int64_t bytesPerSecond) {
    // Negative values become 0. A cap matching no fixed rate leaves chosen on the custom entry,
    // whose text then gains the rate in brackets; if two fixed rates are equal, the later one is
    // marked.
    m_cap = std::max<std::int64_t>(bytesPerSecond, 0);
    QAction* chosen = m_own;
    for (std::size_t i = 0; i < m_fixed.size(); ++i) {
        if (RateChoices()[i].bytesPerSecond == m_cap) {
            chosen = m_fixed[i];
        }
    }
    chosen->setChecked(true);
    // A value of the user's own shows in its entry, so that the menu says what is in force.
    m_own->setText(chosen == m_own ? Q(std::string(kCustomRateLabel) + " (" + RateLimitText(m_cap) + ")")
                                   : QString::fromUtf8(kCustomRateLabel));
    ShowText();
}

QString CSpeedControl::Description() const {
    QString text = Q("限速: " + RateLimitText(m_cap));
    if (!m_speedText.isEmpty()) {
        text += QStringLiteral("; ") + m_speedText;
    }
    return text;
}

void CSpeedControl::ShowText() {
    // Nothing downloads: the cap stands where the figure will be.
    SetLabelText(m_speedText.isEmpty() ? Q("限速: " + RateLimitText(m_cap)) : m_speedText);
    // Assistive technology is told the description changed whenever the shown text may have.
    QAccessibleEvent changed(this, QAccessible::DescriptionChanged);
    QAccessible::updateAccessibility(&changed);
}

void CSpeedControl::OpenMenu() {
    // A press while the menu is already open does nothing instead of opening it again.
    if (m_menu.isVisible()) {
        return;
    }
    QAction* active = m_group.checkedAction();
    // The menu opens just below the control's bottom-left corner, mapped to screen coordinates.
    m_menu.popup(mapToGlobal(QPoint(0, height())));
    // The keyboard starts on the entry in force; the arrows move from there.
    if (active != nullptr) {
        m_menu.setActiveAction(active);
    }
}

void CSpeedControl::AskOwnValue() {
    // The box starts with the cap in force as a plain byte count, or empty when the cap is 0.
    QString typed = m_cap > 0 ? Q(std::to_string(m_cap)) : QString();
    for (;;) {
        bool ok = false;
        typed = QInputDialog::getText(this, QStringLiteral("自定义限速"),
                                      QStringLiteral("每秒最多下载 (例如 500K、2M; 0 为不限速):"),
                                      QLineEdit::Normal, typed, &ok);
        // Triggering the custom entry moved the exclusive group's mark onto it, so cancelling
        // marks the entry for the cap in force again.
        if (!ok) {
            ShowCap(m_cap);  // the entry in force stays marked
            return;
        }
        std::int64_t bytes = 0;
        // Only a parsed value leaves the loop with a signal; anything else warns and asks again,
        // keeping the typed text in the box.
        if (ParseRate(typed.trimmed().toStdString(), &bytes)) {
            emit CapChosen(bytes);
            return;
        }
        QMessageBox::warning(
            this, QStringLiteral("自定义限速"),
            QStringLiteral("无法识别 \"%1\"。请填写数字, 可带 K、M 或 G, 例如 500K 或 2M。").arg(typed));
    }
}

void CSpeedControl::paintEvent(QPaintEvent* event) {
    CXStatic::paintEvent(event);
    QPainter painter(this);
    // The triangle right after the text's first line, vertically centred on it.
    const QFontMetrics metrics(LabelFont());
    const int textWidth = metrics.horizontalAdvance(LabelText());
    // The triangle follows the text but stays inside the control: text 200 wide in a control 150
    // wide gives min(206, 139) = 139.
    const int x = std::min(textWidth + kMarkGap, width() - kMarkWidth - 2);
    const int y = height() / 2 - 2;
    QPainterPath mark;
    mark.moveTo(x, y);
    mark.lineTo(x + kMarkWidth, y);
    mark.lineTo(x + kMarkWidth / 2.0, y + 5);
    mark.closeSubpath();
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.fillPath(mark, kFocusMarkColour);
    if (hasFocus()) {
        DrawFocusMark(painter, rect());
    }
}

void CSpeedControl::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
        case Qt::Key_Space:
        case Qt::Key_Return:
        case Qt::Key_Enter:
        case Qt::Key_Down:
            // Auto-repeats are accepted but ignored, so holding the key opens the menu once and
            // the key never reaches the base class.
            if (!event->isAutoRepeat()) {
                OpenMenu();
            }
            event->accept();
            return;
        default:
            CXStatic::keyPressEvent(event);
    }
}

void CSpeedControl::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        OpenMenu();
        event->accept();
        return;
    }
    CXStatic::mousePressEvent(event);
}

void CSpeedControl::focusInEvent(QFocusEvent* event) {
    // Repaints so that paintEvent draws the focus mark, or removes it on losing focus.
    CXStatic::focusInEvent(event);
    update();
}

void CSpeedControl::focusOutEvent(QFocusEvent* event) {
    CXStatic::focusOutEvent(event);
    update();
}

}  // namespace orvex::ui
