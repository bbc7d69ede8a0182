#pragma once
// The one window of the program: the address box and "解析" at the top, the six
// quality radio buttons beside them, and a tab control with the results list, the
// download list and an about page. Every control carries its form name as objectName
// ("超级列表框1", "按钮暂停", ...; core/ControlNames.h).
//
// The window shows the course session and turns the user's actions into the core's
// operations: the parse, the list commands, the download controller. It never holds
// state the core needs; workers and the controller change the session from their
// threads, and the window follows on the UI thread, never making them wait.
//
// Created: the default save folder goes into the save-folder box. The download engine
// is started and stopped by the download controller, which lives from before the window
// is made until after it is gone. Nothing waits for workers or downloads.

#include "core/CourseSession.h"

#include <QWidget>

#include <memory>
#include <string>
#include <vector>

class DownloadController;
class QTabWidget;
class QTimer;
class QTreeWidget;
class SessionMirror;

class MainWindow final : public QWidget {
public:
    // The client area: wide and tall enough for every visible control at its place
    // (the lists reach x 491, the tab control y 504).
    static constexpr int clientWidth = 492;
    static constexpr int clientHeight = 505;

    // `webHost` ("host" or "host:port") is the course platform's host behind the sample
    // address and the service endpoint.
    MainWindow(std::shared_ptr<CourseSession> session, DownloadController& downloads,
               std::string webHost, QWidget* parent = nullptr);
    ~MainWindow() override;
    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;

    CourseSession& session() const { return *session_; }
    // Brings every control up to the session's present state at once (the window also
    // does so by itself, shortly after each change).
    void showSession();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void buildTopRow();
    void buildTabs();
    void buildResultsPage(int page);
    void buildDownloadPage(int page);
    void buildAboutPage(int page);
    QTreeWidget* buildList(int page, const char* name, QRect geometryInTabs,
                           const std::vector<std::pair<const char*, int>>& columns);
    template <typename Control> Control* onPage(int page, const char* name, QRect geometryInTabs);
    void showPageControls(int page);

    void connectCommands();
    void startParsing();
    void addSelectedLesson();
    void startDownloading();
    void chooseSaveFolder();
    void showMessage(const std::string& text, const std::string& caption);
    void windowCreated();
    void windowWillBeDestroyed();

    const std::shared_ptr<CourseSession> session_;
    DownloadController& downloads_;
    const std::string webHost_;
    std::unique_ptr<SessionMirror> mirror_;
    QTabWidget* tabs_ = nullptr;
    QTreeWidget* resultList_ = nullptr;
    std::vector<QWidget*> pageControls_;
};
