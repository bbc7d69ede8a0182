// coursedl-cli as a whole process against aria2c over the same video addresses: a
// generated course of 20 lessons of 8 MiB from the course sandbox (a process of its own,
// 4 MiB/s per connection), fetched by `coursedl-cli ADDRESS` (course plan, addresses and
// all 20 files) and by `aria2c -x8 -s8 -k1M -j1 -i LIST` (the 20 addresses the CLI's
// --urls printed), each three times in the same run, taking turns. Prints every time,
// the medians and their ratio, and the CLI's peak resident memory (VmHWM).
//
//   bench_cli [lessons] [MiB per video] [KiB/s per connection] [runs] [at once] [ms a call]
//   (default 20 8 4096 3 1 0; files go to a temporary folder, deleted after). With
//   "at once" N, coursedl-cli runs with -j N and aria2c with -jN; "ms a call" is the
//   sandbox's --latency.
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

Child spawn(const std::vector<std::string>& arguments, bool keepOutput) {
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

std::string everything(int fd) {
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(got));
    return text;
}

// The peak resident memory the kernel has seen of a process, in KiB; 0 once it is gone.
long vmHwmKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return 0;
}

struct Run {
    double seconds = 0;
    int status = -1;
    long peakKiB = 0; // VmHWM as last read while it ran
};

// Runs a command to its end, reading its VmHWM every 10 ms while it runs.
Run timed(const std::vector<std::string>& arguments) {
    Run run;
    const auto start = Clock::now();
    const Child child = spawn(arguments, false);
    if (child.pid < 0)
        return run;
    for (;;) {
        int status = 0;
        const pid_t ended = ::waitpid(child.pid, &status, WNOHANG);
        if (ended == child.pid) {
            run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        run.peakKiB = std::max(run.peakKiB, vmHwmKiB(child.pid));
        ::usleep(10000);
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

} // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "chaos") {
        const fs::path work =
            fs::temp_directory_path() / ("bench_cli-" + std::to_string(::getpid()));
        fs::create_directories(work);
        return chaosScenario(programFolder(), work, argument(argc, argv, 2, 1));
    }
    const int lessons = argument(argc, argv, 1, 20);
    const std::int64_t size = std::int64_t{argument(argc, argv, 2, 8)} << 20;
    const std::int64_t rate = std::int64_t{argument(argc, argv, 3, 4096)} << 10;
    const int runs = argument(argc, argv, 4, 3);
    // Several files at once for both (coursedl-cli -j N, aria2c -jN), and the service's
    // delay for each call (course-sandbox --latency): the issue's -j 5 and latency
    // scenarios.
    const int jobs = argument(argc, argv, 5, 1);
    const int latencyMs = argc > 6 ? std::max(0, std::atoi(argv[6])) : 0;
    const fs::path bin = programFolder();
    const fs::path work = fs::temp_directory_path() / ("bench_cli-" + std::to_string(::getpid()));
    fs::create_directories(work);

    const Child sandbox =
        spawn({(bin / "course-sandbox").string(), "--port", "0", "--lessons",
               std::to_string(lessons), "--video-size", std::to_string(size), "--rate",
               std::to_string(rate), "--latency", std::to_string(latencyMs)},
              true);
    const std::string listening = sandbox.out >= 0 ? firstLine(sandbox.out) : std::string();
    const std::string host = listening.substr(listening.rfind(' ') + 1);
    if (sandbox.pid < 0 || listening.rfind("listening on ", 0) != 0) {
        std::fprintf(stderr, "bench_cli: the sandbox did not start\n");
        return 1;
    }
    const std::string cli = (bin / "coursedl-cli").string();
    const std::string address = "http://" + host + "/course/introduction/2000000.htm";

    // The addresses, as the CLI resolves them.
    const Child lister = spawn({cli, "--service", host, "--urls", address}, true);
    const std::string urls = everything(lister.out);
    int listed = 0;
    ::waitpid(lister.pid, &listed, 0);
    const fs::path list = work / "urls.txt";
    std::ofstream(list) << urls;
    const auto lines = std::count(urls.begin(), urls.end(), '\n');
    if (lines != lessons) {
        std::fprintf(stderr, "bench_cli: --urls gave %ld addresses, not %d\n",
                     static_cast<long>(lines), lessons);
        ::kill(sandbox.pid, SIGTERM);
        return 1;
    }

    std::printf("%d lessons of %lld MiB, %lld KiB/s per connection, %d at once, %d ms a call, "
                "%d runs each, taking turns\n",
                lessons, static_cast<long long>(size >> 20), static_cast<long long>(rate >> 10),
                jobs, latencyMs, runs);
    std::vector<double> cliTimes, aria2cTimes;
    long cliPeak = 0;
    bool ok = true;
    for (int round = 0; round < runs; ++round) {
        for (int turn = 0; turn < 2; ++turn) {
            // Odd rounds start with aria2c, so neither always meets a fresh sandbox.
            const bool cliTurn = (turn == 0) == (round % 2 == 0);
            const fs::path folder = work / ((cliTurn ? "cli-" : "aria2c-") + std::to_string(round));
            fs::create_directories(folder);
            const Run run = cliTurn ? timed({cli, "--service", host, "-j", std::to_string(jobs),
                                             "-o", folder.string(), address})
                                    : timed({"aria2c", "-x8", "-s8", "-k1M",
                                             "-j" + std::to_string(jobs), "-i", list.string(), "-d",
                                             folder.string(), "--quiet=true", "--no-conf=true"});
            const bool complete = run.status == 0 && allFilesComplete(folder, lessons, size);
            ok = ok && complete;
            std::printf("  %-12s %7.2f s  %8.1f MiB/s%s", cliTurn ? "coursedl-cli" : "aria2c",
                        run.seconds, static_cast<double>(size * lessons) / (1 << 20) / run.seconds,
                        complete ? "" : "  FAILED");
            if (cliTurn)
                std::printf("  VmHWM %.1f MiB", static_cast<double>(run.peakKiB) / 1024);
            std::printf("\n");
            (cliTurn ? cliTimes : aria2cTimes).push_back(run.seconds);
            if (cliTurn)
                cliPeak = std::max(cliPeak, run.peakKiB);
            fs::remove_all(folder);
        }
    }
    ::kill(sandbox.pid, SIGTERM);
    ::waitpid(sandbox.pid, nullptr, 0);
    fs::remove_all(work);

    const double cliMedian = median(cliTimes);
    const double aria2cMedian = median(aria2cTimes);
    // Each round's two runs met the same moment of a shared machine: their ratio is the
    // steadier figure.
    std::vector<double> ratios;
    for (std::size_t i = 0; i < cliTimes.size() && i < aria2cTimes.size(); ++i)
        ratios.push_back(cliTimes[i] / aria2cTimes[i]);
    std::printf("median: coursedl-cli %.2f s, aria2c %.2f s, ratio %.3f; median of the rounds' "
                "ratios %.3f (goal: at most 1.0)\n",
                cliMedian, aria2cMedian, cliMedian / aria2cMedian, median(ratios));
    std::printf("coursedl-cli peak memory (VmHWM): %.1f MiB\n",
                static_cast<double>(cliPeak) / 1024);
    return ok ? 0 : 1;
}
