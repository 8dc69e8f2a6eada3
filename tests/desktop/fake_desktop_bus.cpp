// Stands in for logind on the "system" bus and for the notification server on the session bus of a
// test's private dbus-daemons, and writes one line per call to the log given as its argument:
//   ready
//   Inhibit <what>|<who>|<why>|<mode>
//   Released                      (every descriptor of the inhibitor's lock is closed)
//   Notify <app>|<icon>|<summary>|<body>|<desktop-entry hint>
#include <fcntl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QDBusVirtualObject>
#include <QSocketNotifier>
#include <QStringList>
#include <QVariantMap>
#include <cstdio>
#include <string>

namespace {

// Path of the call log, set once from the command line before the first call can arrive.
std::string g_log;

// Opens, appends and closes for every line, so a test reading the file sees each line as soon as
// it is written; if the file cannot be opened, the line is dropped without a word.
void Log(const QString& line) {
    const QByteArray bytes = (line + QLatin1Char('\n')).toUtf8();
    const int fd = ::open(g_log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        (void)!::write(fd, bytes.constData(), static_cast<size_t>(bytes.size()));
        ::close(fd);
    }
}

class FakeService final : public QDBusVirtualObject {
public:
    QString introspect(const QString&) const override { return {}; }

    // Matches on the member name and the argument count only, not on interface or path; returning
    // false leaves any other call unanswered by this handler.
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        const QList<QVariant> args = message.arguments();
        if (message.member() == QLatin1String("Inhibit") && args.size() == 4) {
            QStringList parts;
            for (const QVariant& a : args) {
                parts << a.toString();
            }
            Log(QStringLiteral("Inhibit ") + parts.join(QLatin1Char('|')));
            // The read end stays here under a notifier, and the write end goes back to the caller
            // as the lock.
            int lock[2];
            if (::pipe2(lock, O_CLOEXEC) != 0) {
                return false;
            }
            // The caller holds the write end; when its last copy closes, the read end sees the end.
            auto* watch = new QSocketNotifier(lock[0], QSocketNotifier::Read, this);
            // A read of 0 or an error means every copy of the write end is closed; the notifier is
            // disabled before the close so it cannot fire again on a closed descriptor, and
            // "Released" is logged once per lock.
            QObject::connect(watch, &QSocketNotifier::activated, watch, [watch, fd = lock[0]] {
                char byte;
                if (::read(fd, &byte, 1) <= 0) {
                    watch->setEnabled(false);
                    ::close(fd);
                    Log(QStringLiteral("Released"));
                }
            });
            // QDBusUnixFileDescriptor keeps its own duplicate, so closing lock[1] after the send
            // leaves the caller's copy as the one that holds the pipe open.
            connection.send(message.createReply(QVariant::fromValue(QDBusUnixFileDescriptor(lock[1]))));
            ::close(lock[1]);
            return true;
        }
        // Of the eight Notify arguments, the log keeps the app name, icon, summary, body and the
        // desktop-entry hint.
        if (message.member() == QLatin1String("Notify") && args.size() == 8) {
            const QVariantMap hints = qdbus_cast<QVariantMap>(args.at(6));
            Log(QStringLiteral("Notify ") + args.at(0).toString() + QLatin1Char('|') + args.at(2).toString() +
                QLatin1Char('|') + args.at(3).toString() + QLatin1Char('|') + args.at(4).toString() +
                QLatin1Char('|') + hints.value(QStringLiteral("desktop-entry")).toString());
            connection.send(message.createReply(QVariant::fromValue(7u)));
            return true;
        }
        return false;
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: orvex-fake-desktop-bus LOG\n");
        return 2;
    }
    g_log = argv[1];
    QCoreApplication app(argc, argv);
    FakeService logind;
    FakeService notifications;
    QDBusConnection system = QDBusConnection::systemBus();
    QDBusConnection session = QDBusConnection::sessionBus();
    // Failing to take any of the names ends the process with 1 before "ready", so the test's wait
    // for "ready" fails.
    if (!system.registerVirtualObject(QStringLiteral("/org/freedesktop/login1"), &logind) ||
        !system.registerService(QStringLiteral("org.freedesktop.login1")) ||
        !session.registerVirtualObject(QStringLiteral("/org/freedesktop/Notifications"), &notifications) ||
        !session.registerService(QStringLiteral("org.freedesktop.Notifications"))) {
        std::fprintf(stderr, "orvex-fake-desktop-bus: cannot take the names\n");
        return 1;
    }
    Log(QStringLiteral("ready"));
    return app.exec();
}
