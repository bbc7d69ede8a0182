// The program as a user drives it over a restart, for the kept-list tests: the real
// main window (offscreen) set up as coursedl sets it up (settings in XDG_CONFIG_HOME,
// the download list kept in XDG_STATE_HOME), with the real workers, controller and
// engine. It reports on standard output what the download list shows.
//
//   kept-list-window-driver fill HOST FOLDER COURSE_ID close
//       parses the course, adds all lessons, sets the save folder, says "listed N" and
//       closes the window
//   kept-list-window-driver fill HOST FOLDER COURSE_ID download
//       the same, then presses "下载" and says "downloading"; it runs until it is killed
//   kept-list-window-driver resume
//       says "row N TITLE|COMPLETION" for every row it opens with and "folder FOLDER",
//       presses "下载", and once the pass has ended says "done N COMPLETION" for every
//       row and closes the window

#include "app/ControlNames.h"
#include "app/MainWindow.h"
#include "app/Settings.h"
#include "app/Startup.h"
#include "core/DownloadListKeeper.h"
#include "download/EngineLoader.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QTimer>
#include <QTreeWidget>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

QString ui(const char* utf8) {
    return QString::fromUtf8(utf8);
}

template <typename Control> Control* findControl(QWidget& window, const char* name) {
    return window.findChild<Control*>(ui(name));
}

void say(const QString& line) {
    std::printf("%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

// Runs `step` every 20 ms until it returns true.
void every20ms(QWidget& window, std::function<bool()> step) {
    auto timer = new QTimer(&window);
    QObject::connect(timer, &QTimer::timeout, &window, [timer, step = std::move(step)] {
        if (step())
            timer->stop();
    });
    timer->start(20);
}

void fill(MainWindow& window, const std::string& host, const QString& folder, const QString& course,
          bool download) {
    findControl<QLineEdit>(window, control::addressBox)
        ->setText(ui("http://") + QString::fromStdString(host) + ui("/course/introduction/") +
                  course + ui(".htm"));
    findControl<QAbstractButton>(window, control::parseButton)->click();
    every20ms(window, [&window, folder, download] {
        if (!findControl<QAbstractButton>(window, control::addAllButton)->isEnabled())
            return false;
        findControl<QAbstractButton>(window, control::addAllButton)->click();
        findControl<QLineEdit>(window, control::saveFolderBox)->setText(folder);
        if (download) {
            findControl<QAbstractButton>(window, control::downloadButton)->click();
            say(ui("downloading"));
        } else {
            say(ui("listed ") +
                QString::number(
                    findControl<QTreeWidget>(window, control::downloadList)->topLevelItemCount()));
            window.close();
        }
        return true;
    });
}

void resume(MainWindow& window) {
    window.showSession();
    auto downloads = findControl<QTreeWidget>(window, control::downloadList);
    for (int row = 0; row < downloads->topLevelItemCount(); ++row) {
        const QTreeWidgetItem* item = downloads->topLevelItem(row);
        say(ui("row %1 %2|%3").arg(row + 1).arg(item->text(1), item->text(4)));
    }
    say(ui("folder ") + findControl<QLineEdit>(window, control::saveFolderBox)->text());
    findControl<QAbstractButton>(window, control::downloadButton)->click();
    every20ms(window, [&window, downloads] {
        if (!findControl<QLabel>(window, control::speedLine)->text().startsWith(ui("下载结束：")))
            return false;
        window.showSession();
        for (int row = 0; row < downloads->topLevelItemCount(); ++row)
            say(ui("done %1 %2").arg(row + 1).arg(downloads->topLevelItem(row)->text(4)));
        window.close();
        return true;
    });
}

} // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (!(mode == "resume" && argc == 2) && !(mode == "fill" && argc == 6)) {
        std::fprintf(stderr, "usage: %s fill HOST FOLDER COURSE_ID close|download | resume\n",
                     argv[0]);
        return 2;
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    dlengine::setLibraryName(
        (QCoreApplication::applicationDirPath() + ui("/libdlengine.so")).toStdString());
    WindowSetup setup{"127.0.0.1:9", std::nullopt,
                      std::make_shared<Settings>(Settings::userFile())};
    setup.keptListFolder = keptListFolder(std::getenv("XDG_STATE_HOME"), std::getenv("HOME"));
    static auto state = createGlobalState();
    registerExitRoutine(*state);
    if (mode == "resume")
        runMainWindowUntilClosed(*state, setup, [](MainWindow& window) { resume(window); });
    const std::string host = argv[2];
    setup.buildService = host; // the service the parse asks
    const QString folder = QString::fromLocal8Bit(argv[3]);
    const QString course = QString::fromLocal8Bit(argv[4]);
    const bool download = std::string(argv[5]) == "download";
    runMainWindowUntilClosed(
        *state, setup, [&](MainWindow& window) { fill(window, host, folder, course, download); });
}
