#pragma once
// What the queue benchmarks share: the two course scenarios, the course sandbox in a
// process of its own, the address list of a generated course, aria2c over that list as
// the yardstick, checks of every file's bytes, and the comparison that takes turns
// between a measured downloader and aria2c and prints medians and their ratio.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace queuebench {

struct Scenario {
    const char* name;
    const char* title;
    int lessons;
    std::int64_t videoSize;
    std::int64_t ratePerConnection; // bytes per second; 0: unlimited
};

// "large": 20 lessons of 8 MiB at 4 MiB/s per connection; "small": 300 lessons of 16 KiB;
// "latency": 100 lessons of 256 KiB at 4 MiB/s per connection.
extern const Scenario scenarios[3];

struct Lesson {
    std::string id;
    std::string url;
    std::string videoPath; // decides the bytes
    std::string fileName;  // "lesson-<id>.mp4"
};

std::vector<Lesson> courseLessons(const Scenario& scenario, const std::string& host);

struct Run {
    double seconds = 0;
    bool ok = false;
    // Idle time between two files, as the measured side sees it (milliseconds).
    std::vector<double> gapsMs;
};

using Downloader =
    std::function<Run(const std::vector<Lesson>& lessons, const std::filesystem::path& folder)>;

// The same list through `aria2c -x8 -s8 -k1M -jN -i LIST` with the engine's settings,
// `jobs` files at once.
Run throughAria2c(const std::vector<Lesson>& lessons, const std::filesystem::path& folder,
                  int jobs = 1);

// `runs` rounds of the measured downloader and aria2c taking turns on one sandbox; prints
// the medians, their ratio against `goal`, the gaps described by `gapText`, and whether
// every file had exactly the served bytes (false if not). aria2c runs `jobs` files at once,
// as the measured downloader is told to.
bool compare(const Scenario& scenario, int runs, const std::filesystem::path& base, const char* who,
             const Downloader& measured, double goal, const char* gapText, int jobs = 1);

// Runs `which` (a scenario's name, "both" for large and small, or "all") under a fresh
// temporary folder.
int runScenarios(const std::string& which, int runs, const char* program,
                 const std::function<bool(const Scenario&, const std::filesystem::path&)>& one);

} // namespace queuebench
