// coursedl-cli as a whole process against aria2c over the same videos of the course
// sandbox (a process of its own), in three scenarios:
//   small    300 lessons of 16 KiB, unthrottled
//   large    20 lessons of 8 MiB, 4 MiB/s per connection
//   latency  100 lessons of 256 KiB, 4 MiB/s per connection, 20 ms for each service call
// Each pair of runs, taking turns, times three ways to the same files:
//   coursedl-cli   `coursedl-cli -j N ADDRESS` (course plan, addresses and every file);
//   alternative    the user's own road: `coursedl-cli --urls ADDRESS > list`, then
//                  `aria2c -x8 -s8 -k1M -jN -i list`, the parse included;
//   aria2c         `aria2c -x8 -s8 -k1M -jN -i list` alone on the ready list.
// Prints every time, the medians, the median of each pair's ratios, and the peak
// resident memory (the kernel's maxrss at the end) of coursedl-cli and of aria2c.
//
//   bench_cli [small|large|latency|all] [pairs] [at once]   (default all 5 1)
//
// A flaky server: 300 lessons of 16 KiB from a sandbox whose video requests meet a fault
// one time in five (a 503 without Retry-After, a body cut in half, 3 s of silence after
// the reply head), fetched once by coursedl-cli. Goal: at most 100 s on 2 cores.
//
//   bench_cli chaos [seed]   (default seed 1)

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

fs::path programFolder() {
    return fs::read_symlink("/proc/self/exe").parent_path();
}

// A child process with its standard output on a pipe (or thrown away).
struct Child {
    pid_t pid = -1;
    int out = -1;
};

// Standard output goes to a pipe (keepOutput), to `outputFile`, or nowhere.
Child spawn(const std::vector<std::string>& arguments, bool keepOutput,
            const std::string& outputFile = {}) {
    std::vector<std::string> args = arguments;
    std::vector<char*> argv;
    for (std::string& argument : args)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    Child child;
    int fds[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (keepOutput && ::pipe2(fds, O_CLOEXEC) == 0) {
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        child.out = fds[0];
    } else if (!outputFile.empty()) {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputFile.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    if (::posix_spawnp(&child.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        child.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (fds[1] >= 0)
        ::close(fds[1]);
    return child;
}

// Reads standard output up to the first line feed (the sandbox's "listening on").
std::string firstLine(int fd) {
    std::string line;
    char c = 0;
    while (::read(fd, &c, 1) == 1 && c != '\n')
        line += c;
    return line;
}

struct Run {
    double seconds = 0;
    int status = -1;
    long peakKiB = 0; // the process's peak resident memory (maxrss)
};

// Runs a command to its end (standard output to `outputFile`, or nowhere).
Run timed(const std::vector<std::string>& arguments, const std::string& outputFile = {}) {
    Run run;
    const auto start = Clock::now();
    const Child child = spawn(arguments, false, outputFile);
    if (child.pid < 0)
        return run;
    int status = 0;
    rusage usage{};
    if (::wait4(child.pid, &status, 0, &usage) == child.pid) {
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        run.peakKiB = usage.ru_maxrss;
    }
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return run;
}

bool allFilesComplete(const fs::path& folder, int files, std::int64_t size) {
    int complete = 0;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        if (entry.is_regular_file() && static_cast<std::int64_t>(entry.file_size()) == size &&
            entry.path().extension() == ".mp4")
            ++complete;
    }
    return complete == files;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

int argument(int argc, char** argv, int index, int fallback) {
    return argc > index ? std::max(1, std::atoi(argv[index])) : fallback;
}

// The flaky-server scenario; 0 when every file came whole within the goal's run.
int chaosScenario(const fs::path& bin, const fs::path& work, int seed) {
    constexpr int lessons = 300;
    constexpr std::int64_t size = 16 * 1024;
    const Child sandbox = spawn({(bin / "course-sandbox").string(), "--port", "0", "--lessons",
                                 std::to_string(lessons), "--video-size", std::to_string(size),
                                 "--chaos", "0.2", "--seed", std::to_string(seed)},
                                true);
    const std::string listening = sandbox.out >= 0 ? firstLine(sandbox.out) : std::string();
    if (sandbox.pid < 0 || listening.rfind("listening on ", 0) != 0) {
        std::fprintf(stderr, "bench_cli: the sandbox did not start\n");
        return 1;
    }
    const std::string host = listening.substr(listening.rfind(' ') + 1);
    const fs::path folder = work / "chaos";
    fs::create_directories(folder);
    const Run run = timed({(bin / "coursedl-cli").string(), "--service", host, "-o",
                           folder.string(), "http://" + host + "/course/introduction/2000000.htm"});
    const bool complete = run.status == 0 && allFilesComplete(folder, lessons, size);
    ::kill(sandbox.pid, SIGTERM);
    ::waitpid(sandbox.pid, nullptr, 0);
    fs::remove_all(work);
    std::printf("chaos 0.2, seed %d: %d lessons of 16 KiB in %.2f s%s (goal: at most 100 s)\n",
                seed, lessons, run.seconds, complete ? "" : "  FAILED");
    return complete ? 0 : 1;
}

struct Scenario {
    const char* name;
    int lessons;
    std::int64_t size;
    std::int64_t rate; // bytes per second per connection, 0: none
    int latencyMs;
};

const Scenario scenarios[] = {
    {"small", 300, 16 * 1024, 0, 0},
    {"large", 20, 8 << 20, 4 << 20, 0},
    {"latency", 100, 256 * 1024, 4 << 20, 20},
};

// The times of one way to the files, run after run, and its largest peak memory.
struct Way {
    const char* name;
    std::vector<double> seconds;
    long peakKiB = 0;
    bool ok = true;
    void add(const Run& run, bool complete) {
        seconds.push_back(run.seconds);
        peakKiB = std::max(peakKiB, run.peakKiB);
        ok = ok && complete;
    }
};

double medianRatio(const Way& a, const Way& b) {
    std::vector<double> ratios;
    for (std::size_t i = 0; i < a.seconds.size() && i < b.seconds.size(); ++i)
        ratios.push_back(a.seconds[i] / b.seconds[i]);
    return ratios.empty() ? 0 : median(ratios);
}

// 0 when every run of the scenario ended with every file whole.
int runScenario(const Scenario& scenario, const fs::path& bin, const fs::path& work, int pairs,
                int jobs) {
    const Child sandbox = spawn(
        {(bin / "course-sandbox").string(), "--port", "0", "--lessons",
         std::to_string(scenario.lessons), "--video-size", std::to_string(scenario.size), "--rate",
         std::to_string(scenario.rate), "--latency", std::to_string(scenario.latencyMs)},
        true);
    const std::string listening = sandbox.out >= 0 ? firstLine(sandbox.out) : std::string();
    if (sandbox.pid < 0 || listening.rfind("listening on ", 0) != 0) {
        std::fprintf(stderr, "bench_cli: the sandbox did not start\n");
        return 1;
    }
    const std::string host = listening.substr(listening.rfind(' ') + 1);
    const std::string cli = (bin / "coursedl-cli").string();
    const std::string address = "http://" + host + "/course/introduction/2000000.htm";
    const std::string jobsText = std::to_string(jobs);
    const auto aria2c = [&](const std::string& list, const fs::path& folder) {
        return timed({"aria2c", "-x8", "-s8", "-k1M", "-j" + jobsText, "-i", list, "-d",
                      folder.string(), "--quiet=true", "--no-conf=true"});
    };

    // The ready list of the aria2c-alone runs, made once.
    const fs::path readyList = work / "ready.txt";
    timed({cli, "--service", host, "--urls", address}, readyList.string());

    std::printf("%s: %d lessons of %lld KiB, %lld KiB/s per connection, %d ms a call, %d at "
                "once, %d pairs, taking turns\n",
                scenario.name, scenario.lessons, static_cast<long long>(scenario.size >> 10),
                static_cast<long long>(scenario.rate >> 10), scenario.latencyMs, jobs, pairs);
    Way ours{"coursedl-cli", {}}, alternative{"alternative", {}}, alone{"aria2c", {}};
    for (int pair = 0; pair < pairs; ++pair) {
        // Each way starts first in turn, so that none always meets a fresh sandbox.
        for (int turn = 0; turn < 3; ++turn) {
            const int way = (turn + pair) % 3;
            const fs::path folder =
                work / ("run-" + std::to_string(pair) + "-" + std::to_string(way));
            fs::create_directories(folder);
            Run run;
            if (way == 0) {
                run =
                    timed({cli, "--service", host, "-j", jobsText, "-o", folder.string(), address});
            } else if (way == 1) {
                const std::string list = (folder / "list.txt").string();
                const Run listing = timed({cli, "--service", host, "--urls", address}, list);
                run = aria2c(list, folder);
                run.seconds += listing.seconds;
                run.status = listing.status != 0 ? listing.status : run.status;
                fs::remove(list);
            } else {
                run = aria2c(readyList.string(), folder);
            }
            const bool complete =
                run.status == 0 && allFilesComplete(folder, scenario.lessons, scenario.size);
            Way& taken = way == 0 ? ours : way == 1 ? alternative : alone;
            taken.add(run, complete);
            std::printf("  %-12s %7.2f s  peak %.1f MiB%s\n", taken.name, run.seconds,
                        static_cast<double>(run.peakKiB) / 1024, complete ? "" : "  FAILED");
            fs::remove_all(folder);
        }
    }
    ::kill(sandbox.pid, SIGTERM);
    ::waitpid(sandbox.pid, nullptr, 0);
    fs::remove(readyList);

    std::printf("  medians: coursedl-cli %.3f s, alternative %.3f s, aria2c %.3f s\n",
                median(ours.seconds), median(alternative.seconds), median(alone.seconds));
    std::printf("  coursedl-cli / alternative: %.3f (median of the pairs; goal <= 1.0)\n",
                medianRatio(ours, alternative));
    std::printf("  coursedl-cli / aria2c alone: %.3f (median of the pairs; goal <= %s)\n",
                medianRatio(ours, alone),
                std::string(scenario.name) == "small" && jobs == 1 ? "1.10" : "1.0");
    std::printf("  peak memory: coursedl-cli %.1f MiB, aria2c %.1f MiB, ratio %.2f (goal <= "
                "1.25)\n",
                static_cast<double>(ours.peakKiB) / 1024, static_cast<double>(alone.peakKiB) / 1024,
                static_cast<double>(ours.peakKiB) /
                    static_cast<double>(std::max(1L, alone.peakKiB)));
    return ours.ok && alternative.ok && alone.ok ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    const fs::path bin = programFolder();
    const fs::path work = fs::temp_directory_path() / ("bench_cli-" + std::to_string(::getpid()));
    fs::create_directories(work);
    const std::string which = argc > 1 ? argv[1] : "all";
    int failed = 0;
    if (which == "chaos") {
        failed = chaosScenario(bin, work, argument(argc, argv, 2, 1));
    } else {
        const int pairs = argument(argc, argv, 2, 5);
        const int jobs = std::min(8, argument(argc, argv, 3, 1));
        bool known = false;
        for (const Scenario& scenario : scenarios) {
            if (which != "all" && which != scenario.name)
                continue;
            known = true;
            failed += runScenario(scenario, bin, work, pairs, jobs);
        }
        if (!known) {
            std::fprintf(stderr, "usage: bench_cli [small|large|latency|all] [pairs] [at once]\n"
                                 "       bench_cli chaos [seed]\n");
            failed = 2;
        }
    }
    fs::remove_all(work);
    return failed == 0 ? 0 : 1;
}
