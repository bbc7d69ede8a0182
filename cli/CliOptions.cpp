#include "cli/CliOptions.h"

#include "cli/TerminalText.h"
#include "course/ServiceHost.h"

#include <CLI/CLI.hpp>

#include <iostream>

namespace {

constexpr const char* description =
    "Lists a course's lessons from its introduction address and downloads their videos\n"
    "into a folder, one after another, as the coursedl window does.";

constexpr const char* exitStatuses =
    "Exit status: 0 every chosen lesson downloaded or already there; 1 some failed (a\n"
    "lesson without a video counts as failed); 2 bad usage, an address without a course\n"
    "id, an unusable output folder or a course that could not be parsed; 130 stopped by\n"
    "Ctrl-C, SIGTERM or SIGHUP (the same command later continues the unfinished file).\n"
    "\n"
    "Environment: COURSEDL_SERVICE names the course service (HOST[:PORT]) when --service\n"
    "is not given.";

} // namespace

std::optional<std::int64_t> parseRate(std::string_view text) {
    std::int64_t unit = 1;
    if (!text.empty()) {
        switch (text.back()) {
        case 'K':
        case 'k':
            unit = 1024;
            break;
        case 'M':
        case 'm':
            unit = 1024 * 1024;
            break;
        default:
            break;
        }
        if (unit != 1)
            text.remove_suffix(1);
    }
    // Digits only: no sign, no blank, no fraction; leading zeros are harmless.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    std::int64_t number = 0;
    for (const char digit : text) {
        number = number * 10 + (digit - '0');
        if (number > highestLimitRate)
            return std::nullopt;
    }
    if (number > highestLimitRate / unit)
        return std::nullopt;
    return number * unit;
}

ParsedCommandLine parseCommandLine(int argc, const char* const* argv,
                                   std::string_view buildServiceHost,
                                   const char* serviceFromEnvironment) {
    CliOptions options;
    std::string lessons;
    std::string service;

    CLI::App app(description, "coursedl-cli");
    app.footer(exitStatuses);
    app.set_version_flag("--version", std::string("coursedl-cli ") + COURSEDL_VERSION);
    app.add_option("-q,--quality", options.quality,
                   "Video quality 1-6 as the window's six buttons: 1-3 flv, 4-6 mp4")
        ->check(CLI::Range(1, 6).description(""))
        ->type_name("N")
        ->capture_default_str();
    app.add_option("-o,--output", options.outputDir,
                   "Save folder (made if missing; default: the current folder)")
        ->type_name("DIR");
    CLI::Option* list =
        app.add_flag("-l,--list", options.list,
                     "List the lessons (number, title, lesson id, video found) and exit");
    CLI::Option* urls =
        app.add_flag("--urls", options.urls, "Print the lessons' video addresses and exit");
    list->excludes(urls);
    app.add_option("-i,--lessons", lessons,
                   "Only these lesson numbers, e.g. 1-3,7,10- (default: all)")
        ->type_name("LIST");
    app.add_flag("--json", options.json, "Events on standard output as JSON, one object a line");
    app.add_flag("--numbered", options.numbered,
                 "Begin each file name with the lesson's number: 01 课程介绍.mp4");
    app.add_flag("--course-folder", options.courseFolder,
                 "Put the files into a folder named after the course inside the save folder");
    app.add_option("-j,--jobs", options.jobs, "Download N lessons at once, 1-8 (default: 1)")
        ->check(CLI::Range(1, 8).description(""))
        ->type_name("N");
    std::string limitRate;
    app.add_option("--limit-rate", limitRate,
                   "Limit the speed of all files together to RATE bytes per second; K or M "
                   "after the number for KiB or MiB (0: no limit, the default)")
        ->type_name("RATE");
    app.add_option("--service", service,
                   "The course service (default: $COURSEDL_SERVICE, else " +
                       std::string(buildServiceHost) + ")")
        ->type_name("HOST[:PORT]");
    app.add_option("COURSE_ADDRESS", options.address,
                   "The course's introduction address, …/course/introduction/ID.htm")
        ->type_name("")
        ->required();

    try {
        app.parse(argc, argv);
    } catch (const CLI::Success& done) {
        return {std::nullopt, app.exit(done)};
    } catch (const CLI::ParseError& error) {
        app.exit(error);
        return {std::nullopt, 2};
    }
    const auto usageError = [](const std::string& text) {
        std::cerr << "coursedl-cli: " << printable(text)
                  << "\nRun with --help for more information.\n";
        return ParsedCommandLine{std::nullopt, 2};
    };
    // An empty folder would quietly mean the current one.
    if (app.count("--output") > 0 && options.outputDir.empty())
        return usageError("--output: an empty folder name");
    if (!lessons.empty() || app.count("--lessons") > 0) {
        std::string error;
        auto selection = LessonSelection::parse(lessons, error);
        if (!selection)
            return usageError("--lessons: " + error);
        options.lessons = std::move(*selection);
    }
    if (app.count("--limit-rate") > 0) {
        const std::optional<std::int64_t> rate = parseRate(limitRate);
        if (!rate)
            return usageError("--limit-rate: \"" + limitRate +
                              "\" is no rate: a whole number of bytes per second, with K or M "
                              "for KiB or MiB, at most 2G");
        options.limitRate = *rate;
    }
    const NamedService named = namedService(
        app.count("--service") > 0 ? std::optional(service) : std::nullopt, serviceFromEnvironment);
    if (!named.problem.empty())
        return usageError(named.problem);
    options.serviceHost = named.host.value_or(std::string(buildServiceHost));
    return {std::move(options), 0};
}
