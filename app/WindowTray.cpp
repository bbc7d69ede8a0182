/*
 * Builds the tray icon and its menu, and forwards each entry, and a click on the icon, to the
 * window's Commands. show() later refreshes the tooltip and the pause entry from a session
 * snapshot. create returns null where no tray is available, so callers check the pointer before
 * use.
 */
#include "app/WindowTray.h"

#include "app/ControlNames.h"
#include "app/WidgetText.h"
#include "core/CourseSession.h"
#include "core/DownloadTexts.h"

#include <QAction>
#include <QIcon>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QWidget>

#include <algorithm>

namespace {

QString ui(const char* utf8) {
    return QString::fromUtf8(utf8);
}

} // namespace

WindowTray* WindowTray::create(QWidget* window, const QIcon& icon, const SessionSnapshot& shot,
                               Commands commands) {
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        return nullptr;
    // Parented to the window through QObject, as are the icon and the menu, so the window's
    // destruction frees them.
    auto tray = new WindowTray(window, icon, std::move(commands));
    tray->icon_->setToolTip(trayToolTip(shot));
    tray->icon_->show();
    return tray;
}

WindowTray::WindowTray(QWidget* window, const QIcon& icon, Commands commands)
    : QObject(window), commands_(std::move(commands)), icon_(new QSystemTrayIcon(icon, window)) {
    auto menu = new QMenu(window);
    menu->setObjectName(ui(control::trayMenu));
    QAction* show = menu->addAction(ui("显示窗口"));
    show->setObjectName(ui(control::trayShowEntry));
    connect(show, &QAction::triggered, this, [this] { commands_.showWindow(); });
    pause_ = menu->addAction(ui("暂停"));
    pause_->setObjectName(ui(control::trayPauseEntry));
    // Stays disabled until show() sees a running row.
    pause_->setEnabled(false);
    connect(pause_, &QAction::triggered, this, [this] { commands_.pause(); });
    menu->addSeparator();
    QAction* quit = menu->addAction(ui("退出"));
    quit->setObjectName(ui(control::trayQuitEntry));
    connect(quit, &QAction::triggered, this, [this] { commands_.quit(); });
    icon_->setContextMenu(menu);
    connect(icon_, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason why) {
                // Only a click or a double click shows the window. A context click opens the menu
                // set above.
                if (why == QSystemTrayIcon::Trigger || why == QSystemTrayIcon::DoubleClick)
                    commands_.showWindow();
            });
}

void WindowTray::show(const SessionSnapshot& shot) {
    const QString tip = trayToolTip(shot);
    // Each is set only when it differs, so an unchanged snapshot changes nothing.
    if (icon_->toolTip() != tip)
        icon_->setToolTip(tip);
    // The entry does what the pause button does, while there is a pass to pause.
    const bool underWay =
        std::any_of(shot.downloads.begin(), shot.downloads.end(),
                    [](const DownloadRow& row) { return row.outcome == DownloadOutcome::running; });
    pause_->setEnabled(underWay);
    // Reads 继续 while the pass is paused, even when no row runs and the entry is disabled.
    const QString caption = ui(shot.downloadStatus.paused ? "继续" : "暂停");
    if (pause_->text() != caption)
        pause_->setText(caption);
}

QString trayToolTip(const SessionSnapshot& shot) {
    QString tip = ui("课程视频解析下载工具");
    const QString line = fromCp936(speedLineText(shot.downloadStatus));
    if (!line.isEmpty())
        tip += QLatin1Char('\n') + line;
    if (!shot.downloads.empty()) {
        const auto done =
            std::count_if(shot.downloads.begin(), shot.downloads.end(), [](const DownloadRow& row) {
                // Rows that finished and rows found existing both count as done. For example, 3
                // finished, 1 existing and 2 others of 6 rows give 已完成 4/6.
                return row.outcome == DownloadOutcome::finished ||
                       row.outcome == DownloadOutcome::existing;
            });
        tip += ui("\n已完成 %1/%2 个").arg(done).arg(shot.downloads.size());
    }
    return tip;
}
