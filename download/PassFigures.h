#pragma once
// What a pass shows and counts, worked out from what it holds: the rows' places on the
// speed line, the page's state, how a task's end reads, the pass's summary and the
// chimes' spacing. Nothing here has an engine, a session or a clock of its own, so each
// rule is tried with a table of cases.

#include "core/DownloadEngine.h"
#include "core/SessionTypes.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

// Where the running rows stand in a list of `rows`: the first of them (from 0: where
// "下载" pressed again starts) and the speed line's "第 3–5/60 个". `running`: the places
// of the running rows still in the list, in any order; nothing when there are none.
struct RunningPlace {
    int firstIndex = 0;
    QueuePosition position;

    bool operator==(const RunningPlace&) const = default;
};
std::optional<RunningPlace> runningPlace(const std::vector<std::size_t>& running, std::size_t rows);

// The page's state follows the first running row's engine state; a state that says
// nothing of its own (paused, unknown, an end) keeps what the page shows.
DownloadState pageStateOf(EngineState firstRunning, DownloadState shown);

// How a row whose task ended reads: failed, finished, or found complete in the folder
// (the engine wrote nothing).
DownloadOutcome outcomeOfEnd(const TaskFigures& ended);

// A failure of the engine that ends the whole pass (every later file would meet it too),
// if it is one.
std::optional<PassEnd> passEndOf(std::int32_t failureCode);

// The summary counts the rows the pass handled, each by how it ended last.
PassSummary summarizePass(const std::unordered_map<RowId, DownloadOutcome>& outcomes, PassEnd end,
                          std::string proxy);

// Files that end within `spacing` of each other share one chime.
class ChimeSpacing {
public:
    using Clock = std::chrono::steady_clock;
    explicit ChimeSpacing(Clock::duration spacing) : spacing_(spacing) {}
    // Whether a file ending at `now` chimes.
    bool rings(Clock::time_point now);

private:
    Clock::duration spacing_;
    std::optional<Clock::time_point> last_;
};
