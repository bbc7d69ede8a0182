#pragma once
// Desktop notifications through the freedesktop notification service
// (org.freedesktop.Notifications) on a D-Bus bus.

#include <QString>

class QDBusConnection;

// Asks the notification service on `bus` to show `summary` and `body`, and returns at
// once: nothing waits for the reply. Where no bus or no notification service is,
// nothing happens and nothing is reported.
void notifyDesktop(const QDBusConnection& bus, const QString& summary, const QString& body);
// The same on the user's session bus, where there is one.
void notifyDesktop(const QString& summary, const QString& body);
