// coursedl-cli: the course video downloader on the command line, over the same core as
// the window.

#include "cli/CliOptions.h"
#include "cli/CliRun.h"
#include "cli/Language.h"
#include "course/ServiceHost.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    // Sets the locale and LANGUAGE: before any thread starts.
    setUpLanguage();
    // Before any thread starts, so that every thread inherits the blocked signals.
    takeStopSignals();
    const ParsedCommandLine parsed =
        parseCommandLine(argc, argv, COURSE_WEB_HOST, std::getenv(courseServiceVariable),
                         ProxyEnvironment::ofThisProcess());
    if (!parsed.options)
        return parsed.exitStatus;
    const int status = runCli(*parsed.options);
    // A parsing worker may still be inside a network call; a normal exit would destroy the
    // static objects of curl and the C++ library under its feet.
    std::fflush(stdout);
    std::fflush(stderr);
    std::quick_exit(status);
}
