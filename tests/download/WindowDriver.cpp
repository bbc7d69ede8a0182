// The program as a user drives it, for the restart road test: the real main window
// (offscreen), workers, download controller and engine. It parses the course, adds all
// lessons to the download list, downloads them into FOLDER and reports on standard
// output what the download list shows:
//   "row <number> <completion>"   each row that reaches an end (下载完毕, 已存在, 下载失败：…)
//   "pass <summary>"              the summary line; then the window closes and the program ends
//
//   road-window-driver HOST FOLDER COURSE_ID

#include "app/ControlNames.h"
#include "app/MainWindow.h"
#include "app/Startup.h"
#include "download/EngineLoader.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QTimer>
#include <QTreeWidget>

#include <cstdio>
#include <string>
#include <vector>

namespace {

QString ui(const char* utf8) {
    return QString::fromUtf8(utf8);
}

template <typename Control> Control* findControl(QWidget& window, const char* name) {
    return window.findChild<Control*>(ui(name));
}

bool isEnd(const QString& completion) {
    return completion == ui("下载完毕") || completion == ui("已存在") ||
           completion.startsWith(ui("下载失败："));
}

void say(const QString& line) {
    std::printf("%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s HOST FOLDER COURSE_ID\n", argv[0]);
        return 2;
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    dlengine::setLibraryName(
        (QCoreApplication::applicationDirPath() + ui("/libdlengine.so")).toStdString());
    const std::string host = argv[1];
    const QString folder = QString::fromLocal8Bit(argv[2]);
    const QString course = QString::fromLocal8Bit(argv[3]);
    static auto state = createGlobalState();
    registerExitRoutine(*state);
    runMainWindowUntilClosed(*state, host, [&](MainWindow& window) {
        findControl<QLineEdit>(window, control::addressBox)
            ->setText(ui("http://") + QString::fromStdString(host) + ui("/course/introduction/") +
                      course + ui(".htm"));
        findControl<QAbstractButton>(window, control::parseButton)->click();
        auto watch = new QTimer(&window);
        auto reported = std::make_shared<std::vector<bool>>();
        auto stage = std::make_shared<int>(0);
        QObject::connect(watch, &QTimer::timeout, &window, [&window, folder, reported, stage] {
            auto addAll = findControl<QAbstractButton>(window, control::addAllButton);
            auto downloads = findControl<QTreeWidget>(window, control::downloadList);
            if (*stage == 0 && addAll->isEnabled()) {
                addAll->click();
                findControl<QLineEdit>(window, control::saveFolderBox)->setText(folder);
                findControl<QAbstractButton>(window, control::downloadButton)->click();
                reported->assign(static_cast<std::size_t>(downloads->topLevelItemCount()), false);
                *stage = 1;
                return;
            }
            if (*stage != 1)
                return;
            for (int row = 0; row < downloads->topLevelItemCount(); ++row) {
                const QString completion = downloads->topLevelItem(row)->text(4);
                if (!(*reported)[static_cast<std::size_t>(row)] && isEnd(completion)) {
                    (*reported)[static_cast<std::size_t>(row)] = true;
                    say(ui("row ") + QString::number(row + 1) + ui(" ") + completion);
                }
            }
            const QString summary = findControl<QLabel>(window, control::speedLine)->text();
            if (summary.startsWith(ui("下载结束："))) {
                say(ui("pass ") + summary);
                *stage = 2;
                window.close();
            }
        });
        watch->start(20);
    });
}
