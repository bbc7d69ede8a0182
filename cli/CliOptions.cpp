/*
 * Turns coursedl-cli's arguments into CliOptions or into an exit status. parseCommandLine
 * registers every option with CLI11 as plain text, so CLI11 does no checking of its own. Parse
 * errors are reworded by parseFailure, and leftover arguments by leftOver. Each value is then
 * checked here (qualityOf, jobsOf, parseRate, LessonSelection), and the service and proxy are
 * settled. Every rejection goes through usageError, which prints to standard error and yields
 * status 2. --help and --version print to standard output and yield status 0. helpText lays out
 * the optionHelps table at a fixed description column.
 */
#include "cli/CliOptions.h"

#include "cli/Language.h"
#include "cli/TerminalText.h"
#include "course/ServiceHost.h"

#include <CLI/CLI.hpp>

#include <iostream>
#include <vector>

namespace {

// The options as --help lists them: names, then the description (which may run over
// several lines, each after a line break).
struct OptionHelp {
    // Options with no short form begin with four spaces, so their long names line up under those
    // after "-x, ".
    const char* names;
    // Marked with N_ and translated only when the help is built, so the run's language applies.
    // Line breaks mark where the continuation lines go.
    const char* description;
};

// "{1}" is the build's course service.
constexpr OptionHelp optionHelps[] = {
    {"-q, --quality N", N_("Video quality 1-6 as the window's six buttons: 1-3 flv,\n"
                           "4-6 mp4 (default: 4)")},
    {"-o, --output DIR", N_("Save folder, made if missing (default: the current folder)")},
    {"-l, --list", N_("List the lessons (number, title, lesson id, video found)\n"
                      "and exit")},
    {"    --urls", N_("Print the lessons' video addresses and exit")},
    {"-i, --lessons LIST", N_("Only these lesson numbers, e.g. 1-3,7,10- (default: all)")},
    {"    --json", N_("Events on standard output as JSON, one object a line")},
    {"    --numbered", N_("Begin each file name with the lesson's number:\n"
                          "01 Introduction.mp4")},
    {"    --course-folder", N_("Put the files into a folder named after the course\n"
                               "inside the save folder")},
    {"-j, --jobs N", N_("Download N lessons at once, 1-8 (default: 1)")},
    {"    --limit-rate RATE", N_("Limit the speed of all files together to RATE bytes\n"
                               "per second; K or M after the number for KiB or MiB\n"
                               "(0: no limit, the default)")},
    {"    --service HOST[:PORT]", N_("The course service (default: $COURSEDL_SERVICE,\n"
                                     "else {1})")},
    {"    --proxy URL", N_("The HTTP proxy of every request,\n"
                         "http://[USER:PASSWORD@]HOST:PORT; \"\" for none\n"
                         "(default: the proxy variables of the environment)")},
    {"-h, --help", N_("Print this help and exit")},
    {"    --version", N_("Print the version and exit")},
};

// The column where the descriptions begin.
constexpr std::size_t descriptionColumn = 28;

std::string helpText(std::string_view buildServiceHost) {
    std::string text = _("Usage: coursedl-cli [OPTIONS] COURSE_ADDRESS") + "\n\n" +
                       _("Lists a course's lessons from its introduction address\n"
                         "(…/course/introduction/ID.htm) and downloads their videos into a\n"
                         "folder, one after another, as the coursedl window does.") +
                       "\n\n" + _("Options:") + "\n";
    for (const OptionHelp& option : optionHelps) {
        std::string names = "  " + std::string(option.names);
        // Names are padded to column 28, for example "  -q, --quality N" (17 columns) gets 11
        // spaces. A name of 26 or more columns instead gets two spaces after it.
        names.resize(std::max(descriptionColumn, names.size() + 2), ' ');
        // The description is translated before it is filled, so the "{1}" of the translated text
        // receives the build's service host.
        const std::string description = filled(translated(option.description), {buildServiceHost});
        std::string indented;
        // Each line break is followed by 28 spaces, so continuation lines start under the first
        // line's text.
        for (const char c : description) {
            indented += c;
            if (c == '\n')
                indented += std::string(descriptionColumn, ' ');
        }
        text += names + indented + "\n";
    }
    text += "\n" +
            _("Exit status: 0 every chosen lesson downloaded or already there; 1 some failed\n"
              "(a lesson without a video counts as failed); 2 bad usage, an address without a\n"
              "course id, an unusable output folder or a course that could not be parsed;\n"
              "130 stopped by Ctrl-C, SIGTERM or SIGHUP (the same command later continues\n"
              "the unfinished file).") +
            "\n\n" +
            _("Environment: COURSEDL_SERVICE names the course service (HOST[:PORT]) when\n"
              "--service is not given. http_proxy (for http addresses), https_proxy or\n"
              "HTTPS_PROXY (for https ones), all_proxy or ALL_PROXY name the proxy when\n"
              "--proxy is not given; no_proxy or NO_PROXY the hosts reached directly. The\n"
              "messages are Chinese under a Chinese locale (LC_ALL, LC_MESSAGES or LANG\n"
              "zh_*), English under any other.") +
            "\n";
    return text;
}

// The message goes through printable before it reaches the terminal. No options come back, which
// tells the caller to exit with status 2.
ParsedCommandLine usageError(const std::string& text) {
    std::cerr << "coursedl-cli: " << printable(text) << "\n"
              << _("Run with --help for more information.") << "\n";
    return {std::nullopt, 2};
}

// The option a message of CLI11's begins with ("--quality: ..."), when it is one of ours.
std::string optionNamed(const CLI::App& app, const std::string& message) {
    // The text before the first colon is taken. Without a colon, find gives npos and the whole
    // message is taken, which matches no option. An empty result sends the caller on to the
    // generic message.
    const std::string name = message.substr(0, message.find(':'));
    for (const CLI::Option* option : app.get_options()) {
        if (option->check_name(name))
            return name;
    }
    return {};
}

// CLI11's complaint in our words. The options take their values as text (checked
// afterwards) and a repeated one keeps its last value, so what is left is an option
// without its value or a flag given one.
ParsedCommandLine parseFailure(const CLI::App& app, const CLI::ParseError& error) {
    const std::string message = error.what();
    // A mismatch here is an option that was given no value.
    if (dynamic_cast<const CLI::ArgumentMismatch*>(&error) != nullptr) {
        if (const std::string name = optionNamed(app, message); !name.empty())
            return usageError(filled(_("{1} needs a value"), {name}));
    }
    if (dynamic_cast<const CLI::ConversionError*>(&error) != nullptr) {
        // "Could not convert: --json = x"
        const std::size_t start = message.find("--");
        const std::size_t end = message.find(" = ");
        // Both markers must be present, with " = " after "--", or the generic message is used
        // below.
        if (start != std::string::npos && end != std::string::npos && end > start)
            return usageError(
                filled(_("{1} takes no value"), {message.substr(start, end - start)}));
    }
    return usageError(_("the command line cannot be read; the options are listed by --help"));
}

// What is left over after the options: an option the program does not know, or a second
// address.
ParsedCommandLine leftOver(const std::string& argument) {
    // A lone "-" is reported as a second address, not an option. For "--foo=bar" only "--foo" is
    // named.
    if (argument.size() > 1 && argument.front() == '-')
        return usageError(
            filled(_("unknown option: {1}"), {argument.substr(0, argument.find('='))}));
    return usageError(filled(_("only one course address is taken, not also: {1}"), {argument}));
}

// -j: a whole number from 1 to 8.
std::optional<int> jobsOf(const std::string& text) {
    // Exactly one character: "08", "10" and " 3" are all rejected.
    if (text.size() != 1 || text[0] < '1' || text[0] > '8')
        return std::nullopt;
    return text[0] - '0';
}

// -q: a whole number from 1 to 6.
std::optional<int> qualityOf(const std::string& text) {
    if (text.size() != 1 || text[0] < '1' || text[0] > '6')
        return std::nullopt;
    return text[0] - '0';
}

} // namespace

// A suffix is removed before the digits are read. For example, "512K" gives 512 × 1024 = 524288,
// "2048M" gives exactly highestLimitRate, and "2049M" gives nothing. "K" alone leaves no digits
// and gives nothing; "0" gives 0.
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
        // Stopping as soon as the number passes 2 GiB keeps number × 10 + 9 within int64 however
        // long the digit string is.
        if (number > highestLimitRate)
            return std::nullopt;
    }
    // Dividing the limit by the unit, rather than multiplying the number, avoids overflow: 2049 >
    // 2147483648 / 1048576 = 2048.
    if (number > highestLimitRate / unit)
        return std::nullopt;
    return number * unit;
}

ParsedCommandLine parseCommandLine(int argc, const char* const* argv,
                                   std::string_view buildServiceHost,
                                   const char* serviceFromEnvironment,
                                   const ProxyEnvironment& proxyEnvironment) {
    CliOptions options;
    // Defaults to "4", so a run without -q passes the same check as one with it.
    std::string quality = "4";
    std::string lessons;
    std::string service;
    std::string proxy;
    std::string jobs;
    std::string limitRate;
    bool help = false;
    bool version = false;

    // CLI11 reads the command line; everything it would say itself (help, errors) is
    // said here instead, in the run's language.
    CLI::App app("", "coursedl-cli");
    // Called with no names, this removes CLI11's own help flag, so -h and --help are handled here
    // in the run's language.
    app.set_help_flag();
    // Unknown options and extra positionals land in remaining() instead of throwing, so leftOver
    // can word them.
    app.allow_extras();
    app.add_flag("-h,--help", help);
    app.add_flag("--version", version);
    // A repeated option keeps its last value instead of raising an error.
    const auto takeLast = CLI::MultiOptionPolicy::TakeLast;
    app.add_option("-q,--quality", quality)->multi_option_policy(takeLast);
    app.add_option("-o,--output", options.outputDir)->multi_option_policy(takeLast);
    app.add_flag("-l,--list", options.list);
    app.add_flag("--urls", options.urls);
    app.add_option("-i,--lessons", lessons)->multi_option_policy(takeLast);
    app.add_flag("--json", options.json);
    app.add_flag("--numbered", options.numbered);
    app.add_flag("--course-folder", options.courseFolder);
    app.add_option("-j,--jobs", jobs)->multi_option_policy(takeLast);
    app.add_option("--limit-rate", limitRate)->multi_option_policy(takeLast);
    app.add_option("--service", service)->multi_option_policy(takeLast);
    app.add_option("--proxy", proxy)->multi_option_policy(takeLast);
    app.add_option("COURSE_ADDRESS", options.address);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        return parseFailure(app, error);
    }
    if (help) {
        std::cout << helpText(buildServiceHost);
        return {std::nullopt, 0};
    }
    if (version) {
        std::cout << "coursedl-cli " << COURSEDL_VERSION << "\n";
        return {std::nullopt, 0};
    }
    // An unknown option first: the address it may have kept from being seen as one
    // matters less.
    if (const std::vector<std::string> rest = app.remaining(); !rest.empty())
        return leftOver(rest.front());
    if (options.list && options.urls)
        return usageError(_("--list and --urls cannot be used together"));
    const auto chosenQuality = qualityOf(quality);
    if (!chosenQuality)
        return usageError(filled(_("--quality: {1} is not a quality from 1 to 6"), {quality}));
    options.quality = *chosenQuality;
    // An empty folder would quietly mean the current one.
    if (app.count("--output") > 0 && options.outputDir.empty())
        return usageError(_("--output: an empty folder name"));
    // An explicitly given empty "-i ''" is still parsed, so LessonSelection decides whether an
    // empty list is valid.
    if (!lessons.empty() || app.count("--lessons") > 0) {
        std::string error;
        auto selection = LessonSelection::parse(lessons, error);
        if (!selection)
            return usageError("--lessons: " + error);
        options.lessons = std::move(*selection);
    }
    // Checked only when given, so the default of 1 is not overwritten.
    if (app.count("--jobs") > 0) {
        const auto chosenJobs = jobsOf(jobs);
        if (!chosenJobs)
            return usageError(filled(_("--jobs: {1} is not a number from 1 to 8"), {jobs}));
        options.jobs = *chosenJobs;
    }
    if (app.count("--limit-rate") > 0) {
        const std::optional<std::int64_t> rate = parseRate(limitRate);
        if (!rate)
            return usageError(filled(_("--limit-rate: \"{1}\" is no rate: a whole number of bytes "
                                       "per second, with K or M for KiB or MiB, at most 2G"),
                                     {limitRate}));
        options.limitRate = *rate;
    }
    const bool serviceGiven = app.count("--service") > 0;
    // When --service is absent, nullopt lets namedService fall back to the environment value.
    const NamedService named =
        namedService(serviceGiven ? std::optional(service) : std::nullopt, serviceFromEnvironment);
    if (!named.problem.empty()) {
        // The message names where the bad value came from: the option, or the environment
        // variable.
        return usageError(filled(_("{1}: not a HOST or HOST:PORT: \"{2}\""),
                                 {serviceGiven ? "--service" : courseServiceVariable,
                                  serviceGiven ? service : serviceFromEnvironment}));
    }
    options.serviceHost = named.host.value_or(std::string(buildServiceHost));
    // The count separates --proxy "" (no proxy) from no --proxy at all (the environment's
    // variables).
    options.proxies = ProxyRule(app.count("--proxy") > 0 ? std::optional(proxy) : std::nullopt, {},
                                proxyEnvironment);
    if (const auto problem = options.proxies.problem())
        return usageError(proxyProblemText(*problem));
    // Checked last, after --help and --version have returned, so those work without an address.
    if (options.address.empty())
        return usageError(_("a course address is needed: coursedl-cli [OPTIONS] COURSE_ADDRESS"));
    return {std::move(options), 0};
}

// The proxy's text is not repeated: it may hold a password.
std::string proxyProblemText(const ProxyRuleProblem& problem) {
    std::string reason;
    switch (problem.problem) {
    case ProxyProblem::unsupportedScheme:
        reason = _("only an HTTP proxy can be used (http://[USER:PASSWORD@]HOST:PORT)");
        break;
    case ProxyProblem::noPort:
        reason = _("the proxy needs a port (http://[USER:PASSWORD@]HOST:PORT)");
        break;
    default:
        reason = _("not a proxy address (http://[USER:PASSWORD@]HOST:PORT)");
        break;
    }
    // problem.name says which source the unusable proxy came from.
    return problem.name + ": " + reason;
}
