// The desktop notification at the end of a pass over the download list: it reaches a
// notification service the test owns on the test program's own session bus, it follows
// the switch in the settings, and without a service or a bus nothing goes wrong.

#include "app/ControlNames.h"
#include "tests/app/GuiTestBase.h"

#include "app/DesktopNotification.h"
#include "text/Codepage.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusVirtualObject>
#include <QLabel>
#include <QTabWidget>

#include <memory>

namespace {

const QString serviceName = QStringLiteral("org.freedesktop.Notifications");
const QString servicePath = QStringLiteral("/org/freedesktop/Notifications");

// A notification service on the session bus, under the name desktops use: it records
// every Notify call and answers it with a new id.
class NotificationService final : public QDBusVirtualObject {
public:
    NotificationService()
        : bus_(QDBusConnection::connectToBus(QDBusConnection::SessionBus,
                                             QStringLiteral("notifications"))) {}
    ~NotificationService() override { stop(); }
    NotificationService(const NotificationService&) = delete;
    NotificationService& operator=(const NotificationService&) = delete;

    bool start() {
        return bus_.isConnected() && bus_.registerVirtualObject(servicePath, this) &&
               bus_.registerService(serviceName);
    }
    void stop() {
        bus_.unregisterService(serviceName);
        bus_.unregisterObject(servicePath);
        QDBusConnection::disconnectFromBus(QStringLiteral("notifications"));
    }

    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.interface() != serviceName || message.member() != QLatin1String("Notify"))
            return false;
        calls.append(message.arguments());
        if (message.isReplyRequired())
            connection.send(message.createReply(QVariant::fromValue(uint(calls.size()))));
        return true;
    }

    QList<QVariantList> calls;

private:
    QDBusConnection bus_;
};

class NotificationTest : public GuiTestBase {
protected:
    void endPass(int finished, int existing, int failed) {
        session().endDownloadPass({finished, existing, failed});
    }
    void switchNotifications(bool on) {
        control<QTabWidget>(control::tabs)->setCurrentIndex(3);
        auto box = control<QCheckBox>(control::notifyBox);
        if (box->isChecked() != on)
            click(control::notifyBox);
        ASSERT_EQ(box->isChecked(), on);
    }
};

TEST_F(NotificationTest, TheEndOfAPassIsNotifiedWithItsSummary) {
    NotificationService service;
    ASSERT_TRUE(service.start()) << "no session bus of the test program's own";
    EXPECT_TRUE(control<QCheckBox>(control::notifyBox)->isChecked()); // on by default
    endPass(3, 1, 1);
    ASSERT_TRUE(waitUntil([&] { return service.calls.size() == 1; }));
    const QVariantList call = service.calls.front();
    ASSERT_EQ(call.size(), 8);
    EXPECT_EQ(call[0].toString(), QStringLiteral("coursedl"));                        // app_name
    EXPECT_EQ(call[1].toUInt(), 0u);                                                  // replaces_id
    EXPECT_EQ(call[3].toString(), ui("下载列表处理完毕"));                            // summary
    EXPECT_EQ(call[4].toString(), ui("下载结束：完成 3 个，已存在 1 个，失败 1 个")); // body
    EXPECT_TRUE(call[5].toStringList().isEmpty());                                    // no actions
    const auto hints = qdbus_cast<QVariantMap>(call[6].value<QDBusArgument>());
    EXPECT_EQ(hints.value(QStringLiteral("desktop-entry")).toString(),
              QStringLiteral("cn.coursedl.coursedl"));
}

TEST_F(NotificationTest, SwitchedOffInTheSettingsNothingIsSent) {
    NotificationService service;
    ASSERT_TRUE(service.start());
    switchNotifications(false);
    endPass(1, 0, 0);
    session().settle();
    QCoreApplication::processEvents(); // the window hears of the pass's end
    switchNotifications(true);
    endPass(2, 0, 0);
    // One connection's messages arrive in order: the second pass's notice comes after
    // the first pass's, had there been one.
    ASSERT_TRUE(waitUntil([&] { return !service.calls.empty(); }));
    ASSERT_EQ(service.calls.size(), 1);
    EXPECT_EQ(service.calls[0][4].toString(), ui("下载结束：完成 2 个，已存在 0 个，失败 0 个"));
}

TEST_F(NotificationTest, WithoutAServiceOrABusNothingGoesWrong) {
    ASSERT_FALSE(QDBusConnection::sessionBus().interface()->isServiceRegistered(serviceName));
    endPass(1, 0, 0);
    session().setStatus(utf8ToCp936("之后"));
    // The window goes on as before.
    ASSERT_TRUE(
        waitUntil([&] { return control<QLabel>(control::statusLine)->text() == ui("之后"); }));

    const QDBusConnection noBus = QDBusConnection::connectToBus(
        QStringLiteral("unix:path=/nonexistent/coursedl-no-bus"), QStringLiteral("no-bus"));
    ASSERT_FALSE(noBus.isConnected());
    notifyDesktop(noBus, ui("下载列表处理完毕"), ui("下载结束"));
    QDBusConnection::disconnectFromBus(QStringLiteral("no-bus"));

    // A service that comes later gets the next notice. (The first one may still be on
    // its way to the bus when the service comes: it may arrive too, before it.)
    NotificationService service;
    ASSERT_TRUE(service.start());
    endPass(0, 0, 1);
    ASSERT_TRUE(waitUntil([&] {
        return !service.calls.empty() && service.calls.back()[4].toString() ==
                                             ui("下载结束：完成 0 个，已存在 0 个，失败 1 个");
    }));
}

} // namespace
