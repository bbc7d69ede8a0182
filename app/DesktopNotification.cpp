#include "app/DesktopNotification.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QFileInfo>
#include <QStringList>
#include <QVariantMap>

void notifyDesktop(const QDBusConnection& bus, const QString& summary, const QString& body) {
    if (!bus.isConnected())
        return;
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"),
        QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
    // The desktop entry lets the notification carry the program's name and icon.
    const QVariantMap hints{
        {QStringLiteral("desktop-entry"), QStringLiteral(COURSEDL_APP_ID)},
    };
    call << QStringLiteral("coursedl")                       // app_name
         << 0U                                               // replaces_id: a new notification
         << QStringLiteral("coursedl")                       // app_icon
         << summary << body << QStringList() << hints << -1; // expire_timeout: as the service likes
    // Sent without waiting: a reply or an error (no service) that comes back is dropped.
    bus.send(call);
}

namespace {

// Whether the user has a session bus to connect to: named in the environment, or the
// user session's socket. Without either, a connection would try to start a bus of its
// own (D-Bus's "autolaunch") and keep the window waiting for it.
bool sessionBusKnown() {
    if (!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        return true;
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    return !runtime.isEmpty() && QFileInfo(runtime + QStringLiteral("/bus")).exists();
}

} // namespace

void notifyDesktop(const QString& summary, const QString& body) {
    if (sessionBusKnown())
        notifyDesktop(QDBusConnection::sessionBus(), summary, body);
}
