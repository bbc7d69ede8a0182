// Time to fetch every video of the generated course 2000000 one after another, as the
// program does: through the engine library (loader and records), creating each task the
// moment the last one reports state 4, with the caller polling in a tight loop; and the
// same address list through `aria2c -x8 -s8 -k1M -j1 -i LIST` with the engine's
// retry settings. The two take turns, three runs each, and the medians are compared.
// Also prints the engine's gaps: from one file's state 4 to the first bytes of the next.
// The server is the course-sandbox program beside this one, in a process of its own.
//
//   bench_engine_queue [large|small|both] [runs] [poll pause in microseconds]
//     large: 20 lessons of 8 MiB, every connection limited to 4 MiB/s
//     small: 300 lessons of 16 KiB, unthrottled
//   (default: both, 3 runs, a query every 100 us; files go to a temporary folder,
//   deleted after)

#include "download/EngineLoader.h"
#include "download/TaskInfoRecord.h"
#include "download/TaskParamRecord.h"
#include "sandbox/CourseSandbox.h"
#include "sandbox/SandboxCatalog.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Between two queries of the caller. A loop without any pause would take a whole core
// from the engine and the server on a machine of two.
std::chrono::microseconds pollPause{100};

struct Scenario {
    const char* name;
    const char* title;
    int lessons;
    std::int64_t videoSize;
    std::int64_t ratePerConnection; // bytes per second; 0: unlimited
};

constexpr Scenario scenarios[] = {
    {"large", "20 lessons of 8 MiB, 4 MiB/s per connection", 20, 8 * 1024 * 1024, 4 * 1024 * 1024},
    {"small", "300 lessons of 16 KiB, unthrottled", 300, 16 * 1024, 0},
};

// The engine's settings that matter here, given to aria2c as well: connections, piece
// size, sparse files, tries, pauses and time-outs (see engine/EngineThread.cpp and
// engine/RetryPolicy.h).
const std::vector<std::string> aria2cSettings = {
    "--no-conf=true",
    "--quiet=true",
    "-x8",
    "-s8",
    "-k1M",
    "-j1",
    "--file-allocation=none",
    "--max-tries=5",
    "--retry-wait=3",
    "--timeout=30",
    "--connect-timeout=15",
    "--auto-file-renaming=false",
    "--allow-overwrite=false",
};

// Runs `args` (args[0] a path) and returns its pid, or 0. With `outputPipe`, the child's
// standard output goes to that pipe's write end; otherwise to /dev/null.
pid_t spawn(std::vector<std::string> args, const int* outputPipe) {
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (outputPipe) {
        posix_spawn_file_actions_adddup2(&actions, outputPipe[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, outputPipe[0]);
        posix_spawn_file_actions_addclose(&actions, outputPipe[1]);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        pid = 0;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// A course-sandbox process on a port of its choosing, ended with the object.
class SandboxProcess final {
public:
    explicit SandboxProcess(const Scenario& scenario) {
        const std::string program =
            (fs::read_symlink("/proc/self/exe").parent_path() / "course-sandbox").string();
        int output[2];
        if (pipe2(output, O_CLOEXEC) != 0)
            return;
        pid_ = spawn({program, "--lessons", std::to_string(scenario.lessons), "--video-size",
                      std::to_string(scenario.videoSize), "--rate",
                      std::to_string(scenario.ratePerConnection), "--port", "0"},
                     output);
        close(output[1]);
        if (pid_ > 0)
            port_ = readPort(output[0]);
        close(output[0]);
    }
    ~SandboxProcess() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    SandboxProcess(const SandboxProcess&) = delete;
    SandboxProcess& operator=(const SandboxProcess&) = delete;

    bool ready() const { return port_ > 0; }
    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    // The port of the "listening on 127.0.0.1:PORT" line, waiting up to 10 s for it.
    static int readPort(int fd) {
        const std::string prefix = "listening on 127.0.0.1:";
        std::string text;
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < deadline && text.find('\n') == std::string::npos) {
            pollfd wait{fd, POLLIN, 0};
            if (poll(&wait, 1, 100) <= 0)
                continue;
            char buffer[256];
            const ssize_t n = read(fd, buffer, sizeof buffer);
            if (n <= 0)
                break;
            text.append(buffer, static_cast<std::size_t>(n));
        }
        const auto at = text.find(prefix);
        return at == std::string::npos ? 0 : std::atoi(text.c_str() + at + prefix.size());
    }

    pid_t pid_ = 0;
    int port_ = 0;
};

struct Lesson {
    std::string url;
    std::string videoPath; // decides the bytes
    std::string fileName;
};

std::vector<Lesson> courseLessons(const Scenario& scenario, const std::string& host) {
    std::vector<Lesson> lessons;
    const std::string_view course = CourseSandbox::generatedCourseId;
    for (const SampleLesson& lesson : SandboxCatalog(scenario.lessons).lessonsOf(course)) {
        const std::string path = CourseSandbox::videoPath(course, lesson.id, 4);
        lessons.push_back({"http://" + host + path, path, "lesson-" + lesson.id + ".mp4"});
    }
    return lessons;
}

std::uint64_t fnv1a(std::string_view bytes, std::uint64_t hash = 1469598103934665603ull) {
    for (unsigned char byte : bytes)
        hash = (hash ^ byte) * 1099511628211ull;
    return hash;
}

std::optional<std::uint64_t> fileHash(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::uint64_t hash = 1469598103934665603ull;
    std::string buffer(1 << 20, '\0');
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        hash = fnv1a(std::string_view(buffer.data(), static_cast<std::size_t>(in.gcount())), hash);
    }
    return hash;
}

struct Run {
    double seconds = 0;
    bool ok = false;
    std::vector<double> gapsMs; // engine only
};

// The caller's side of the program's loop: a query every `pollPause`. The parameter
// records are laid out before the clock starts: their cost is the caller's, not the
// engine's (about 0.1 ms a record).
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

Run throughAria2c(const std::vector<Lesson>& lessons, const fs::path& folder) {
    Run run;
    const fs::path list = folder.parent_path() / (folder.filename().string() + ".list");
    {
        std::ofstream out(list);
        for (const Lesson& lesson : lessons)
            out << lesson.url << "\n  out=" << lesson.fileName << "\n";
    }
    std::vector<std::string> args = {"/usr/bin/aria2c"};
    args.insert(args.end(), aria2cSettings.begin(), aria2cSettings.end());
    args.insert(args.end(), {"-i", list.string(), "-d", folder.string()});
    const auto start = Clock::now();
    const pid_t pid = spawn(args, nullptr);
    int status = 0;
    const bool exited = pid > 0 && waitpid(pid, &status, 0) == pid;
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    run.ok = exited && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!run.ok)
        std::fprintf(stderr, "aria2c did not finish cleanly\n");
    fs::remove(list);
    return run;
}

// Every file there, with exactly the server's bytes.
bool allExact(const std::vector<Lesson>& lessons, const std::vector<std::uint64_t>& expected,
              const fs::path& folder) {
    for (std::size_t k = 0; k < lessons.size(); ++k) {
        if (fileHash(folder / lessons[k].fileName) != expected[k]) {
            std::fprintf(stderr, "%s: wrong or missing bytes in %s\n", folder.c_str(),
                         lessons[k].fileName.c_str());
            return false;
        }
    }
    return true;
}

double median(std::vector<double> values) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

void printTimes(const char* who, const std::vector<Run>& runs) {
    std::vector<double> seconds;
    for (const Run& run : runs)
        seconds.push_back(run.seconds);
    std::printf("  %-7s median %7.3f s   (runs:", who, median(seconds));
    for (double s : seconds)
        std::printf(" %.3f", s);
    std::printf(")\n");
}

bool compare(const Scenario& scenario, int runs, const fs::path& base) {
    SandboxProcess sandbox(scenario);
    if (!sandbox.ready()) {
        std::fprintf(stderr, "the sandbox did not start\n");
        return false;
    }
    const std::vector<Lesson> lessons = courseLessons(scenario, sandbox.host());
    std::vector<std::uint64_t> expected;
    for (const Lesson& lesson : lessons)
        expected.push_back(
            fnv1a(CourseSandbox::videoContent(lesson.videoPath, scenario.videoSize)));

    std::printf("%s (%d runs each, taking turns)\n", scenario.title, runs);
    std::fflush(stdout);
    std::vector<Run> engineRuns, aria2cRuns;
    bool ok = true;
    for (int round = 0; round < runs; ++round) {
        for (const bool engine : {true, false}) {
            const fs::path folder =
                base / (std::string(scenario.name) + (engine ? "-engine-" : "-aria2c-") +
                        std::to_string(round));
            fs::create_directories(folder);
            Run run = engine ? throughEngine(lessons, folder) : throughAria2c(lessons, folder);
            run.ok = run.ok && allExact(lessons, expected, folder);
            ok = ok && run.ok;
            (engine ? engineRuns : aria2cRuns).push_back(run);
            fs::remove_all(folder);
        }
    }
    printTimes("engine", engineRuns);
    printTimes("aria2c", aria2cRuns);
    std::vector<double> engineSeconds, aria2cSeconds, gaps;
    for (const Run& run : engineRuns) {
        engineSeconds.push_back(run.seconds);
        gaps.insert(gaps.end(), run.gapsMs.begin(), run.gapsMs.end());
    }
    for (const Run& run : aria2cRuns)
        aria2cSeconds.push_back(run.seconds);
    std::printf("  engine / aria2c time: %.3f (goal <= 1.05)\n",
                median(engineSeconds) / median(aria2cSeconds));
    std::printf("  gap from a file's state 4 to the next file's first bytes: median %.2f ms, "
                "largest %.2f ms (goal well below 50 ms)\n",
                median(gaps), gaps.empty() ? 0.0 : *std::max_element(gaps.begin(), gaps.end()));
    std::printf("  bytes of every file: %s\n", ok ? "exact" : "WRONG (see above)");
    std::fflush(stdout);
    return ok;
}

} // namespace

int main(int argc, char** argv) {
    const std::string which = argc > 1 ? argv[1] : "both";
    const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
    if (argc > 3)
        pollPause = std::chrono::microseconds(std::atoi(argv[3]));
    if ((which != "both" && which != "large" && which != "small") || runs < 1) {
        std::fprintf(stderr, "usage: bench_engine_queue [large|small|both] [runs] [poll us]\n");
        return 2;
    }
    char pattern[] = "/tmp/bench-engine-queue-XXXXXX";
    if (!mkdtemp(pattern)) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path base = pattern;
    // A pause between queries lasts what it says, not up to 50 us more.
    prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);
    if (dlengine::XL_Init() != 1) {
        std::fprintf(stderr, "the engine did not start\n");
        return 1;
    }
    bool ok = true;
    for (const Scenario& scenario : scenarios) {
        if (which == "both" || which == scenario.name)
            ok = compare(scenario, runs, base) && ok;
    }
    dlengine::XL_UnInit();
    fs::remove_all(base);
    return ok ? 0 : 1;
}
