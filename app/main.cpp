// coursedl: the course video parse and download tool.

#include "app/MainWindow.h"
#include "app/QtTranslations.h"
#include "app/Settings.h"
#include "app/Startup.h"
#include "app/WindowCommandLine.h"
#include "core/DownloadListKeeper.h"
#include "course/ServiceHost.h"

#include <QApplication>
#include <QDir>
#include <QFile>

#include <cstdlib>
#include <iostream>
#include <memory>

int main(int argc, char** argv) {
    // Before anything of Qt: --help, --version and usage errors need no display.
    const WindowCommandLine command = parseWindowCommandLine(
        argc, argv, std::getenv(courseServiceVariable), COURSE_WEB_HOST, std::cout, std::cerr);
    if (command.exitStatus)
        return *command.exitStatus;
    // Qt sees the program's name only: every option the program takes is read above, and
    // any other was refused there.
    int qtArgc = 1;
    QApplication application(qtArgc, argv);
    QApplication::setApplicationName(QStringLiteral("coursedl"));
    QApplication::setApplicationVersion(QStringLiteral(COURSEDL_VERSION));
    QApplication::setDesktopFileName(QStringLiteral(COURSEDL_APP_ID));
    installQtTranslations();
    // The course service named on the command line (--service) or in COURSEDL_SERVICE
    // goes before the one kept in the settings, and that before the build's.
    auto state = createGlobalState();
    registerExitRoutine(*state);
    WindowSetup setup{COURSE_WEB_HOST, command.namedService,
                      std::make_shared<Settings>(Settings::userFile()),
                      ProxyEnvironment::ofThisProcess()};
    // Qt finds the home folder also where HOME is not set.
    setup.keptListFolder = keptListFolder(std::getenv("XDG_STATE_HOME"),
                                          QFile::encodeName(QDir::homePath()).constData());
    setup.ignoredService = command.ignoredService;
    runMainWindowUntilClosed(*state, setup);
}
