// What assistive technology sees of the skinned controls: each control class answers with a role,
// a name and its state (through Qt's accessibility, which the AT-SPI bridge carries to screen
// readers), and the small helpers the controls share to tell listeners about changes.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <QWidget>
#include <functional>

class QEvent;

namespace orvex::ui {

// Registers the interfaces of the skinned control classes with Qt's accessibility; once per
// process, UI thread. Every skinned control calls it when made.
void InstallAccessibleInterfaces();

// Raises a change notice at most once per interval: the first change is told at once, later ones
// within the interval are gathered into one notice at its end, so that a listener hears the last
// value without being flooded by figures that change many times a second. UI thread only.
class ChangeAnnouncer {
public:
    ChangeAnnouncer(QObject* owner, std::function<void()> announce);

    // 0 (the default) tells every change at once.
    void SetInterval(int ms) { m_intervalMs = ms; }
    int Interval() const { return m_intervalMs; }
    void Changed();

private:
    void Fire();

    std::function<void()> m_announce;
    int m_intervalMs = 0;
    QElapsedTimer m_last;
    QTimer m_pending;
};

// A live region for a screen reader: an object with the notification role, shown anew with each
// text it says, which a screen reader reads out wherever the focus is (Orca speaks a notification
// as it appears; a label's new name is heard only when the label has the focus). It takes no
// place on the screen. Texts come at most once per interval: later ones wait for its end, and the
// latest is said then, an urgent one (a status) before a figure gathered with it. UI thread only.
// (Qt 6.8's announcement event would do this; the Qt this builds with predates it.)
class CLiveRegion : public QWidget {
    Q_OBJECT
public:
    explicit CLiveRegion(QWidget* parent);

    void SetInterval(int ms) { m_announcer.SetInterval(ms); }
    void Say(const QString& text, bool urgent = false);
    // The last text said (its accessible name), empty before the first.
    QString LastSaid() const { return accessibleName(); }

signals:
    // A text was said: the notification appeared with it as its name.
    void Said(const QString& text);

private:
    void Fire();

    QString m_pending;
    bool m_pendingUrgent = false;
    ChangeAnnouncer m_announcer;
};

// Keys of the keyboard handling that the window and its dialogs share.
bool IsEnterKey(const QEvent* event);
bool IsEscapeKey(const QEvent* event);
// Enter on a focused, enabled button presses it (Space does so by the button's own handling).
// True when the event was used.
bool PressButtonOnEnter(QObject* watched, QEvent* event);

}  // namespace orvex::ui
