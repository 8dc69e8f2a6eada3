// What the installer tells the desktop around an installation:
//  - while files download it holds logind's sleep inhibitor (mode "block"), so a machine left alone
//    does not suspend in the middle; pausing, an error and the finish release it;
//  - when the installation finishes while its window is minimised or not active, one desktop
//    notification says so.
// Without a system bus there is no inhibitor, without a session bus no notification; nothing else
// changes. Calls never wait for the bus: the window's thread stays free.
#pragma once

#include <QObject>
#include <QString>
#include <memory>

class QDBusPendingCallWatcher;

namespace orvex::desktop {

// The installer's desktop entry (without ".desktop"), which is also its icon's name in the theme.
inline constexpr const char* kDesktopEntry = "example.aldmoor.Orvex";

class DesktopSession : public QObject {
    Q_OBJECT
public:
    explicit DesktopSession(QObject* parent = nullptr);
    ~DesktopSession() override;

    // Follows the installation: downloading says whether files are on their way now, finished whether
    // the installation has just completed, and outOfSight whether the window is minimised or not
    // active. Call it whenever any of them may have changed (a poll is fine): the inhibitor is taken
    // on the way into downloading and released on the way out, and the notification is sent once,
    // on the way into finished while out of sight.
    void Follow(bool downloading, bool finished, bool outOfSight);

    // The notification's texts.
    void SetFinishTexts(const QString& summary, const QString& body);

    // True while the inhibitor's lock is in hand (it arrives asynchronously after Follow).
    bool HoldsInhibitor() const { return m_lockFd >= 0; }

private:
    void Inhibit();
    void Release();
    void Notify();

    bool m_downloading = false;
    bool m_finished = false;
    int m_lockFd = -1;
    // The request in flight; its answer is dropped when the inhibitor is no longer wanted.
    QDBusPendingCallWatcher* m_pending = nullptr;
    QString m_summary;
    QString m_body;
};

}  // namespace orvex::desktop
