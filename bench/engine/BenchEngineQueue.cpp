// Time to fetch every video of the generated course 2000000 one after another through
// the engine library (loader and records), creating each task the moment the last one
// reports state 4, with the caller polling in a tight loop; and the same address list
// through `aria2c -x8 -s8 -k1M -j1 -i LIST` with the engine's retry settings. The two
// take turns, and the medians are compared. Also prints the engine's gaps: from one
// file's state 4 to the first bytes of the next. The server is the course-sandbox
// program beside this one, in a process of its own.
//
//   bench_engine_queue [large|small|latency|both|all] [runs] [poll pause in microseconds]
//     large: 20 lessons of 8 MiB, every connection limited to 4 MiB/s
//     small: 300 lessons of 16 KiB, unthrottled
//     latency: 100 lessons of 256 KiB, every connection limited to 4 MiB/s
//     both: large and small
//   (default: both, 3 runs, a query every 50 us, as the download controller asks early
//   in a task; files go to a temporary folder, deleted after)

#include "bench/support/QueueBench.h"
#include "download/EngineLoader.h"
#include "download/TaskInfoRecord.h"
#include "download/TaskParamRecord.h"

#include <sys/prctl.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace queuebench;

// Between two queries of the caller. A loop without any pause would take a whole core
// from the engine and the server on a machine of two.
std::chrono::microseconds pollPause{50};

// The caller's side of the program's loop: a query every `pollPause`. The parameter
// records are laid out before the clock starts: their cost is the caller's, not the
// engine's (about a microsecond a record).
Run throughEngine(const std::vector<Lesson>& lessons, const fs::path& folder) {
    Run run;
    std::vector<TaskParamRecord> params(lessons.size());
    const std::string folderText = folder.string() + "/";
    for (std::size_t k = 0; k < lessons.size(); ++k)
        params[k].defineFields(lessons[k].url, {}, {}, lessons[k].fileName, folderText, false, true,
                               true);
    TaskInfoRecord info;
    info.defineFields();
    const auto start = Clock::now();
    std::optional<Clock::time_point> lastFinished;
    for (std::size_t k = 0; k < lessons.size(); ++k) {
        const Lesson& lesson = lessons[k];
        const std::int32_t handle = dlengine::XL_CreateTask(params[k].baseAddress());
        dlengine::XL_StartTask(handle);
        bool bytesSeen = false;
        const auto deadline = Clock::now() + std::chrono::minutes(2);
        for (;;) {
            const auto now = Clock::now();
            if (now > deadline) {
                std::fprintf(stderr, "engine: %s did not end\n", lesson.fileName.c_str());
                return run;
            }
            if (pollPause.count() > 0)
                std::this_thread::sleep_for(pollPause);
            if (dlengine::XL_QueryTaskInfoEx(handle, info.baseAddress()) == 0)
                continue;
            const std::int32_t state = info.state();
            if (!bytesSeen && (info.downloadedBytes() > 0 || state == 4)) {
                bytesSeen = true;
                if (lastFinished)
                    run.gapsMs.push_back(
                        std::chrono::duration<double, std::milli>(now - *lastFinished).count());
            }
            if (state == 4) {
                lastFinished = now;
                break;
            }
            if (state == 1) {
                std::fprintf(stderr, "engine: %s failed with code %d\n", lesson.fileName.c_str(),
                             info.failureCode());
                return run;
            }
        }
    }
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    run.ok = true;
    return run;
}

} // namespace

int main(int argc, char** argv) {
    const std::string which = argc > 1 ? argv[1] : "both";
    const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
    if (argc > 3)
        pollPause = std::chrono::microseconds(std::atoi(argv[3]));
    // A pause between queries lasts what it says, not up to 50 us more.
    prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);
    if (dlengine::XL_Init() != 1) {
        std::fprintf(stderr, "the engine did not start\n");
        return 1;
    }
    const int status =
        runScenarios(which, runs, argv[0], [&](const Scenario& scenario, const fs::path& base) {
            return compare(scenario, runs, base, "engine", throughEngine, 1.0,
                           "gap from a file's state 4 to the next file's first bytes");
        });
    dlengine::XL_UnInit();
    return status;
}
