#pragma once
// One run of coursedl-cli over the core: parse the course with the parsing workers, then
// list it, print its addresses, or download the chosen lessons with the download
// controller, as the window does.

#include "cli/CliOptions.h"

// Exit statuses.
inline constexpr int exitAllDone = 0;
inline constexpr int exitSomeFailed = 1;
inline constexpr int exitUnusable = 2;
inline constexpr int exitStopped = 130;

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread (so in every thread started
// after it) and takes them on a thread of its own. Call before any other thread starts.
void takeStopSignals();

// The run's exit status. Threads of the parsing workers may still be inside a network
// call on return: end the process with quick_exit().
int runCli(const CliOptions& options);
