/*
 * Reads coursedl's arguments in one pass. The first of --help, --version or a usage error ends the
 * pass, and a usage error prints one line with a hint on err and yields status 2. Otherwise the
 * named service is settled through namedService. A bad name is reported as ignored and recorded in
 * ignoredService, and does not end the program.
 */
#include "app/WindowCommandLine.h"

#include "course/ServiceHost.h"

namespace {

constexpr std::string_view program = "coursedl";

void printHelp(std::ostream& out, std::string_view buildServiceHost) {
    out << "Usage: coursedl [OPTIONS]\n"
           "\n"
           "Opens the window of the course video downloader: paste the address of a course's\n"
           "introduction page, press 解析 to list its lessons with their video addresses, and\n"
           "download the lessons' videos into a folder.\n"
           "\n"
           "Options:\n"
           "  -h, --help               Print this help and exit\n"
           "      --version            Print the version and exit\n"
           "      --service HOST[:PORT]\n"
           "                           The course service (default: $COURSEDL_SERVICE, else\n"
           "                           the one the window keeps, else "
        << buildServiceHost
        << ")\n"
           "\n"
           "Environment: COURSEDL_SERVICE names the course service (HOST[:PORT]) when\n"
           "--service is not given.\n"
           "Exit status: 0 once the window is closed (and after --help or --version); 1 when\n"
           "the download engine cannot be loaded; 2 bad usage.\n";
}

// The argument as it may be shown on a terminal: control characters become "_".
std::string shown(std::string_view argument) {
    std::string text(argument);
    for (char& c : text) {
        // Bytes below 0x20 and DEL become '_'. Bytes of 0x80 and above stay, so UTF-8 names still
        // show as typed.
        if (static_cast<unsigned char>(c) < 0x20 || c == '\x7f')
            c = '_';
    }
    return text;
}

WindowCommandLine usageError(std::ostream& err, const std::string& problem) {
    err << program << ": " << shown(problem) << "\nRun with --help for more information.\n";
    return {2, std::nullopt, std::nullopt};
}

} // namespace

WindowCommandLine parseWindowCommandLine(int argc, const char* const* argv,
                                         const char* serviceFromEnvironment,
                                         std::string_view buildServiceHost, std::ostream& out,
                                         std::ostream& err) {
    constexpr std::string_view serviceOption = "--service";
    std::optional<std::string> service;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "-h" || argument == "--help") {
            printHelp(out, buildServiceHost);
            return {0, std::nullopt, std::nullopt};
        }
        if (argument == "--version") {
            out << program << ' ' << COURSEDL_VERSION << '\n';
            return {0, std::nullopt, std::nullopt};
        }
        // The index is read only when starts_with holds and the argument is not exactly
        // "--service", so it is longer and the index is in range. "--servicex" is not taken and
        // falls through to the unknown-option error.
        const bool serviceGiven =
            argument == serviceOption ||
            (argument.starts_with(serviceOption) && argument[serviceOption.size()] == '=');
        // This tests whether an option was seen, not its value, so "--service=" followed by
        // "--service host" still fails.
        if (serviceGiven && service)
            return usageError(err, "--service given more than once");
        if (argument == serviceOption) {
            // A final "--service" has nothing to take. Otherwise the next argument is taken whole,
            // even one that starts with '-'.
            if (i + 1 == argc)
                return usageError(err, "--service needs a HOST[:PORT]");
            service = argv[++i];
        } else if (serviceGiven) {
            service = std::string(argument.substr(serviceOption.size() + 1));
        } else if (argument.starts_with('-')) {
            return usageError(err, "unknown option \"" + std::string(argument) + "\"");
        } else {
            return usageError(err, "unexpected argument \"" + std::string(argument) + "\"");
        }
    }
    // An empty problem means the name is usable and becomes namedService.
    const NamedService named = namedService(service, serviceFromEnvironment);
    if (named.problem.empty())
        return {std::nullopt, named.host, std::nullopt};
    // A window is of more use than an error that only a terminal shows: the bad name is
    // left out, the window says so, and the next name in line is used.
    err << program << ": " << shown(named.problem) << "; it is ignored\n";
    WindowCommandLine command;
    command.ignoredService = {service ? "--service" : "COURSEDL_SERVICE",
                              shown(service ? *service : serviceFromEnvironment)};
    // With a bad --service, the environment's name is tried alone, so a sound COURSEDL_SERVICE
    // still names the service. A bad one is reported too, and namedService stays empty.
    if (service) {
        const NamedService fromEnvironment = namedService(std::nullopt, serviceFromEnvironment);
        if (fromEnvironment.problem.empty())
            command.namedService = fromEnvironment.host;
        else
            err << program << ": " << shown(fromEnvironment.problem) << "; it is ignored\n";
    }
    return command;
}
