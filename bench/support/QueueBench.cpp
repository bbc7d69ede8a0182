#include "bench/support/QueueBench.h"
#include "bench/support/SandboxProcess.h"

#include "sandbox/CourseSandbox.h"
#include "sandbox/SandboxCatalog.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string_view>
#include <thread>

namespace queuebench {

using benchsupport::SandboxProcess;
using benchsupport::spawn;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const Scenario scenarios[3] = {
    {"large", "20 lessons of 8 MiB, 4 MiB/s per connection", 20, 8 * 1024 * 1024, 4 * 1024 * 1024},
    {"small", "300 lessons of 16 KiB, unthrottled", 300, 16 * 1024, 0},
    // The course of a service that takes 20 ms for each call: the calls are the parse's,
    // which the queue leaves out, so only its files are fetched here.
    {"latency", "100 lessons of 256 KiB, 4 MiB/s per connection", 100, 256 * 1024, 4 * 1024 * 1024},
};

namespace {

// The engine's settings that matter here, given to aria2c as well: connections, piece
// size, sparse files, tries, pauses, time-outs and how often control files are saved
// (see engine/EngineThread.cpp and engine/RetryPolicy.h).
const std::vector<std::string> aria2cSettings = {
    "--no-conf=true",
    "--quiet=true",
    "-x8",
    "-s8",
    "-k1M",
    "--file-allocation=none",
    "--max-tries=5",
    "--retry-wait=3",
    "--timeout=30",
    "--connect-timeout=15",
    "--auto-save-interval=1",
    "--auto-file-renaming=false",
    "--allow-overwrite=false",
};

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

// Every run starts on a quiet disk: what the last run wrote and deleted is flushed
// first, instead of being paid for by whichever downloader comes next.
void settleDisk() {
    sync();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

double median(std::vector<double> values) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

std::vector<double> secondsOf(const std::vector<Run>& runs) {
    std::vector<double> seconds;
    for (const Run& run : runs)
        seconds.push_back(run.seconds);
    return seconds;
}

void printTimes(const char* who, const std::vector<Run>& runs) {
    const std::vector<double> seconds = secondsOf(runs);
    std::printf("  %-10s median %7.3f s   (runs:", who, median(seconds));
    for (double s : seconds)
        std::printf(" %.3f", s);
    std::printf(")\n");
}

} // namespace

std::vector<Lesson> courseLessons(const Scenario& scenario, const std::string& host) {
    std::vector<Lesson> lessons;
    const std::string_view course = CourseSandbox::generatedCourseId;
    for (const SampleLesson& lesson : SandboxCatalog(scenario.lessons).lessonsOf(course)) {
        const std::string path = CourseSandbox::videoPath(course, lesson.id, 4);
        lessons.push_back(
            {lesson.id, "http://" + host + path, path, "lesson-" + lesson.id + ".mp4"});
    }
    return lessons;
}

Run throughAria2c(const std::vector<Lesson>& lessons, const fs::path& folder, int jobs) {
    Run run;
    const fs::path list = folder.parent_path() / (folder.filename().string() + ".list");
    {
        std::ofstream out(list);
        for (const Lesson& lesson : lessons)
            out << lesson.url << "\n  out=" << lesson.fileName << "\n";
    }
    std::vector<std::string> args = {"/usr/bin/aria2c"};
    args.insert(args.end(), aria2cSettings.begin(), aria2cSettings.end());
    args.insert(args.end(),
                {"-j" + std::to_string(jobs), "-i", list.string(), "-d", folder.string()});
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

bool compare(const Scenario& scenario, int runs, const fs::path& base, const char* who,
             const Downloader& measured, double goal, const char* gapText, int jobs) {
    SandboxProcess sandbox(scenario.lessons, scenario.videoSize, scenario.ratePerConnection);
    if (!sandbox.ready()) {
        std::fprintf(stderr, "the sandbox did not start\n");
        return false;
    }
    const std::vector<Lesson> lessons = courseLessons(scenario, sandbox.host());
    std::vector<std::uint64_t> expected;
    for (const Lesson& lesson : lessons)
        expected.push_back(
            fnv1a(CourseSandbox::videoContent(lesson.videoPath, scenario.videoSize)));

    std::printf("%s, %d at once (%d runs each, taking turns)\n", scenario.title, jobs, runs);
    std::fflush(stdout);
    std::vector<Run> measuredRuns, aria2cRuns;
    bool ok = true;
    for (int round = 0; round < runs; ++round) {
        // Each goes first in every other round: neither is always the one that starts
        // right after the other's files were written and deleted.
        const bool oursFirst = round % 2 == 0;
        for (const bool ours : {oursFirst, !oursFirst}) {
            const fs::path folder = base / (std::string(scenario.name) +
                                            (ours ? "-ours-" : "-aria2c-") + std::to_string(round));
            fs::create_directories(folder);
            settleDisk();
            Run run = ours ? measured(lessons, folder) : throughAria2c(lessons, folder, jobs);
            run.ok = run.ok && allExact(lessons, expected, folder);
            ok = ok && run.ok;
            (ours ? measuredRuns : aria2cRuns).push_back(run);
            fs::remove_all(folder);
        }
    }
    printTimes(who, measuredRuns);
    printTimes("aria2c", aria2cRuns);
    std::vector<double> gaps;
    for (const Run& run : measuredRuns)
        gaps.insert(gaps.end(), run.gapsMs.begin(), run.gapsMs.end());
    // Each run against the aria2c run of the same round, just before or after it: a slow
    // moment of the machine weighs on both sides of a pair.
    std::vector<double> pairRatios;
    for (std::size_t k = 0; k < measuredRuns.size() && k < aria2cRuns.size(); ++k)
        pairRatios.push_back(measuredRuns[k].seconds / aria2cRuns[k].seconds);
    std::printf("  %s / aria2c time: %.3f of the medians, %.3f the median of the pairs "
                "(goal <= %.2f)\n",
                who, median(secondsOf(measuredRuns)) / median(secondsOf(aria2cRuns)),
                median(pairRatios), goal);
    if (!gaps.empty())
        std::printf("  %s: median %.2f ms, largest %.2f ms (goal below 50 ms)\n", gapText,
                    median(gaps), *std::max_element(gaps.begin(), gaps.end()));
    std::printf("  bytes of every file: %s\n", ok ? "exact" : "WRONG (see above)");
    std::fflush(stdout);
    return ok;
}

int runScenarios(const std::string& which, int runs, const char* program,
                 const std::function<bool(const Scenario&, const fs::path&)>& one) {
    const bool known = which == "all" || which == "both" ||
                       std::any_of(std::begin(scenarios), std::end(scenarios),
                                   [&](const Scenario& s) { return which == s.name; });
    if (!known || runs < 1) {
        std::fprintf(stderr, "usage: %s [large|small|latency|both|all] [runs]\n", program);
        return 2;
    }
    // On disk, as a user downloads. BENCH_FOLDER=/dev/shm takes the disk's flush times
    // out, which on a shared machine vary from run to run by a factor of two and both
    // downloaders pay alike: what is left is the cost of going from file to file.
    const char* parent = std::getenv("BENCH_FOLDER");
    std::string pattern = std::string(parent && *parent ? parent : "/tmp") + "/bench-queue-XXXXXX";
    if (!mkdtemp(pattern.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path base = pattern;
    std::printf("files go to %s\n", base.parent_path().c_str());
    bool ok = true;
    for (const Scenario& scenario : scenarios) {
        // "both": large and small, as before there was a third.
        const bool chosen = which == "all" || which == scenario.name ||
                            (which == "both" && std::string_view(scenario.name) != "latency");
        if (chosen)
            ok = one(scenario, base) && ok;
    }
    fs::remove_all(base);
    return ok ? 0 : 1;
}

} // namespace queuebench
