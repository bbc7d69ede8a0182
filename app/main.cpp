// coursedl: the course video parse and download tool.

#include "app/MainWindow.h"
#include "app/QtTranslations.h"
#include "app/Settings.h"
#include "app/Startup.h"

#include <QApplication>

#include <optional>
#include <string>

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("coursedl"));
    QApplication::setApplicationVersion(QStringLiteral(COURSEDL_VERSION));
    QApplication::setDesktopFileName(QStringLiteral(COURSEDL_APP_ID));
    installQtTranslations();
    // The course service named on the command line (--service) or in COURSEDL_SERVICE;
    // it goes before the one kept in the settings. Nothing names one yet.
    const std::optional<std::string> namedService;
    auto state = createGlobalState();
    registerExitRoutine(*state);
    runMainWindowUntilClosed(*state, WindowSetup{COURSE_WEB_HOST, namedService,
                                                 std::make_shared<Settings>(Settings::userFile())});
}
