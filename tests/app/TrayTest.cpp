// The tray icon as a desktop's tray sees it: on an X server of the test's own (Xvfb,
// the xcb platform) and a session bus of its own, on which the test owns the tray's
// watcher (org.kde.StatusNotifierWatcher), so that Qt shows its icon as a
// StatusNotifierItem there. The test reads the item's tooltip and clicks each entry of
// its menu over D-Bus (com.canonical.dbusmenu), as a tray does, and sees each act.
//
// The program has a main() of its own: the X server, the bus and the watcher must be
// there before the QApplication is made, for Qt looks for a tray only once.

#include "app/ControlNames.h"
#include "tests/app/GuiTestBase.h"
#include "tests/app/PrivateSessionBus.h"

#include "app/QtTranslations.h"
#include "core/AddressCodec.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QFile>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <optional>

extern char** environ;

namespace {

const QString watcherService = QStringLiteral("org.kde.StatusNotifierWatcher");

// An X server of the test's own on a free display (Xvfb -displayfd).
class VirtualDisplay final {
public:
    VirtualDisplay() {
        int fds[2];
        if (::pipe(fds) != 0)
            return;
        ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
        const std::string fd = std::to_string(fds[1]);
        const char* args[] = {"Xvfb",    "-displayfd", fd.c_str(),    "-nolisten", "tcp",
                              "-screen", "0",          "1024x768x24", nullptr};
        const bool spawned =
            ::posix_spawnp(&pid_, "Xvfb", nullptr, nullptr, const_cast<char**>(args), environ) == 0;
        ::close(fds[1]);
        if (!spawned) {
            pid_ = -1;
            ::close(fds[0]);
            return;
        }
        // The server writes its display number once it takes connections.
        std::string number;
        pollfd wait{fds[0], POLLIN, 0};
        char c = 0;
        while (::poll(&wait, 1, 10000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n')
            number += c;
        ::close(fds[0]);
        if (!number.empty())
            display_ = ":" + number;
    }
    ~VirtualDisplay() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;

    const std::string& display() const { return display_; }

private:
    pid_t pid_ = -1;
    std::string display_;
};

// The tray's watcher, as a desktop's tray owns it: it says a tray (a host) is there and
// takes the items that register. It answers on a thread of its own, for Qt asks it with
// calls that wait for the answer.
class TrayWatcher final : public QDBusVirtualObject {
public:
    QString introspect(const QString&) const override {
        return QStringLiteral(
            "<interface name=\"org.kde.StatusNotifierWatcher\">"
            "<method name=\"RegisterStatusNotifierItem\">"
            "<arg name=\"service\" type=\"s\" direction=\"in\"/></method>"
            "<property name=\"RegisteredStatusNotifierItems\" type=\"as\" access=\"read\"/>"
            "<property name=\"IsStatusNotifierHostRegistered\" type=\"b\" access=\"read\"/>"
            "<property name=\"ProtocolVersion\" type=\"i\" access=\"read\"/>"
            "</interface>");
    }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.interface() == QLatin1String("org.freedesktop.DBus.Introspectable"))
            return false; // Qt answers from introspect() above
        if (message.member() == QLatin1String("RegisterStatusNotifierItem")) {
            // The item's bus name, or its path on the caller's connection.
            QString item = message.arguments().value(0).toString();
            if (item.startsWith(QLatin1Char('/')) || item.isEmpty())
                item = message.service();
            {
                std::lock_guard lock(mutex_);
                items_.push_back(item);
            }
            connection.send(message.createReply());
            return true;
        }
        if (message.member() == QLatin1String("Get")) {
            const QString property = message.arguments().value(1).toString();
            QVariant value = QStringList(items());
            if (property == QLatin1String("IsStatusNotifierHostRegistered"))
                value = true;
            else if (property == QLatin1String("ProtocolVersion"))
                value = 0;
            connection.send(message.createReply(QVariant::fromValue(QDBusVariant(value))));
            return true;
        }
        connection.send(message.createErrorReply(QDBusError::UnknownMethod, message.member()));
        return true;
    }
    QStringList items() const {
        std::lock_guard lock(mutex_);
        return items_;
    }

private:
    mutable std::mutex mutex_;
    QStringList items_;
};

// What the test asks the item: on a connection of its own, without blocking the UI
// thread that answers for the item.
class TrayHost final {
public:
    TrayHost() : bus_(QDBusConnection::connectToBus(QDBusConnection::SessionBus, name())) {}
    ~TrayHost() { QDBusConnection::disconnectFromBus(name()); }

    std::optional<QDBusMessage> call(const QString& service, const QString& path,
                                     const QString& interface, const QString& method,
                                     const QVariantList& arguments) {
        QDBusMessage message = QDBusMessage::createMethodCall(service, path, interface, method);
        message.setArguments(arguments);
        QDBusPendingCall pending = bus_.asyncCall(message);
        if (!QTest::qWaitFor([&] { return pending.isFinished(); }, 10000))
            return std::nullopt;
        return pending.reply();
    }
    QVariant property(const QString& service, const QString& path, const QString& name) {
        const auto reply =
            call(service, path, QStringLiteral("org.freedesktop.DBus.Properties"),
                 QStringLiteral("Get"), {QStringLiteral("org.kde.StatusNotifierItem"), name});
        if (!reply || reply->type() != QDBusMessage::ReplyMessage)
            return {};
        return reply->arguments().value(0).value<QDBusVariant>().variant();
    }

private:
    static QString name() { return QStringLiteral("tray-host"); }
    QDBusConnection bus_;
};

// The title of a StatusNotifierItem's tooltip, (sa(iiay)ss): icon name, icons, title,
// text.
QString toolTipTitle(const QVariant& toolTip) {
    const QDBusArgument argument = toolTip.value<QDBusArgument>();
    QString icon, title, text;
    argument.beginStructure();
    argument >> icon;
    argument.beginArray();
    while (!argument.atEnd()) {
        int width = 0, height = 0;
        QByteArray bytes;
        argument.beginStructure();
        argument >> width >> height >> bytes;
        argument.endStructure();
    }
    argument.endArray();
    argument >> title >> text;
    argument.endStructure();
    return title;
}

// The menu's entries, label to id, from a dbusmenu layout (ia{sv}av).
void readLayout(const QDBusArgument& node, std::map<QString, int>& entries) {
    int id = 0;
    QVariantMap properties;
    node.beginStructure();
    node >> id >> properties;
    node.beginArray();
    while (!node.atEnd()) {
        QDBusVariant child;
        node >> child;
        readLayout(child.variant().value<QDBusArgument>(), entries);
    }
    node.endArray();
    node.endStructure();
    if (properties.contains(QStringLiteral("label")))
        entries[properties.value(QStringLiteral("label")).toString()] = id;
}

TrayWatcher* watcher = nullptr;

class TrayTest : public GuiTestBase {
protected:
    void SetUp() override {
        const auto registered = watcher->items().size();
        GuiTestBase::SetUp();
        ASSERT_TRUE(folder_.isValid());
        ASSERT_NE(window().trayIcon(), nullptr) << "Qt found no tray on the test's bus";
        ASSERT_TRUE(waitUntil([&] { return watcher->items().size() > registered; }))
            << "the tray icon never registered with the watcher";
        item_ = watcher->items().back();
        const QString menuPath =
            host_.property(item_, QStringLiteral("/StatusNotifierItem"), QStringLiteral("Menu"))
                .value<QDBusObjectPath>()
                .path();
        ASSERT_FALSE(menuPath.isEmpty());
        menuPath_ = menuPath;
    }
    QString toolTip() {
        return toolTipTitle(host_.property(item_, QStringLiteral("/StatusNotifierItem"),
                                           QStringLiteral("ToolTip")));
    }
    std::map<QString, int> menuEntries() {
        const auto reply =
            host_.call(item_, menuPath_, QStringLiteral("com.canonical.dbusmenu"),
                       QStringLiteral("GetLayout"), {0, -1, QStringList{QStringLiteral("label")}});
        std::map<QString, int> entries;
        if (reply && reply->type() == QDBusMessage::ReplyMessage)
            readLayout(reply->arguments().value(1).value<QDBusArgument>(), entries);
        return entries;
    }
    // Clicks the entry with this label, as a tray does when the user chooses it.
    void clickEntry(const char* label) {
        const auto entries = menuEntries();
        const auto entry = entries.find(ui(label));
        ASSERT_NE(entry, entries.end()) << label;
        const auto reply = host_.call(
            item_, menuPath_, QStringLiteral("com.canonical.dbusmenu"), QStringLiteral("Event"),
            {entry->second, QStringLiteral("clicked"), QVariant::fromValue(QDBusVariant(0)),
             QVariant::fromValue(0u)});
        ASSERT_TRUE(reply && reply->type() == QDBusMessage::ReplyMessage) << label;
    }
    // A pass under way: one row done, one running with the engine's figures.
    void startPass() {
        const std::string address = scrambleAddress("http://127.0.0.1:9/v.mp4", addressTagKey);
        addDownloads({{"第一课", "1", address}, {"第二课", "2", address}});
        session().updateDownload(session().downloadIds().front(),
                                 [](DownloadRow& row) { row.outcome = DownloadOutcome::finished; });
        control<QLineEdit>(control::saveFolderBox)->setText(folder_.path());
        click(control::downloadButton);
        ASSERT_TRUE(waitUntil([&] { return session().downloadStatus().watching; }));
        showEngineFigures();
    }
    // The figures of the running row as an engine would report them. The controller's
    // own clock puts the stand-in engine's (none) back once a second, so a test that
    // reads them shows them again before each look.
    void showEngineFigures() {
        DownloadStatus status = session().downloadStatus();
        status.speed = SpeedFigures{262144, 3, 5};
        status.position = QueuePosition{2, 2};
        session().setDownloadStatus(status);
    }

    TrayHost host_;
    QString item_;
    QString menuPath_;
    QTemporaryDir folder_;
};

TEST_F(TrayTest, TheTooltipShowsThePlaceTheSpeedAndWhatIsDone) {
    EXPECT_EQ(toolTip(), ui("课程视频解析下载工具"));
    startPass();
    QString tip;
    EXPECT_TRUE(waitUntil([&] {
        showEngineFigures();
        tip = toolTip();
        return tip.contains(ui("第 2/2 个")) && tip.contains(ui("当前速度：256KB"));
    })) << tip.toStdString();
    EXPECT_TRUE(tip.contains(ui("已完成 1/2 个"))) << tip.toStdString();
}

TEST_F(TrayTest, EachMenuEntryActs) {
    const auto entries = menuEntries();
    for (const char* label : {"显示窗口", "暂停", "退出"})
        EXPECT_TRUE(entries.contains(ui(label))) << label;

    window().hide();
    clickEntry("显示窗口");
    EXPECT_TRUE(waitUntil([&] { return window().isVisible(); }));

    startPass();
    clickEntry("暂停");
    ASSERT_TRUE(waitUntil([&] { return session().downloadStatus().paused; }));
    EXPECT_TRUE(waitUntil(
        [&] { return control<QPushButton>(control::pauseButton)->text() == ui("继续"); }));
    EXPECT_TRUE(waitUntil([&] { return menuEntries().contains(ui("继续")); }));
    clickEntry("继续");
    EXPECT_TRUE(waitUntil([&] { return !session().downloadStatus().paused; }));

    // 退出 during a pass asks first, as closing the window does.
    whenModalOpens([](QWidget* modal) {
        qobject_cast<QMessageBox*>(modal)->button(QMessageBox::Yes)->click();
    });
    clickEntry("退出");
    EXPECT_TRUE(waitUntil([&] { return !window().isVisible(); }));
}

TEST_F(TrayTest, WithTheSettingClosingTheWindowLeavesItInTheTray) {
    auto minimize = control<QCheckBox>(control::trayOnCloseBox);
    ASSERT_FALSE(minimize->isChecked()); // off by default
    window().close();
    EXPECT_FALSE(window().isVisible());
    window().show();

    minimize->setChecked(true);
    window().close();
    EXPECT_FALSE(window().isVisible());
    EXPECT_TRUE(window().trayIcon()->isVisible());
    clickEntry("显示窗口");
    EXPECT_TRUE(waitUntil([&] { return window().isVisible(); }));
}

} // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (GTEST_FLAG_GET(list_tests))
        return RUN_ALL_TESTS();
    PrivateSessionBus bus;
    VirtualDisplay display;
    QTemporaryDir config;
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(config.path()));
    qputenv("QT_QPA_PLATFORM", "xcb");
    qunsetenv("XDG_CURRENT_DESKTOP");
    qunsetenv("LANGUAGE");
    qputenv("LC_ALL", "C.UTF-8");
    if (!bus.running() || display.display().empty()) {
        std::printf("no D-Bus daemon or no Xvfb here: the tray is not tested\n");
        return 0;
    }
    qputenv("DISPLAY", QByteArray::fromStdString(display.display()));

    QThread watcherThread;
    watcherThread.start();
    QDBusConnection watcherBus =
        QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("tray-watcher"));
    auto trayWatcher = new TrayWatcher;
    trayWatcher->moveToThread(&watcherThread);
    watcher = trayWatcher;
    if (!watcherBus.registerVirtualObject(QStringLiteral("/StatusNotifierWatcher"), trayWatcher) ||
        !watcherBus.registerService(watcherService)) {
        std::fprintf(stderr, "cannot own %s on the test's bus\n", qPrintable(watcherService));
        return 1;
    }

    QApplication application(argc, argv);
    installQtTranslations();
    const int result = RUN_ALL_TESTS();

    watcherBus.unregisterService(watcherService);
    watcherBus.unregisterObject(QStringLiteral("/StatusNotifierWatcher"));
    QDBusConnection::disconnectFromBus(QStringLiteral("tray-watcher"));
    watcherThread.quit();
    watcherThread.wait();
    delete trayWatcher;
    return result;
}
