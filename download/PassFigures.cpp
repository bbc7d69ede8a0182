/*
 * Pure functions turn a pass's row places, engine states, task ends and failure codes into what
 * the page shows and what the pass summary counts; ChimeSpacing alone keeps state, the time of the
 * last chime.
 */
#include "download/PassFigures.h"

#include <algorithm>
#include <utility>

std::optional<RunningPlace> runningPlace(const std::vector<std::size_t>& running,
                                         std::size_t rows) {
    if (running.empty())
        return std::nullopt;
    const auto [first, last] = std::minmax_element(running.begin(), running.end());
    const int firstIndex = static_cast<int>(*first);
    const int lastIndex = static_cast<int>(*last);
    // Places {4, 2, 3} of 60 rows give firstIndex 2 and position (3, 60, 5), counted from 1; one
    // running row, or repeats of one place, give 0 as the last.
    return RunningPlace{firstIndex, QueuePosition{firstIndex + 1, static_cast<int>(rows),
                                                  lastIndex > firstIndex ? lastIndex + 1 : 0}};
}

DownloadState pageStateOf(EngineState firstRunning, DownloadState shown) {
    switch (firstRunning) {
    case EngineState::downloading:
        return DownloadState::downloading;
    case EngineState::requesting:
        return DownloadState::requesting;
    case EngineState::stopping:
        return DownloadState::stopping;
    default:
        return shown;
    }
}

DownloadOutcome outcomeOfEnd(const TaskFigures& ended) {
    if (ended.state == EngineState::failed)
        return DownloadOutcome::failed;
    return ended.fileCreated ? DownloadOutcome::finished : DownloadOutcome::existing;
}

std::optional<PassEnd> passEndOf(std::int32_t failureCode) {
    switch (failureCode) {
    case DLENGINE_FAILURE_DISK_FULL:
        return PassEnd::diskFull;
    case DLENGINE_FAILURE_PROXY_UNREACHABLE:
        return PassEnd::proxyUnreachable;
    case DLENGINE_FAILURE_PROXY_REFUSED:
        return PassEnd::proxyRefused;
    default:
        return std::nullopt;
    }
}

PassSummary summarizePass(const std::unordered_map<RowId, DownloadOutcome>& outcomes, PassEnd end,
                          std::string proxy) {
    PassSummary summary;
    summary.end = end;
    summary.proxy = std::move(proxy);
    // Each row counts once, by its stored outcome.
    for (const auto& [row, outcome] : outcomes) {
        summary.counts.finished += outcome == DownloadOutcome::finished;
        summary.counts.existing += outcome == DownloadOutcome::existing;
        summary.counts.failed += outcome == DownloadOutcome::failed;
    }
    return summary;
}

bool ChimeSpacing::rings(Clock::time_point now) {
    // The first call rings; later ones ring only once spacing has passed since the last ring,
    // which silent calls leave alone: with 1 s spacing, ends every 300 ms ring at 0, 1.2 s and 2.4
    // s.
    if (last_ && now - *last_ < spacing_)
        return false;
    last_ = now;
    return true;
}
