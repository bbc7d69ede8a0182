// A course's videos downloaded one after another by the program's own download
// controller, in the real main window (offscreen) with the real engine, against
// `aria2c -x8 -s8 -k1M -j1 -i LIST` over the same addresses; the two take turns and
// the medians are compared. Also prints the controller's idle time between two files:
// from one row's end (下载完毕) to the start of the next row's task. The server is the
// course-sandbox program beside this one, in a process of its own.
//
//   bench_queue [large|small|latency|both|all] [runs] [at once]
//     at once: rows the controller runs at once (its "同时下载的文件数"), and aria2c's -j;
//     default 1. The idle time between files is printed for 1 only.
//     large: 20 lessons of 8 MiB, every connection limited to 4 MiB/s
//     small: 300 lessons of 16 KiB, unthrottled
//   (default: both, 3 runs)

#include "app/ControlNames.h"
#include "app/MainWindow.h"
#include "app/Startup.h"
#include "bench/support/QueueBench.h"
#include "core/AddressCodec.h"
#include "download/DownloadController.h"
#include "download/EngineLoader.h"

#include <QAbstractButton>
#include <QApplication>
#include <QEventLoop>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace queuebench;

// Notes when each row ends and when the next one starts, and ends the event loop
// when the pass is over.
class PassWatch final : public SessionObserver {
public:
    explicit PassWatch(QEventLoop& loop) : loop_(loop) {}

    void sessionChanged(const SessionEvent& event) override {
        const auto now = Clock::now();
        std::lock_guard lock(mutex_);
        if (const auto* changed = std::get_if<sessionEvent::DownloadRowChanged>(&event)) {
            if (changed->row.outcome == DownloadOutcome::running &&
                !started_.contains(changed->index))
                started_[changed->index] = now;
            if (changed->row.outcome == DownloadOutcome::finished)
                ended_[changed->index] = now;
        } else if (const auto* pass = std::get_if<sessionEvent::DownloadPassEnded>(&event)) {
            finished_ = pass->counts.finished;
            passEnd_ = now;
            QMetaObject::invokeMethod(
                &loop_, [this] { loop_.quit(); }, Qt::QueuedConnection);
        }
    }

    std::optional<Clock::time_point> passEnd() const {
        std::lock_guard lock(mutex_);
        return passEnd_;
    }
    int finished() const {
        std::lock_guard lock(mutex_);
        return finished_;
    }
    std::vector<double> gapsMs() const {
        std::lock_guard lock(mutex_);
        std::vector<double> gaps;
        for (const auto& [index, end] : ended_) {
            const auto next = started_.find(index + 1);
            if (next != started_.end())
                gaps.push_back(
                    std::chrono::duration<double, std::milli>(next->second - end).count());
        }
        return gaps;
    }

private:
    QEventLoop& loop_;
    mutable std::mutex mutex_;
    std::map<std::size_t, Clock::time_point> started_;
    std::map<std::size_t, Clock::time_point> ended_;
    std::optional<Clock::time_point> passEnd_;
    int finished_ = 0;
};

Run throughController(const std::vector<Lesson>& lessons, const fs::path& folder, int jobs) {
    Run run;
    auto state = createGlobalState();
    auto session = std::make_shared<CourseSession>();
    DownloadController downloads(session, *state);
    MainWindow window(session, downloads, "127.0.0.1:9");
    window.show();

    // The lessons as a parse leaves them, all added to the download list.
    const ParseRunId parse = session->beginParse();
    std::vector<CourseSession::ListedLesson> listed;
    for (const Lesson& lesson : lessons)
        listed.push_back({"lesson-" + lesson.id, lesson.id});
    const std::vector<RowId> ids = *session->listLessons(parse, listed);
    for (std::size_t k = 0; k < lessons.size(); ++k)
        session->resolveAddress(parse, ids[k], scrambleAddress(lessons[k].url, addressTagKey),
                                ".mp4");
    session->endParse(parse, true);
    session->addAllLessonsToDownloads();
    session->setSaveFolder(folder.string());
    window.showSession();
    downloads.setJobs(jobs); // after the window, which gives the controller its settings

    // The window has been up a while when a user presses "下载": the engine, started with
    // the window, has settled.
    QEventLoop settle;
    QTimer::singleShot(300, &settle, &QEventLoop::quit);
    settle.exec();

    QEventLoop loop;
    auto watch = std::make_shared<PassWatch>(loop);
    session->addObserver(watch);
    const auto start = Clock::now();
    window.findChild<QAbstractButton*>(QString::fromUtf8(control::downloadButton))->click();
    if (!watch->passEnd())
        loop.exec();
    run.seconds = std::chrono::duration<double>(*watch->passEnd() - start).count();
    if (jobs == 1)
        run.gapsMs = watch->gapsMs(); // with several at once the next row started earlier
    run.ok = watch->finished() == static_cast<int>(lessons.size());
    if (!run.ok)
        std::fprintf(stderr, "controller: %d of %zu files finished\n", watch->finished(),
                     lessons.size());
    return run;
}

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    dlengine::setLibraryName(
        (QCoreApplication::applicationDirPath() + QStringLiteral("/libdlengine.so")).toStdString());
    const std::string which = argc > 1 ? argv[1] : "both";
    const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
    const int jobs = argc > 3 ? std::atoi(argv[3]) : 1;
    if (jobs < 1 || jobs > DownloadController::mostJobs) {
        std::fprintf(stderr, "usage: %s [large|small|latency|both|all] [runs] [at once: 1-%d]\n",
                     argv[0], DownloadController::mostJobs);
        return 2;
    }
    const auto measured = [jobs](const std::vector<Lesson>& lessons, const fs::path& folder) {
        return throughController(lessons, folder, jobs);
    };
    return runScenarios(which, runs, argv[0], [&](const Scenario& scenario, const fs::path& base) {
        return compare(scenario, runs, base, "controller", measured, 1.0,
                       "idle from a row's end to the next row's start", jobs);
    });
}
