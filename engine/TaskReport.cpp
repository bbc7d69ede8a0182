/*
 * Turns a task's facts, together with the caller's last start or stop, into the report a query
 * returns. It then writes that report field by field into the caller's byte record, at the offsets
 * the contract header defines. stateFor picks the state, and reportFor derives the failure code,
 * the progress and the moving figures from it. writeTaskReport stores every number little-endian,
 * whatever the host's byte order.
 */
#include "engine/TaskReport.h"

#include "contract/dlengine.h"
#include "engine/Utf16.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace {

// Example: a paused task that is given a start reports requesting until an active phase with bytes
// arrived is published, and then downloading. A stop on an active task reports stopping until the
// task is paused.
DlengineState stateFor(const TaskFacts& facts, bool wantRunning, bool factsCurrent) {
    switch (facts.phase) {
    case TransferPhase::complete:
        return DLENGINE_STATE_FINISHED;
    case TransferPhase::failed:
        // A start given to a failed task retries it; until the engine thread has taken
        // that up, the old failure must not stop the caller's polling.
        return wantRunning && !factsCurrent ? DLENGINE_STATE_REQUESTING : DLENGINE_STATE_FAILED;
    case TransferPhase::notAdded:
    case TransferPhase::paused:
        return wantRunning ? DLENGINE_STATE_REQUESTING : DLENGINE_STATE_PAUSED;
    case TransferPhase::waiting:
        return wantRunning ? DLENGINE_STATE_REQUESTING : DLENGINE_STATE_STOPPING;
    case TransferPhase::active:
        if (!wantRunning)
            return DLENGINE_STATE_STOPPING;
        return facts.bytesArrived ? DLENGINE_STATE_DOWNLOADING : DLENGINE_STATE_REQUESTING;
    }
    // Reached only for a phase value outside the enumerators.
    return DLENGINE_STATE_FAILED;
}

// Little-endian stores at any offset: the record has odd offsets and no alignment.
template <typename T> void store(unsigned char* base, std::size_t offset, T value) {
    unsigned char bytes[sizeof(T)];
    // The value passes through a local byte array, so no unaligned access is made and the bytes
    // can be put in order.
    std::memcpy(bytes, &value, sizeof(T));
    if constexpr (std::endian::native == std::endian::big)
        std::reverse(bytes, bytes + sizeof(T));
    std::memcpy(base + offset, bytes, sizeof(T));
}

} // namespace

TaskReport reportFor(const TaskFacts& facts, bool wantRunning, bool factsCurrent) {
    TaskReport report;
    report.state = stateFor(facts, wantRunning, factsCurrent);
    // A failure code is reported only while the state is failed, so a failed task that is being
    // retried reports none.
    if (report.state == DLENGINE_STATE_FAILED)
        report.failureCode = facts.failure;
    report.fileName = facts.fileName;
    report.totalSize = facts.totalBytes;
    report.downloadedBytes = facts.completedBytes;
    // Example: 3 MiB of 4 MiB gives 0.75. With the size unknown (0), progress stays 0 unless the
    // task is finished, which shows 1.
    if (facts.totalBytes > 0)
        report.progress = static_cast<float>(static_cast<double>(facts.completedBytes) /
                                             static_cast<double>(facts.totalBytes));
    else if (report.state == DLENGINE_STATE_FINISHED)
        report.progress = 1.0f;
    report.totalSources = facts.usableConnections;
    // Paused, finished and failed tasks report no speed and no connections, even when stale facts
    // still hold some.
    const bool moving = report.state == DLENGINE_STATE_DOWNLOADING ||
                        report.state == DLENGINE_STATE_REQUESTING ||
                        report.state == DLENGINE_STATE_STOPPING;
    report.activeSources = moving ? facts.activeConnections : 0;
    report.speed = moving ? facts.bytesPerSecond : 0;
    report.originBytes = facts.completedBytes;
    report.originInUse = report.activeSources > 0;
    report.fileCreated = facts.fileCreated ? 1 : 0;
    return report;
}

void writeTaskReport(void* record, const TaskReport& report) {
    // The name is stored with its terminator (259 units at most), the rest zeroed. It is
    // made before anything is written, so that a failure leaves the record as it was.
    const auto name = utf8ToUtf16le(report.fileName, DLENGINE_INFO_FILE_NAME_SIZE / 2 - 1);
    auto* base = static_cast<unsigned char*>(record);
    store<std::int32_t>(base, DLENGINE_INFO_STATE, report.state);
    store<std::int32_t>(base, DLENGINE_INFO_FAILURE_CODE, report.failureCode);
    std::memset(base + DLENGINE_INFO_FILE_NAME, 0, DLENGINE_INFO_FILE_NAME_SIZE);
    if (!name.empty())
        std::memcpy(base + DLENGINE_INFO_FILE_NAME, name.data(), name.size());
    store<std::int64_t>(base, DLENGINE_INFO_TOTAL_SIZE, report.totalSize);
    store<std::int64_t>(base, DLENGINE_INFO_DOWNLOADED_BYTES, report.downloadedBytes);
    store<float>(base, DLENGINE_INFO_PROGRESS, report.progress);
    store<std::int32_t>(base, DLENGINE_INFO_TOTAL_SOURCES, report.totalSources);
    store<std::int32_t>(base, DLENGINE_INFO_ACTIVE_SOURCES, report.activeSources);
    // The peer and mirror figures are always zero, since the report has no source but the origin.
    store<std::int64_t>(base, DLENGINE_INFO_P2P_BYTES, 0);
    store<std::int64_t>(base, DLENGINE_INFO_ORIGIN_BYTES, report.originBytes);
    store<std::int64_t>(base, DLENGINE_INFO_MIRROR_BYTES, 0);
    store<std::int32_t>(base, DLENGINE_INFO_SPEED, report.speed);
    store<std::int32_t>(base, DLENGINE_INFO_SPEED_P2S, 0);
    store<std::int32_t>(base, DLENGINE_INFO_SPEED_P2P, 0);
    base[DLENGINE_INFO_ORIGIN_IN_USE] = report.originInUse ? 1 : 0;
    store<std::int32_t>(base, DLENGINE_INFO_FILE_CREATED, report.fileCreated);
}
