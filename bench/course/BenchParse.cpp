// Time from "解析" to the summary in the status line, in the real window (offscreen),
// for a generated course on the bundled sandbox that adds a fixed latency before every
// plain-call reply, until every row shows its address. Prints each run's total and the
// time per lesson beyond what the latency alone costs: the course plan call, then the
// video calls `videoRequestsInFlight` at a time, (total - waves x latency) / lessons.
//
//   bench_parse [lessons] [latency ms] [runs]     (defaults 300, 20, 3)

#include "app/ControlNames.h"
#include "app/MainWindow.h"
#include "app/Startup.h"
#include "course/ParseWorkers.h"
#include "download/DownloadController.h"
#include "sandbox/CourseSandbox.h"
#include "text/Codepage.h"

#include <QAbstractButton>
#include <QApplication>
#include <QEventLoop>
#include <QLabel>
#include <QLineEdit>
#include <QTimer>
#include <QTreeWidget>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using Clock = std::chrono::steady_clock;

static int argumentOr(int argc, char** argv, int index, int fallback) {
    return argc > index ? std::max(0, std::atoi(argv[index])) : fallback;
}

struct RunResult {
    bool finished;
    double totalMs;
    std::size_t calls;
};

// One parse of the generated course in a fresh window and a fresh sandbox.
static RunResult timeOneParse(int lessons, int latencyMs) {
    SandboxOptions options;
    options.port = 0;
    options.generatedLessons = lessons;
    options.latencyMs = latencyMs;
    CourseSandbox sandbox(options);
    if (!sandbox.start()) {
        std::fprintf(stderr, "the sandbox did not start\n");
        std::exit(1);
    }
    auto state = createGlobalState();
    auto session = std::make_shared<CourseSession>();
    DownloadController downloads(session, *state);
    MainWindow window(session, downloads, sandbox.host());
    window.show();
    window.findChild<QLineEdit*>(QString::fromUtf8(control::addressBox))
        ->setText(QString::fromStdString("http://" + sandbox.host() + "/course/introduction/" +
                                         std::string(CourseSandbox::generatedCourseId) + ".htm"));
    const QString summary = QString::fromStdString("解析完成共解析到： " + std::to_string(lessons) +
                                                   " 个文件。双击可以单个加入下载列表");
    auto parseButton = window.findChild<QAbstractButton*>(QString::fromUtf8(control::parseButton));
    auto status = window.findChild<QLabel*>(QString::fromUtf8(control::statusLine));
    auto deleteFailed =
        window.findChild<QAbstractButton*>(QString::fromUtf8(control::deleteFailedButton));
    auto results = window.findChild<QTreeWidget*>(QString::fromUtf8(control::resultsList));

    QEventLoop loop;
    QTimer poll;
    bool finished = false;
    const auto timeLimit =
        std::chrono::seconds(60) + lessons * std::chrono::milliseconds(10 * (latencyMs + 10));
    const Clock::time_point start = Clock::now();
    QObject::connect(&poll, &QTimer::timeout, [&] {
        // What the user sees: the summary, the buttons, and every row with its address.
        if (status->text() == summary && deleteFailed->isEnabled() &&
            results->topLevelItemCount() == lessons &&
            !results->topLevelItem(lessons - 1)->text(3).isEmpty()) {
            finished = true;
            loop.quit();
        } else if (Clock::now() - start > timeLimit) {
            loop.quit();
        }
    });
    parseButton->click();
    poll.start(1);
    loop.exec();
    const double totalMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    return {finished, totalMs, sandbox.plainCalls().size()};
}

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication application(argc, argv);
    const int lessons = std::max(1, argumentOr(argc, argv, 1, 300));
    const int latencyMs = argumentOr(argc, argv, 2, 20);
    const int runs = std::max(1, argumentOr(argc, argv, 3, 3));

    std::printf("parse of %d lessons, %d ms latency per plain call\n", lessons, latencyMs);
    std::vector<double> overheads;
    std::vector<double> totals;
    for (int run = 1; run <= runs; ++run) {
        const RunResult result = timeOneParse(lessons, latencyMs);
        if (!result.finished) {
            std::printf("run %d: no summary after %.0f ms\n", run, result.totalMs);
            return 1;
        }
        const int waves = 1 + (lessons + videoRequestsInFlight - 1) / videoRequestsInFlight;
        const double overhead = (result.totalMs - static_cast<double>(waves) * latencyMs) / lessons;
        overheads.push_back(overhead);
        totals.push_back(result.totalMs);
        std::printf("run %d: total %.0f ms, %zu calls, overhead %.3f ms per lesson\n", run,
                    result.totalMs, result.calls, overhead);
    }
    std::sort(overheads.begin(), overheads.end());
    std::sort(totals.begin(), totals.end());
    std::printf("median: total %.0f ms, overhead %.3f ms per lesson beyond the latency\n",
                totals[totals.size() / 2], overheads[overheads.size() / 2]);
    return 0;
}
