#include "download/PassFigures.h"

#include <algorithm>
#include <utility>

std::optional<RunningPlace> runningPlace(const std::vector<RowId>& list,
                                         const std::vector<RowId>& running) {
    std::optional<int> first;
    int last = 0;
    for (const RowId row : running) {
        const auto found = std::find(list.begin(), list.end(), row);
        if (found == list.end())
            continue; // taken out of the list while it runs
        const int index = static_cast<int>(found - list.begin());
        first = std::min(first.value_or(index), index);
        last = std::max(last, index);
    }
    if (!first)
        return std::nullopt;
    const int rows = static_cast<int>(list.size());
    return RunningPlace{*first, QueuePosition{*first + 1, rows, last > *first ? last + 1 : 0}};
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
    for (const auto& [row, outcome] : outcomes) {
        summary.counts.finished += outcome == DownloadOutcome::finished;
        summary.counts.existing += outcome == DownloadOutcome::existing;
        summary.counts.failed += outcome == DownloadOutcome::failed;
    }
    return summary;
}

bool ChimeSpacing::rings(Clock::time_point now) {
    if (last_ && now - *last_ < spacing_)
        return false;
    last_ = now;
    return true;
}
