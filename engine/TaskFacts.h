#pragma once
// What the engine thread last learnt about one task's transfer.

#include "contract/dlengine.h"

#include <cstdint>
#include <string>

// Eight connections of at least 1 MiB each. Video servers commonly throttle each
// connection, so eight connections fetch up to eight times as fast; eight stays below
// the per-client connection limits servers commonly enforce, and beyond it the gain on
// an unthrottled link is nil. 1 MiB is aria2's smallest piece: it lets a file of a few
// MiB use several connections, while every range is still long enough that its request
// costs little beside its data.
constexpr int connectionsPerFile = 8;
constexpr std::int64_t smallestPiece = 1 << 20;

enum class TransferPhase {
    notAdded, // nothing handed to the transfer session yet
    waiting,  // queued, not yet running
    active,   // running (or halting after a pause request)
    paused,
    complete, // finished, and the file checked under its final name
    failed,
};

struct TaskFacts {
    TransferPhase phase = TransferPhase::notAdded;
    DlengineFailure failure = DLENGINE_FAILURE_NONE;
    std::string fileName; // UTF-8 name of the file as written, without the folder
    std::int64_t totalBytes = 0;
    std::int64_t completedBytes = 0;
    std::int32_t bytesPerSecond = 0;
    std::int32_t usableConnections = 0; // connections the task may use
    std::int32_t activeConnections = 0;
    bool bytesArrived = false; // since the task last started or resumed
    // The engine created or wrote the file (now or in an earlier run); false for a file
    // that was already complete in the folder.
    bool fileCreated = false;
};

// A transfer out of the session, or one that has finished, has no speed and no
// connections.
inline void stopMoving(TaskFacts& facts) {
    facts.bytesPerSecond = 0;
    facts.activeConnections = 0;
}

// What a task created under `fileName` reports before anything has been done with it.
inline TaskFacts factsOfNewTask(const std::string& fileName) {
    TaskFacts facts;
    facts.fileName = fileName;
    facts.usableConnections = connectionsPerFile;
    return facts;
}
