#pragma once
// The command line of coursedl-cli.

#include "cli/LessonSelection.h"
#include "core/ProxyRule.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct CliOptions {
    std::string address;   // the course address as given (UTF-8)
    int quality = 4;       // 1-6, as the window's radio buttons
    std::string outputDir; // as given; empty: the current folder
    bool list = false;     // --list
    bool urls = false;     // --urls
    LessonSelection lessons;
    bool json = false;
    std::string serviceHost;   // "host" or "host:port"
    bool numbered = false;     // --numbered: "01 课程介绍.mp4"
    bool courseFolder = false; // --course-folder: a folder per course in the save folder
    ProxyRule proxies;         // --proxy, else the environment's proxy variables
    int jobs = 1;               // --jobs: how many lessons download at once, 1-8
    std::int64_t limitRate = 0; // --limit-rate: bytes per second of all files together; 0: none
};

// The options, or the exit status when the program ends here: 0 after --help or
// --version (printed to standard output), 2 after a usage error (explained on standard
// error). The service is --service, else `serviceFromEnvironment` (the value of
// COURSEDL_SERVICE, null when it is not set) when not empty, else `buildServiceHost`.
// The highest --limit-rate: 2 GiB per second.
inline constexpr std::int64_t highestLimitRate = std::int64_t{2} << 30;

// A --limit-rate value: a whole number of bytes per second with an optional K, k, M or m
// (1024-based), at most highestLimitRate; 0 is no limit. Nothing for anything else.
std::optional<std::int64_t> parseRate(std::string_view text);

// The proxy is --proxy, else the one of `proxyEnvironment` (ProxyRule); an unusable
// proxy that the rule would choose is a usage error.
struct ParsedCommandLine {
    std::optional<CliOptions> options;
    int exitStatus = 0;
};
ParsedCommandLine parseCommandLine(int argc, const char* const* argv,
                                   std::string_view buildServiceHost,
                                   const char* serviceFromEnvironment,
                                   const ProxyEnvironment& proxyEnvironment = {});

// Why the proxy the rule chose cannot be used, as the command line says it.
std::string proxyProblemText(const ProxyRuleProblem& problem);
