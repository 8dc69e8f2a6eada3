#include "desktop/desktop_session.h"

#include <fcntl.h>
#include <unistd.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusUnixFileDescriptor>
#include <QVariantMap>

namespace orvex::desktop {
namespace {

constexpr int kNotifyTimeoutMs = -1;  // the server's default display time

}  // namespace

DesktopSession::DesktopSession(QObject* parent)
    : QObject(parent),
      m_summary(QStringLiteral("安装完成")),
      m_body(QStringLiteral("游戏已安装完成，可以开始游戏了。")) {}

DesktopSession::~DesktopSession() {
    Release();
}

void DesktopSession::SetFinishTexts(const QString& summary, const QString& body) {
    m_summary = summary;
    m_body = body;
}

void DesktopSession::Follow(bool downloading, bool finished, bool outOfSight) {
    if (downloading != m_downloading) {
        m_downloading = downloading;
        if (downloading) {
            Inhibit();
        } else {
            Release();
        }
    }
    if (finished != m_finished) {
        m_finished = finished;
        if (finished && outOfSight) {
            Notify();
        }
    }
}

void DesktopSession::Inhibit() {
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected() || m_pending != nullptr || m_lockFd >= 0) {
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
        QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("Inhibit"));
    call << QStringLiteral("sleep") << QStringLiteral("Aldmoor installer")
         << QStringLiteral("Downloading the game") << QStringLiteral("block");
    m_pending = new QDBusPendingCallWatcher(bus.asyncCall(call), this);
    connect(m_pending, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* watcher) {
        watcher->deleteLater();
        if (watcher != m_pending) {
            return;  // paused or finished before the answer came: its lock closes with the reply
        }
        m_pending = nullptr;
        QDBusPendingReply<QDBusUnixFileDescriptor> reply = *watcher;
        if (reply.isError() || !reply.value().isValid()) {
            return;  // no logind, or it refused: downloading goes on without the inhibitor
        }
        // The lock lasts as long as a descriptor of it is open; the reply's own copy closes with it.
        m_lockFd = ::fcntl(reply.value().fileDescriptor(), F_DUPFD_CLOEXEC, 3);
    });
}

void DesktopSession::Release() {
    m_pending = nullptr;  // an answer still on its way finds itself no longer wanted
    if (m_lockFd >= 0) {
        ::close(m_lockFd);
        m_lockFd = -1;
    }
}

void DesktopSession::Notify() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
    QVariantMap hints;
    hints.insert(QStringLiteral("desktop-entry"), QString::fromLatin1(kDesktopEntry));
    call << QStringLiteral("Aldmoor installer") << 0u << QString::fromLatin1(kDesktopEntry) << m_summary
         << m_body << QStringList() << hints << kNotifyTimeoutMs;
    // Nobody waits for the answer: a missing notification server costs nothing.
    bus.asyncCall(call);
}

}  // namespace orvex::desktop
