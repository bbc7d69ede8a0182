#pragma once
// The one window of the program: the address box and "解析" at the top, the six
// quality radio buttons beside them, and a tab control with the results list, the
// download list, an about page and the settings. Every control carries its form name as
// objectName ("超级列表框1", "按钮暂停", ...; app/ControlNames.h). The settings page
// (SettingsPage), the lists' menus (ListMenus) and the tray icon (WindowTray) are
// built in files of their own.
//
// The window shows the course session and turns the user's actions into the core's
// operations: the parse, the list commands, the download controller. It never holds
// state the core needs; workers and the controller change the session from their
// threads, and the window follows on the UI thread, never making them wait.
//
// It opens at its form size, which is also the smallest it can be made; made larger,
// the lists, the address box, the folder box and the status lines grow with it.
// It remembers (Settings) the save folder, the quality, its own place and size, the
// column widths, the course service, the file naming and the notification switch.
//
// Created: the save folder goes into the save-folder box. About to be destroyed: what it
// remembers is saved. The download engine is started and stopped by the download
// controller, which lives from before the window is made until after it is gone.
// Nothing waits for workers or downloads.

#include "app/SettingsPage.h"
#include "app/WindowCommandLine.h"
#include "core/CourseSession.h"
#include "core/ProxyRule.h"

#include <QWidget>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class DownloadController;
class DownloadListKeeper;
class ListMenus;
class QCloseEvent;
class QLineEdit;
class QSystemTrayIcon;
class QTabWidget;
class QTimer;
class QTreeWidget;
class SessionMirror;
class Settings;
class WindowTray;

// What the window is made with, besides the session and the download controller.
struct WindowSetup {
    // The build's course service (COURSE_WEB_HOST): used when none is named and none is
    // kept in the settings.
    std::string buildService;
    // The service named on the command line or in COURSEDL_SERVICE: it goes before the
    // one kept in the settings.
    std::optional<std::string> namedService;
    // Where the window keeps what it remembers; null: the defaults, nothing kept.
    std::shared_ptr<Settings> settings;
    // The proxy variables of the environment, behind the proxy setting (ProxyRule).
    ProxyEnvironment proxyEnvironment{};
    // The folder the download list is kept in from one run to the next (DownloadListKeeper);
    // none: the list is not kept.
    std::optional<std::filesystem::path> keptListFolder = std::nullopt;
    // A service named on the command line or in COURSEDL_SERVICE that was no HOST[:PORT]
    // and is not used: the status line says so.
    std::optional<WindowCommandLine::IgnoredService> ignoredService = std::nullopt;
};

class MainWindow final : public QWidget {
public:
    // The client area as the window opens, and the smallest it can be made: wide and
    // tall enough for every visible control at its place (the lists reach x 491, the tab
    // control y 504).
    static constexpr int clientWidth = 492;
    static constexpr int clientHeight = 505;

    MainWindow(std::shared_ptr<CourseSession> session, DownloadController& downloads,
               WindowSetup setup, QWidget* parent = nullptr);
    // A window on the course service `webHost` ("host" or "host:port") that keeps
    // nothing: the tests' and the benchmarks' window.
    MainWindow(std::shared_ptr<CourseSession> session, DownloadController& downloads,
               std::string webHost, QWidget* parent = nullptr);
    ~MainWindow() override;
    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;

    CourseSession& session() const { return *session_; }
    // Brings every control up to the session's present state at once (the window also
    // does so by itself, shortly after each change).
    void showSession();
    // The course service the next "解析" asks.
    std::string courseService() const;
    // The tray icon, where the desktop has a tray; null elsewhere.
    QSystemTrayIcon* trayIcon() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    // While a pass runs, closing asks first; with "关闭窗口时最小化到托盘" the window only
    // goes to the tray.
    void closeEvent(QCloseEvent* event) override;

private:
    // How a control follows the window when it is made larger than it opens.
    enum Follow : unsigned {
        stays = 0,
        widens = 1,     // its right edge keeps its distance to the window's
        heightens = 2,  // its bottom edge keeps its distance to the window's
        movesRight = 4, // it moves with the window's right edge
        movesDown = 8,  // it moves with the window's bottom edge
    };
    struct Placed {
        QWidget* control;
        QRect opening;
        unsigned follow;
    };

    void buildTopRow();
    void buildTabs();
    void buildResultsPage(int page);
    void buildDownloadPage(int page);
    void buildAboutPage(int page);
    QTreeWidget* buildList(int page, const char* name, QRect geometryInTabs,
                           const std::vector<std::pair<const char*, int>>& columns);
    template <typename Control>
    Control* onPage(int page, const char* name, QRect geometryInTabs, unsigned follow);
    void place(QWidget* control, unsigned follow);
    void showPageControls(int page);

    void connectCommands();
    void buildMenus();
    void startParsing();
    void addLessonAt(int row);
    void startDownloading();
    void chooseSaveFolder();
    void showMessage(const std::string& text, const std::string& caption);
    void passEnded(const PassSummary& summary);
    void saveSettings();
    void restoreLayout();
    void fitColumns(QTreeWidget* list);
    void keepDownloadList(std::vector<QString>& notes);
    void noteIgnoredService(std::vector<QString>& notes) const;
    bool passUnderWay() const;
    bool confirmQuit();
    void buildTray();
    void showFromTray();
    void quitFromTray();
    void windowCreated();
    void windowWillBeDestroyed();

    const std::shared_ptr<CourseSession> session_;
    DownloadController& downloads_;
    const WindowSetup setup_;
    const std::shared_ptr<Settings> settings_;
    std::unique_ptr<SessionMirror> mirror_;
    QTabWidget* tabs_ = nullptr;
    QTreeWidget* resultList_ = nullptr;
    QTreeWidget* downloadList_ = nullptr;
    QLineEdit* saveFolder_ = nullptr; // "编辑框保存"
    SettingsPage* settingsPage_ = nullptr;
    ListMenus* menus_ = nullptr;
    std::vector<QWidget*> pageControls_;
    std::vector<Placed> placed_;
    std::unique_ptr<DownloadListKeeper> keeper_;
    WindowTray* tray_ = nullptr; // null where the desktop has no tray
    bool quitting_ = false;      // 退出 from the tray: closing really ends the program
};
