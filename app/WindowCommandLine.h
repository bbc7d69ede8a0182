#pragma once
// The command line of coursedl. It is read before anything of Qt exists, so that
// --help, --version and a usage error end the program without a display. Nothing here
// uses Qt.

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

struct WindowCommandLine {
    // Set when the program ends here: 0 after --help or --version (printed on `out`), 2
    // after a usage error (explained on `err`).
    std::optional<int> exitStatus;
    // The course service --service names, else the one a non-empty COURSEDL_SERVICE
    // names; empty when neither names one (the settings, then the build's host, follow).
    std::optional<std::string> namedService;
    // A service named with --service or COURSEDL_SERVICE that is no HOST[:PORT]: the
    // window opens all the same, without it, and says so in its status line.
    struct IgnoredService {
        std::string source; // "--service" or "COURSEDL_SERVICE"
        std::string value;  // as given, control characters shown as "_"
    };
    std::optional<IgnoredService> ignoredService;
};

// Reads -h/--help, --version and --service HOST[:PORT] (also --service=HOST[:PORT]);
// anything else is a usage error. A named service that is no HOST[:PORT] is ignored with a
// line on `err` (the option's, then the environment's name is used if it is sound).
// `serviceFromEnvironment` is the value of COURSEDL_SERVICE, null when it is not set;
// `buildServiceHost` is only shown in the help.
WindowCommandLine parseWindowCommandLine(int argc, const char* const* argv,
                                         const char* serviceFromEnvironment,
                                         std::string_view buildServiceHost, std::ostream& out,
                                         std::ostream& err);
